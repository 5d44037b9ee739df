// The PEI Foundation: every service finds its state from the services pointer, which points at
// the first word of that state. See PeiFoundation.h for the behaviour callers can rely on.
#include "PeiFoundation.h"

#include "PeiFoundationPrivate.h"

namespace {

constexpr UINT32 PEI_SERVICES_REVISION = (1u << 16) | 70u;
// HOBs start on 8-byte boundaries. With the 8-byte generic header, this keeps pool buffers
// 8-aligned too.
constexpr UINTN HOB_ALIGNMENT = 8;
constexpr UINTN MAX_HOB_LENGTH = 0xFFFF;

// The Foundation's whole state, placed at the aligned start of the region. Nothing in it is
// global, so two regions make two Foundations that share nothing.
struct PEI_FOUNDATION {
  CONST EFI_PEI_SERVICES *Services;  // first: the EFI_PEI_SERVICES ** handed out points here
  // A copy of ServicesTemplate that Services points at, so replacing a slot affects only this
  // Foundation.
  EFI_PEI_SERVICES Table;
  EFI_HOB_HANDOFF_INFO_TABLE *HandOff;
  // The current end-of-list HOB, where the next HOB is written; HandOff->EfiEndOfHobList mirrors
  // it.
  EFI_HOB_GENERIC_HEADER *EndOfHobList;
  // One past the region's last byte, taken from the unaligned Memory + Size.
  UINT8 *RegionEnd;
  UINTN PpiCount;
  UINTN NotificationCount;
  // Filled in install order from index 0 up to PpiCount. Entries are only appended, so an index
  // stays put while callbacks add more.
  CONST EFI_PEI_PPI_DESCRIPTOR *Ppis[PEI_FOUNDATION_MAX_PPIS];
  CONST EFI_PEI_NOTIFY_DESCRIPTOR *Notifications[PEI_FOUNDATION_MAX_NOTIFICATIONS];
};

static_assert(offsetof(PEI_FOUNDATION, Services) == 0, "the services pointer heads the state");
// The state rounded up to 8, one handoff HOB, one end-of-list header and up to 7 bytes lost when
// PeiFoundationStart aligns Memory must all fit in the smallest region it accepts.
static_assert(((sizeof(PEI_FOUNDATION) + HOB_ALIGNMENT - 1) & ~(HOB_ALIGNMENT - 1)) +
                      sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER) + HOB_ALIGNMENT - 1 <=
                  PEI_FOUNDATION_MIN_REGION_SIZE,
              "the smallest region holds the state and an empty HOB list");

// This holds because PeiServices is the address of the Services field at offset 0, which is also
// the address of the whole state.
PEI_FOUNDATION *FoundationOf(CONST EFI_PEI_SERVICES **PeiServices) {
  return reinterpret_cast<PEI_FOUNDATION *>(const_cast<EFI_PEI_SERVICES **>(PeiServices));
}

// PI's callback signature takes non-const pointers; the table itself lives in writable RAM.
EFI_PEI_SERVICES **Writable(CONST EFI_PEI_SERVICES **PeiServices) {
  return const_cast<EFI_PEI_SERVICES **>(PeiServices);
}

// Example: 13 becomes 16 and 16 stays 16. The mask works only because HOB_ALIGNMENT is a power of
// two.
UINTN AlignUp(UINTN Value) { return (Value + HOB_ALIGNMENT - 1) & ~(HOB_ALIGNMENT - 1); }

EFI_PHYSICAL_ADDRESS AddressOf(CONST VOID *Pointer) { return reinterpret_cast<UINTN>(Pointer); }

