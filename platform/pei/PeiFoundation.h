// A PEI Foundation of our own: the services table, a PPI database with notifications, the boot
// mode and a HOB list with pool allocation, all kept in one region of memory handed to
// PeiFoundationStart. It has no writable globals and no heap, so the same code runs in host tests
// and in place from ROM with its state in RAM. Modules reach it only through the services table:
// the EFI_PEI_SERVICES ** it hands out points at the head of its state, which is how each service
// finds the Foundation it belongs to.
//
// Region layout: the private state (whose first word is the table pointer), then the HOB list
// growing upwards: the handoff HOB, the HOBs created, the end-of-list HOB. AllocatePool takes
// its buffers from the same list, as memory pool HOBs.
//
// Behaviour worth knowing:
// - The database keeps pointers to the descriptors it is given: they must outlive the Foundation.
// - InstallPpi and NotifyPpi check a whole list before recording any of it: a list with a bad
//   descriptor (EFI_INVALID_PARAMETER) or that does not fit (EFI_OUT_OF_RESOURCES) records nothing.
// - A notification fires for each matching PPI when that PPI is installed, and, when registered,
//   at once for each matching PPI already installed, so that a module registering late still
//   learns of it. Dispatch notifications fire at the same moments as callbacks, not between
//   PEIMs. Their status is not looked at.
// - CreateHob rounds the length up to a multiple of 8, writes type, length and a zero Reserved
//   word, keeps the end-of-list HOB last and leaves the rest of the new HOB as it was. A length
//   below 8 is EFI_INVALID_PARAMETER; one that would round past 0xFFFF, or that does not fit in
//   the region, is EFI_OUT_OF_RESOURCES. The handoff HOB's EfiEndOfHobList is the address of the
//   end-of-list HOB; EfiFreeMemoryBottom is just past it.
// - AllocatePool gives at most 0xFFFF - 8 bytes, 8-byte aligned, never returned.
// - A null out-argument or descriptor list is EFI_INVALID_PARAMETER; LocatePpi answers
//   EFI_NOT_FOUND for an instance that is not there.
// - Slots for services this Foundation does not provide return EFI_UNSUPPORTED (CpuIo and PciCfg
//   are null, ResetSystem2 returns at once).
// - PeiFoundationDispatchVolume dispatches the PEIMs of a firmware volume as PI's Foundation does:
//   in rounds over the volume's files, in the order they lie there, calling each PEIM whose
//   dependency expression holds (no expression counts as TRUE), until a round calls none. Files
//   with a problem (PeiVolume.h) are reported once and never entered; so is a PEIM whose
//   expression is malformed or which has no entry point; a PEIM whose expression never holds is
//   reported after the last round. At most PEI_FOUNDATION_MAX_FILES files are tracked.
//
// The table lives in the region and is writable: a test may replace a slot.
#ifndef PEI_FOUNDATION_H_
#define PEI_FOUNDATION_H_

#include "Hob.h"
#include "PeiServices.h"
#include "PeiVolume.h"

// How many PPIs and notifications the database records.
#define PEI_FOUNDATION_MAX_PPIS 32
#define PEI_FOUNDATION_MAX_NOTIFICATIONS 16
// How many files of a volume the dispatcher keeps track of.
#define PEI_FOUNDATION_MAX_FILES 64

// Smallest region PeiFoundationStart accepts: the private state, the handoff and end-of-list
// HOBs and up to 7 bytes lost to aligning the region's start to 8.
#define PEI_FOUNDATION_MIN_REGION_SIZE 1024

extern "C" {

// What a dispatch tells its caller. Context is passed back; any callback may be null. They are
// EFIAPI since SEC and the PEI core are separate images.
typedef struct {
  VOID *Context;
  // A file that is not entered, with its offset in the volume and the reason (PEI_FILE_PROBLEM).
  VOID(EFIAPI *FileSkipped)(VOID *Context, UINT32 Offset, CONST EFI_GUID *Name, UINT32 Problem);
  // A PEIM's entry point returned Status.
  VOID(EFIAPI *PeimDispatched)(VOID *Context, CONST EFI_GUID *Name, EFI_STATUS Status);
  // A PEIM whose dependency expression never held.
  VOID(EFIAPI *PeimNotDispatched)(VOID *Context, CONST EFI_GUID *Name);
} PEI_DISPATCH_OBSERVER;

// How the Foundation reaches the entry point of a PEIM file. Image and ImageSize are the data of
// its TE section (null and 0 without one); null means the PEIM cannot be entered. In the firmware
// image it is the TE image's entry point in place; on the host, a table from file name to function.
typedef struct {
  VOID *Context;
  EFI_PEIM_ENTRY_POINT2 (*EntryPoint)(VOID *Context, CONST EFI_FFS_FILE_HEADER *File, CONST UINT8 *Image,
                                      UINT32 ImageSize);
} PEI_ENTRY_RESOLVER;

// Starts a Foundation in [Memory, Memory + Size) with BootMode. Returns the services pointer to
// hand to modules, or null when Memory is null or the region is too small. The region must stay
// valid, and untouched by anything else, for as long as the Foundation is used.
CONST EFI_PEI_SERVICES **EFIAPI PeiFoundationStart(VOID *Memory, UINTN Size, EFI_BOOT_MODE BootMode);

// Calls a module's entry point as the Foundation dispatches it; returns the entry point's status,
// or EFI_INVALID_PARAMETER for a null entry point or services pointer.
EFI_STATUS EFIAPI PeiFoundationDispatch(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEIM_ENTRY_POINT2 EntryPoint,
                                        EFI_PEI_FILE_HANDLE FileHandle);

// Dispatches the PEIMs of the volume at Volume, of which Size bytes may be read. Resolver null:
// each PEIM's TE image is entered in place. Returns EFI_VOLUME_CORRUPTED (having run nothing) when
// the volume's header is not sound, EFI_INVALID_PARAMETER for a null services pointer, else
// EFI_SUCCESS, whatever the PEIMs returned.
EFI_STATUS EFIAPI PeiFoundationDispatchVolume(CONST EFI_PEI_SERVICES **PeiServices, CONST VOID *Volume, UINTN Size,
                                              CONST PEI_ENTRY_RESOLVER *Resolver,
                                              CONST PEI_DISPATCH_OBSERVER *Observer);

// The entry point of a PEIM file's TE image where it lies, or null (the resolver of the firmware).
EFI_PEIM_ENTRY_POINT2 PeiFoundationTeEntryPoint(VOID *Context, CONST EFI_FFS_FILE_HEADER *File, CONST UINT8 *Image,
                                                UINT32 ImageSize);
}

#endif  // PEI_FOUNDATION_H_
