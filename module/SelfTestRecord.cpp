// The self-test record: SEC hands the processor's self-test results over through the SEC
// Platform Information PPI, which exists only during PEI; a GUID HOB keeps them for later phases.
#include "CacheControlModule.h"
#include "SecPlatformInformationPpi.h"

extern "C" EFI_STATUS EFIAPI PublishSelfTestRecord(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *,
                                                   VOID *) {
  CONST EFI_PEI_SERVICES **Services = const_cast<CONST EFI_PEI_SERVICES **>(PeiServices);
  EFI_STATUS Status;
  EFI_SEC_PLATFORM_INFORMATION PlatformInformation;
  // Scoped so that the out-arguments share one stack slot (the boot mode, the PPI, the record's
  // size, then the HOB's): stack is scarce before memory.
  {
    // Nothing to publish when resuming from S3; a boot mode that cannot be read is not S3.
    EFI_BOOT_MODE BootMode;
    if (!EFI_ERROR((*Services)->GetBootMode(Services, &BootMode)) && BootMode == BOOT_ON_S3_RESUME) return EFI_SUCCESS;
  }
  {
    VOID *Ppi;
    Status = (*Services)->LocatePpi(Services, &EFI_SEC_PLATFORM_INFORMATION_GUID, 0, nullptr, &Ppi);
    if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(Status)) return Status;
    PlatformInformation = static_cast<EFI_SEC_PLATFORM_INFORMATION_PPI *>(Ppi)->PlatformInformation;
  }

  VOID *Record = nullptr;
  UINT32 DataSize;
  {
    UINT64 Size = 0;
    UINT32 Allocated = 0;  // the buffer's size: without one, only an empty record fits
    Status = PlatformInformation(Services, &Size, nullptr);
    // A first answer that reports a record without a buffer to hold it is taken as a request for
    // one, like EFI_BUFFER_TOO_SMALL.
    if (Status == EFI_BUFFER_TOO_SMALL || (!EFI_ERROR(Status) && Size != 0)) {
      if (Size > MAX_GUID_HOB_DATA_SIZE) return EFI_OUT_OF_RESOURCES;
      Allocated = static_cast<UINT32>(Size);
      Status = (*Services)->AllocatePool(Services, Allocated, &Record);
      if (EFI_ERROR(Status)) return Status;
      Status = PlatformInformation(Services, &Size, Record);
    }
    // The last answer decides: its error is passed on, and a record longer than the buffer it was
    // given was cut short: publish none rather than a part.
    if (EFI_ERROR(Status)) return Status;
    if (Size > Allocated) return EFI_BUFFER_TOO_SMALL;
    DataSize = static_cast<UINT32>(Size);
  }
  return NewGuidHobWithData(Services, &SELF_TEST_HOB_GUID, Record, DataSize);
}
