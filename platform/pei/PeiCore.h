// The PEI core: what SEC enters, with PI's SEC-to-PEI hand-off, to run the PEI Foundation. It
// starts the Foundation in the temporary RAM SEC gives the PEI phase, installs the PPIs SEC hands
// over, and dispatches the PEIMs of the boot firmware volume.
//
// Unlike a PI PEI core, which goes on to DXE and never returns, ours returns to SEC once dispatch
// is over: there is no DXE phase here, and SEC makes the report. What SEC learns comes through
// PEI_CORE_REPORT_PPI, if it includes one in the list it hands over.
#ifndef PEI_CORE_H_
#define PEI_CORE_H_

#include "PeiFoundation.h"
#include "PiFirmwareVolume.h"

// 6A1F3D92-4C8B-4E07-9B5A-2D8E1F0C7A34
inline constexpr EFI_GUID PEI_CORE_REPORT_PPI_GUID = {
    0x6A1F3D92, 0x4C8B, 0x4E07, {0x9B, 0x5A, 0x2D, 0x8E, 0x1F, 0x0C, 0x7A, 0x34}};

extern "C" {

// What SEC calls: the PEI core's entry point.
typedef VOID(EFIAPI *EFI_PEI_CORE_ENTRY_POINT)(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData,
                                               CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);

// SEC's view of the PEI phase. Dispatch.Context is passed to every callback; any may be null.
typedef struct {
  PEI_DISPATCH_OBSERVER Dispatch;
  // SEC's PPIs were installed with Status, before any PEIM runs.
  VOID(EFIAPI *Started)(VOID *Context, EFI_STATUS Status);
  // Dispatch is over (VolumeStatus: EFI_VOLUME_CORRUPTED when the boot firmware volume was not
  // sound); the Foundation is still there to be asked.
  VOID(EFIAPI *Finished)(VOID *Context, CONST EFI_PEI_SERVICES **PeiServices, EFI_STATUS VolumeStatus);
} PEI_CORE_REPORT_PPI;

// EFI_PEI_CORE_ENTRY_POINT: PEIMs are entered as TE images in place.
VOID EFIAPI PeiCoreEntry(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);

// The same with PEIMs reached through Resolver (null: TE images in place). Returns at once, having
// told no one, when SecCoreData or PpiList is null or the PEI temporary RAM is too small.
VOID PeiCoreRun(CONST EFI_SEC_PEI_HAND_OFF *SecCoreData, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList,
                CONST PEI_ENTRY_RESOLVER *Resolver);
}

#endif  // PEI_CORE_H_