bool IsLast(UINTN Flags) { return (Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0; }

// --- HOB list -----------------------------------------------------------------------------------

VOID WriteHobHeader(EFI_HOB_GENERIC_HEADER *Hob, UINT16 Type, UINT16 Length) {
  Hob->HobType = Type;
  Hob->HobLength = Length;
  Hob->Reserved = 0;
}

// Appends a HOB of Length bytes (rounded up to 8) in place of the end-of-list HOB, which moves
// behind it. Length is a UINTN so that pool sizes cannot wrap before the check.
EFI_STATUS AppendHob(PEI_FOUNDATION *Foundation, UINT16 Type, UINTN Length, VOID **Hob) {
  // A length below 8 leaves no room for the generic header.
  if (Hob == nullptr || Length < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_INVALID_PARAMETER;
  const UINTN Rounded = AlignUp(Length);
  if (Rounded > MAX_HOB_LENGTH) return EFI_OUT_OF_RESOURCES;  // HobLength could not hold it
  UINT8 *At = reinterpret_cast<UINT8 *>(Foundation->EndOfHobList);
  // At never passes RegionEnd, because each append leaves at least an end-of-list header behind
  // it.
  const UINTN Free = static_cast<UINTN>(Foundation->RegionEnd - At);
  // Worked: Length 20 rounds to 24 and needs 32 free bytes; the extra 8 are for the end-of-list
  // HOB that moves behind the new one.
  if (Rounded + sizeof(EFI_HOB_GENERIC_HEADER) > Free) return EFI_OUT_OF_RESOURCES;

  // The old end-of-list HOB at At becomes the new HOB's header, and the new end sits Rounded bytes
  // further on.
  EFI_HOB_GENERIC_HEADER *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(At + Rounded);
  WriteHobHeader(End, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  WriteHobHeader(reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(At), Type, static_cast<UINT16>(Rounded));
  Foundation->EndOfHobList = End;
  // This keeps the handoff HOB in step with EndOfHobList, so a walk from the handoff HOB finds the
  // same end; free memory starts just past it.
  Foundation->HandOff->EfiEndOfHobList = AddressOf(End);
  Foundation->HandOff->EfiFreeMemoryBottom = AddressOf(End + 1);
  *Hob = At;
  return EFI_SUCCESS;
}

// --- PPI database -------------------------------------------------------------------------------

EFI_STATUS FindPpi(PEI_FOUNDATION *Foundation, CONST EFI_GUID *Guid, UINTN Instance,
                   CONST EFI_PEI_PPI_DESCRIPTOR **Found) {
  // A linear scan in install order, so instance numbers follow the order in which PPIs were
  // installed.
  for (UINTN Index = 0; Index < Foundation->PpiCount; ++Index) {
    CONST EFI_PEI_PPI_DESCRIPTOR *Descriptor = Foundation->Ppis[Index];
    if (!PeiSameGuid(Descriptor->Guid, Guid)) continue;
    // Only matching entries are counted: Instance 1 returns the second installed PPI with this
    // GUID.
    if (Instance-- == 0) {
      *Found = Descriptor;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID Notify(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_NOTIFY_DESCRIPTOR *Notification,
            CONST EFI_PEI_PPI_DESCRIPTOR *Installed) {
  // Only the PPI itself is handed over, not its descriptor.
  Notification->Notify(Writable(PeiServices), const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Notification),
                       Installed->Ppi);
}

// Counts the descriptors of a list up to the one that terminates it, checking each with IsValid.
// Returns 0 for a list with an invalid descriptor, Limit + 1 for one longer than Limit.
template <typename DESCRIPTOR, typename CHECK>
UINTN CountList(CONST DESCRIPTOR *List, UINTN Limit, CHECK IsValid) {
  UINTN Count = 0;
  // At most Limit + 1 descriptors are read, so a list that is too long yields Limit + 1 even if a
  // later descriptor is bad. Example, Limit 2: a list of three returns 3, which is refused as too
  // long.
  while (Count <= Limit) {
    CONST DESCRIPTOR *Descriptor = &List[Count++];
    if (Descriptor->Guid == nullptr || !IsValid(*Descriptor)) return 0;
    if (IsLast(Descriptor->Flags)) return Count;
  }
  return Count;
}

// --- Services -----------------------------------------------------------------------------------

EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  if (PeiServices == nullptr || PpiList == nullptr) return EFI_INVALID_PARAMETER;
  PEI_FOUNDATION *Foundation = FoundationOf(PeiServices);
  // When the database is full Room is 0. CountList still reads one descriptor, so a sound list
  // gets EFI_OUT_OF_RESOURCES and a bad one gets EFI_INVALID_PARAMETER.
  const UINTN Room = PEI_FOUNDATION_MAX_PPIS - Foundation->PpiCount;
  const UINTN Count = CountList(PpiList, Room, [](const EFI_PEI_PPI_DESCRIPTOR &Descriptor) {
    return (Descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) != 0;
  });
  if (Count == 0) return EFI_INVALID_PARAMETER;
  if (Count > Room) return EFI_OUT_OF_RESOURCES;

  // These are pointers into the caller's list, not copies of its descriptors.
  for (UINTN Index = 0; Index < Count; ++Index) Foundation->Ppis[Foundation->PpiCount++] = &PpiList[Index];
  // Only notifications registered before the install: one that a callback registers meanwhile
  // is notified at its registration, since these PPIs are already recorded.
  const UINTN RegisteredBefore = Foundation->NotificationCount;
  // The order is PPIs in list order and, for each one, notifications in registration order. A PPI
  // that matches two notifications calls both.
  for (UINTN Index = 0; Index < Count; ++Index) {
    for (UINTN Notification = 0; Notification < RegisteredBefore; ++Notification) {
      CONST EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor = Foundation->Notifications[Notification];
      if (PeiSameGuid(Descriptor->Guid, PpiList[Index].Guid)) Notify(PeiServices, Descriptor, &PpiList[Index]);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NotifyPpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  if (PeiServices == nullptr || NotifyList == nullptr) return EFI_INVALID_PARAMETER;
  PEI_FOUNDATION *Foundation = FoundationOf(PeiServices);
  const UINTN Room = PEI_FOUNDATION_MAX_NOTIFICATIONS - Foundation->NotificationCount;
  // A descriptor needs a notify-type flag and a callback. Which notify type it has makes no
  // difference afterwards.
  const UINTN Count = CountList(NotifyList, Room, [](const EFI_PEI_NOTIFY_DESCRIPTOR &Descriptor) {
    return (Descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) != 0 && Descriptor.Notify != nullptr;
  });
  if (Count == 0) return EFI_INVALID_PARAMETER;
  if (Count > Room) return EFI_OUT_OF_RESOURCES;

  for (UINTN Index = 0; Index < Count; ++Index) {
    Foundation->Notifications[Foundation->NotificationCount++] = &NotifyList[Index];
  }
  // PPIs installed before the registration: notify at once, in the order they were installed.
  // One that a callback installs meanwhile is notified by InstallPpi, so only those count.
  const UINTN InstalledBefore = Foundation->PpiCount;
  for (UINTN Index = 0; Index < Count; ++Index) {
    // The order is notifications in list order and, for each one, matching PPIs in install order,
    // so a GUID installed twice calls the callback twice.
    for (UINTN Ppi = 0; Ppi < InstalledBefore; ++Ppi) {
      CONST EFI_PEI_PPI_DESCRIPTOR *Installed = Foundation->Ppis[Ppi];
      if (PeiSameGuid(Installed->Guid, NotifyList[Index].Guid)) Notify(PeiServices, &NotifyList[Index], Installed);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi) {
  // PpiDescriptor may be null; Ppi may not.
  if (PeiServices == nullptr || Guid == nullptr || Ppi == nullptr) return EFI_INVALID_PARAMETER;
  CONST EFI_PEI_PPI_DESCRIPTOR *Found;
  const EFI_STATUS Status = FindPpi(FoundationOf(PeiServices), Guid, Instance, &Found);
  if (EFI_ERROR(Status)) return Status;
  // The caller's own descriptor, cast to the non-const type that PI's signature asks for.
  if (PpiDescriptor != nullptr) *PpiDescriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(Found);
  *Ppi = Found->Ppi;
  return EFI_SUCCESS;
}

// The boot mode lives in the handoff HOB, so SetBootMode changes the value the HOB list carries.
EFI_STATUS EFIAPI GetBootMode(CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode) {
  if (PeiServices == nullptr || BootMode == nullptr) return EFI_INVALID_PARAMETER;
  *BootMode = FoundationOf(PeiServices)->HandOff->BootMode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetBootMode(CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode) {
  if (PeiServices == nullptr) return EFI_INVALID_PARAMETER;
  FoundationOf(PeiServices)->HandOff->BootMode = BootMode;
  return EFI_SUCCESS;
}

// The handoff HOB is the head of the list.
EFI_STATUS EFIAPI GetHobList(CONST EFI_PEI_SERVICES **PeiServices, VOID **HobList) {
  if (PeiServices == nullptr || HobList == nullptr) return EFI_INVALID_PARAMETER;
  *HobList = FoundationOf(PeiServices)->HandOff;
  return EFI_SUCCESS;
}

// Length arrives as a UINT16, so it is at most 0xFFFF. AppendHob still rejects lengths that round
// past that; for example, 0xFFFA rounds to 0x10000.
EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length, VOID **Hob) {
  if (PeiServices == nullptr) return EFI_INVALID_PARAMETER;
  return AppendHob(FoundationOf(PeiServices), Type, Length, Hob);
}

// Pool buffers are memory pool HOBs: the buffer follows the HOB's header.
EFI_STATUS EFIAPI AllocatePool(CONST EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer) {
  if (PeiServices == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // This is checked before the header is added, so Size + 8 cannot wrap. Sizes 0xFFF1 to 0xFFF7
  // pass here but round to 0x10000 in AppendHob and get EFI_OUT_OF_RESOURCES there.
  if (Size > MAX_HOB_LENGTH - sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_OUT_OF_RESOURCES;
  VOID *Hob;
  const EFI_STATUS Status =
      AppendHob(FoundationOf(PeiServices), EFI_HOB_TYPE_MEMORY_POOL, Size + sizeof(EFI_HOB_GENERIC_HEADER), &Hob);
  if (EFI_ERROR(Status)) return Status;
  *Buffer = static_cast<EFI_HOB_GENERIC_HEADER *>(Hob) + 1;
  return EFI_SUCCESS;
}

VOID EFIAPI CopyMem(VOID *Destination, CONST VOID *Source, UINTN Length) {
  // Overlapping ranges are handled by PeiFoundationCopyBytes.
  PeiFoundationCopyBytes(Destination, Source, Length);
}

VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  // Byte by byte, so Buffer needs no alignment.
  for (UINTN Index = 0; Index < Size; ++Index) Bytes[Index] = Value;
}

// --- Services this Foundation does not provide --------------------------------------------------

EFI_STATUS EFIAPI ReInstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *,
                               CONST EFI_PEI_PPI_DESCRIPTOR *) {
  // These slots keep the table full. A PEIM that calls one gets EFI_UNSUPPORTED, and nothing else
  // changes.
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FfsFindNextVolume(CONST EFI_PEI_SERVICES **, UINTN, EFI_PEI_FV_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FfsFindNextFile(CONST EFI_PEI_SERVICES **, UINT8, CONST EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FfsFindSectionData(CONST EFI_PEI_SERVICES **, UINT8, EFI_PEI_FILE_HANDLE, VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI InstallPeiMemory(CONST EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AllocatePages(CONST EFI_PEI_SERVICES **, UINT32, UINTN, EFI_PHYSICAL_ADDRESS *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ReportStatusCode(CONST EFI_PEI_SERVICES **, UINT32, UINT32, UINT32, CONST EFI_GUID *,
                                   CONST VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ResetSystem(CONST EFI_PEI_SERVICES **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FfsFindFileByName(CONST EFI_GUID *, EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FfsGetFileInfo(EFI_PEI_FILE_HANDLE, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FfsGetVolumeInfo(EFI_PEI_FV_HANDLE, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RegisterForShadow(EFI_PEI_FILE_HANDLE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FindSectionData3(CONST EFI_PEI_SERVICES **, UINT8, UINTN, EFI_PEI_FILE_HANDLE, VOID **, UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI FfsGetFileInfo2(EFI_PEI_FILE_HANDLE, VOID *) { return EFI_UNSUPPORTED; }
VOID EFIAPI ResetSystem2(UINT32, EFI_STATUS, UINTN, VOID *) {}
EFI_STATUS EFIAPI FreePages(CONST EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS, UINTN) { return EFI_UNSUPPORTED; }

// Copied into each Foundation's state, where it stays writable.
constexpr EFI_PEI_SERVICES ServicesTemplate = {
    {PEI_SERVICES_SIGNATURE, PEI_SERVICES_REVISION, sizeof(EFI_PEI_SERVICES), 0, 0},
    InstallPpi,
    ReInstallPpi,
    LocatePpi,
    NotifyPpi,
    GetBootMode,
    SetBootMode,
    GetHobList,
    CreateHob,
    FfsFindNextVolume,
    FfsFindNextFile,
    FfsFindSectionData,
    InstallPeiMemory,
    AllocatePages,
    AllocatePool,
    CopyMem,
    SetMem,
    ReportStatusCode,
    ResetSystem,
    nullptr,
    nullptr,
    FfsFindFileByName,
    FfsGetFileInfo,
    FfsGetVolumeInfo,
    RegisterForShadow,
    FindSectionData3,
    FfsGetFileInfo2,
    ResetSystem2,
    FreePages,
};

}  // namespace

VOID PeiFoundationCopyBytes(VOID *Destination, CONST VOID *Source, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  CONST UINT8 *From = static_cast<CONST UINT8 *>(Source);
  if (To == From || Length == 0) return;
  // The copy runs forwards when the destination is below the source, so an overlap reads each byte
  // before overwriting it. Example: 4 bytes from p to p + 1 are copied backwards, last byte first.
  if (To < From) {
    for (UINTN Index = 0; Index < Length; ++Index) To[Index] = From[Index];
  } else {
    while (Length-- != 0) To[Length] = From[Length];  // backwards, so an overlap reads before it writes
  }
}

// No null checks here: the dispatcher calls this with a services pointer already checked. *Ppi is
// left untouched on failure.
EFI_STATUS PeiFoundationFindPpi(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid, UINTN Instance,
                                VOID **Ppi) {
  CONST EFI_PEI_PPI_DESCRIPTOR *Found;
  const EFI_STATUS Status = FindPpi(FoundationOf(PeiServices), Guid, Instance, &Found);
  if (!EFI_ERROR(Status)) *Ppi = Found->Ppi;
  return Status;
}

extern "C" CONST EFI_PEI_SERVICES **EFIAPI PeiFoundationStart(VOID *Memory, UINTN Size, EFI_BOOT_MODE BootMode) {
  // Size is checked before alignment; the minimum already counts the up to 7 bytes that aligning
  // may take.
  if (Memory == nullptr || Size < PEI_FOUNDATION_MIN_REGION_SIZE) return nullptr;
  // Example: Memory 0x1003 gives Start 0x1008, while End stays at Memory + Size, unaligned.
  UINT8 *Start = reinterpret_cast<UINT8 *>(AlignUp(reinterpret_cast<UINTN>(Memory)));
  UINT8 *End = static_cast<UINT8 *>(Memory) + Size;

  PEI_FOUNDATION *Foundation = reinterpret_cast<PEI_FOUNDATION *>(Start);
  // The template is copied rather than pointed to, so each Foundation's table sits in its own
  // writable region.
  PeiFoundationCopyBytes(&Foundation->Table, &ServicesTemplate, sizeof(EFI_PEI_SERVICES));
  Foundation->Services = &Foundation->Table;
  Foundation->RegionEnd = End;
  // The arrays are not cleared, since only entries below the counts set here are ever read.
  Foundation->PpiCount = 0;
  Foundation->NotificationCount = 0;

  EFI_HOB_HANDOFF_INFO_TABLE *HandOff =
      reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Start + AlignUp(sizeof(PEI_FOUNDATION)));
  EFI_HOB_GENERIC_HEADER *EndOfHobList = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(HandOff + 1);
  WriteHobHeader(&HandOff->Header, EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  WriteHobHeader(EndOfHobList, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  HandOff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  HandOff->BootMode = BootMode;
  HandOff->EfiMemoryTop = AddressOf(End);
  // The memory bottom is the aligned start, so the range covers the private state as well as the
  // HOBs.
  HandOff->EfiMemoryBottom = AddressOf(Start);
  HandOff->EfiFreeMemoryTop = AddressOf(End);
  HandOff->EfiFreeMemoryBottom = AddressOf(EndOfHobList + 1);
  HandOff->EfiEndOfHobList = AddressOf(EndOfHobList);  // the end-of-list HOB itself
  Foundation->HandOff = HandOff;
  Foundation->EndOfHobList = EndOfHobList;
  // This is the address of Services, which is Start itself; FoundationOf turns it back into the
  // state.
  return &Foundation->Services;
}

extern "C" EFI_STATUS EFIAPI PeiFoundationDispatch(CONST EFI_PEI_SERVICES **PeiServices,
                                                   EFI_PEIM_ENTRY_POINT2 EntryPoint, EFI_PEI_FILE_HANDLE FileHandle) {
  // The entry point is called directly with no file lookup, and FileHandle is passed through as
  // given.
  if (PeiServices == nullptr || EntryPoint == nullptr) return EFI_INVALID_PARAMETER;
  return EntryPoint(FileHandle, PeiServices);
}
