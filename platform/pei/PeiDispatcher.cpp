// The PEIM dispatcher: rounds over a firmware volume's files until no further PEIM can run. See
// PeiFoundation.h for what callers can rely on.
#include "PeiFoundation.h"
#include "PeiFoundationPrivate.h"

namespace {

typedef UINT64 FILE_SET;  // one bit per file index
static_assert(PEI_FOUNDATION_MAX_FILES <= sizeof(FILE_SET) * 8, "a bit for each file tracked");

FILE_SET Bit(UINT32 Index) { return static_cast<FILE_SET>(1) << Index; }

bool IsPeim(const PEI_FILE &File) {
  return File.Header->Type == EFI_FV_FILETYPE_PEIM || File.Header->Type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER;
}

class Dispatcher {
 public:
  Dispatcher(CONST EFI_PEI_SERVICES **PeiServices, const PEI_VOLUME &Volume, const PEI_ENTRY_RESOLVER &Resolver,
             const PEI_DISPATCH_OBSERVER &Observer)
      : PeiServices_(PeiServices), Volume_(Volume), Resolver_(Resolver), Observer_(Observer) {}

  void Run() {
    // Broken files are reported once, before anything runs.
    PeiVolumeForEachFile(Volume_, [this](const PEI_FILE &File, UINT32 Index) {
      // This pass only reports. Pending keeps unsound and untracked files out of every later
      // round, so each of them is reported just this once.
      if (File.Problem != PEI_FILE_SOUND) {
        Skip(File, File.Problem);
      } else if (IsPeim(File) && Index >= PEI_FOUNDATION_MAX_FILES) {
        Skip(File, PEI_FILE_TOO_MANY);
      }
    });
    bool Progress;
    // Example: PEIM A needs a PPI that B, later in the volume, installs. Round one skips A and
    // enters B, round two enters A, and round three enters none, which ends the loop.
    do {
      Progress = false;
      PeiVolumeForEachFile(Volume_, [this, &Progress](const PEI_FILE &File, UINT32 Index) {
        // Only an entered PEIM counts as progress. Settling a broken file installs no PPI, so it
        // cannot make another expression hold.
        if (Pending(File, Index)) Progress |= TryDispatch(File, Index);
      });
    } while (Progress);
    PeiVolumeForEachFile(Volume_, [this](const PEI_FILE &File, UINT32 Index) {
      if (Pending(File, Index) && Observer_.PeimNotDispatched != nullptr) {
        Observer_.PeimNotDispatched(Observer_.Context, &File.Header->Name);
      }
    });
  }

 private:
  // Settled_ holds the files entered or found unable to run. The index test comes before Bit, so
  // the shift stays below 64.
  bool Pending(const PEI_FILE &File, UINT32 Index) const {
    return File.Problem == PEI_FILE_SOUND && IsPeim(File) && Index < PEI_FOUNDATION_MAX_FILES &&
           (Settled_ & Bit(Index)) == 0;
  }

  void Skip(const PEI_FILE &File, PEI_FILE_PROBLEM Problem) {
    if (Observer_.FileSkipped != nullptr) {
      Observer_.FileSkipped(Observer_.Context, static_cast<UINT32>(File.Offset), &File.Header->Name, Problem);
    }
  }

  // Settles the file for good: run, or found unable to run. False while its dependencies do not hold.
  bool TryDispatch(const PEI_FILE &File, UINT32 Index) {
    // Every section, not only those looked up, so that a file is judged alike however it is read.
    if (!PeiFileSectionsFit(&File)) return Settle(File, Index, PEI_FILE_BAD_SECTIONS);
    const UINT8 *Section;
    UINT32 SectionSize;
    PEI_SECTION_SEARCH Search = PeiFileFindSection(&File, EFI_SECTION_PEI_DEPEX, &Section, &SectionSize);
    PEI_DEPEX_RESULT Depex = PEI_DEPEX_TRUE;
    // IsInstalled answers for each GUID the expression names, with this Dispatcher as its context.
    if (Search == PEI_SECTION_FOUND) Depex = PeiEvaluateDepex(Section, SectionSize, IsInstalled, this);
    if (Search == PEI_SECTION_MALFORMED || Depex == PEI_DEPEX_MALFORMED) {
      return Settle(File, Index, Search == PEI_SECTION_MALFORMED ? PEI_FILE_BAD_SECTIONS : PEI_FILE_BAD_DEPEX);
    }
    if (Depex == PEI_DEPEX_FALSE) return false;

    // A missing or malformed TE section reaches the resolver as null and 0, and the resolver
    // decides whether the PEIM can be entered.
    Search = PeiFileFindSection(&File, EFI_SECTION_TE, &Section, &SectionSize);
    if (Search != PEI_SECTION_FOUND) {
      Section = nullptr;
      SectionSize = 0;
    }
    const EFI_PEIM_ENTRY_POINT2 Entry = Resolver_.EntryPoint(Resolver_.Context, File.Header, Section, SectionSize);
    if (Entry == nullptr) return Settle(File, Index, PEI_FILE_NO_IMAGE);

    // The file is settled before the call, so a PEIM is entered at most once, whatever it returns
    // or installs.
    Settled_ |= Bit(Index);
    // PI declares the file handle non-const; the file's header serves as its handle.
    const EFI_STATUS Status = Entry(const_cast<EFI_FFS_FILE_HEADER *>(File.Header), PeiServices_);
    if (Observer_.PeimDispatched != nullptr) Observer_.PeimDispatched(Observer_.Context, &File.Header->Name, Status);
    return true;
  }

  bool Settle(const PEI_FILE &File, UINT32 Index, PEI_FILE_PROBLEM Problem) {
    Settled_ |= Bit(Index);
    Skip(File, Problem);
    return false;
  }

  static bool IsInstalled(VOID *Context, const EFI_GUID *Guid) {
    EFI_GUID Name;
    PeiFoundationCopyBytes(&Name, Guid, sizeof Name);  // the expression's GUIDs are not aligned
    VOID *Ppi;
    // Instance 0: any installed PPI with the GUID makes the term true.
    return !EFI_ERROR(PeiFoundationFindPpi(static_cast<Dispatcher *>(Context)->PeiServices_, &Name, 0, &Ppi));
  }

  CONST EFI_PEI_SERVICES **PeiServices_;
  // These are references, so the volume, resolver and observer must outlive Run.
  // PeiFoundationDispatchVolume keeps them on its stack for that long.
  const PEI_VOLUME &Volume_;
  const PEI_ENTRY_RESOLVER &Resolver_;
  const PEI_DISPATCH_OBSERVER &Observer_;
  FILE_SET Settled_ = 0;  // run, or unable to run
};

}  // namespace

extern "C" EFI_PEIM_ENTRY_POINT2 PeiFoundationTeEntryPoint(VOID *, CONST EFI_FFS_FILE_HEADER *, CONST UINT8 *Image,
                                                           UINT32 ImageSize) {
  UINTN Entry;
  // A TE image that cannot be parsed leaves the PEIM without an entry point, which TryDispatch
  // reports as PEI_FILE_NO_IMAGE.
  if (EFI_ERROR(PeiTeImageEntryPoint(Image, ImageSize, &Entry))) return nullptr;
  return reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(Entry);
}

extern "C" EFI_STATUS EFIAPI PeiFoundationDispatchVolume(CONST EFI_PEI_SERVICES **PeiServices, CONST VOID *Volume,
                                                         UINTN Size, CONST PEI_ENTRY_RESOLVER *Resolver,
                                                         CONST PEI_DISPATCH_OBSERVER *Observer) {
  if (PeiServices == nullptr) return EFI_INVALID_PARAMETER;
  PEI_VOLUME Opened;
  // A volume whose header is not sound stops here, before any file is looked at.
  const EFI_STATUS Status = PeiVolumeOpen(Volume, Size, &Opened);
  if (EFI_ERROR(Status)) return Status;
  const PEI_ENTRY_RESOLVER InPlace = {nullptr, PeiFoundationTeEntryPoint};
  const PEI_DISPATCH_OBSERVER Silent = {};
  // The defaults are locals of this call, which is why the Dispatcher is a temporary that runs at
  // once.
  Dispatcher(PeiServices, Opened, Resolver != nullptr ? *Resolver : InPlace, Observer != nullptr ? *Observer : Silent)
      .Run();
  return EFI_SUCCESS;
}
