// Dispatch from a firmware volume: the order PEIMs run in by their dependency expressions, and what
// happens to broken volumes, files and expressions (reported, never entered). PEIMs here are host
// functions reached through a resolver from file name to function; the walk, the expressions and
// the rounds are the firmware's code.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PeiCore.h"
#include "PeiFoundationHarness.h"
#include "VolumeBuilder.h"

namespace {

using volume_builder::BuildVolume;
using volume_builder::Depex;
using volume_builder::File;
using volume_builder::Section;

EFI_GUID Name(uint8_t Id) { return {0xA0000000u | Id, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, Id}}; }
EFI_GUID PpiName(uint8_t Id) { return {0xB0000000u | Id, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, Id}}; }
uint8_t IdOf(const EFI_GUID &Guid) { return Guid.Data4[7]; }

std::vector<uint8_t> TeStub() { return std::vector<uint8_t>(48, 0xCC); }

// A PEIM: its dependency expression (none: no section) and the PPI it installs when it runs.
File Peim(uint8_t Id, std::vector<uint8_t> Expression, int Installs = -1) {
  File F{Name(Id), EFI_FV_FILETYPE_PEIM, {}};
  if (!Expression.empty()) F.Sections.push_back({EFI_SECTION_PEI_DEPEX, Expression});
  F.Sections.push_back({EFI_SECTION_TE, TeStub()});
  F.Sections.push_back({EFI_SECTION_RAW, {static_cast<uint8_t>(Installs)}});
  return F;
}

// Makes the volume header's checksum and block map hold again after a change.
void Reseal(std::vector<uint8_t> &Bytes, bool BlockMap = true) { volume_builder::ResealVolumeHeader(Bytes, BlockMap); }

std::vector<uint8_t> Always() { return Depex().Op(EFI_DEP_TRUE).Bytes(); }
std::vector<uint8_t> Needs(uint8_t Ppi) { return Depex().Push(PpiName(Ppi)).Bytes(); }

class PeiDispatcherTest : public ::testing::Test {
 protected:
  // Runs the dispatcher over Bytes; records what it reports in Log, in order.
  EFI_STATUS Dispatch(const std::vector<uint8_t> &Bytes, size_t Available = 0) {
    Self() = this;
    const PEI_ENTRY_RESOLVER Resolver = {this, Resolve};
    const PEI_DISPATCH_OBSERVER Observer = {this, Skipped, Dispatched, NotDispatched};
    return PeiFoundationDispatchVolume(Pei->PeiServices, Bytes.data(), Available != 0 ? Available : Bytes.size(),
                                       &Resolver, &Observer);
  }

  static PeiDispatcherTest *&Self() {
    static PeiDispatcherTest *Current = nullptr;
    return Current;
  }

  // Each PEIM notes itself and installs the PPI its RAW section names.
  static EFI_STATUS EFIAPI Entry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
    PeiDispatcherTest &T = *Self();
    const auto *Header = static_cast<const EFI_FFS_FILE_HEADER *>(FileHandle);
    T.Entered.push_back(IdOf(Header->Name));
    PEI_FILE File{Header, 0, static_cast<UINTN>(Header->Size[0] | Header->Size[1] << 8), sizeof *Header, PEI_FILE_SOUND};
    const UINT8 *Raw;
    UINT32 Size;
    if (PeiFileFindSection(&File, EFI_SECTION_RAW, &Raw, &Size) == PEI_SECTION_FOUND && Raw[0] != 0xFF) {
      T.Guids.push_back(PpiName(Raw[0]));
      T.Descriptors.push_back({EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &T.Guids.back(), &T});
      (*PeiServices)->InstallPpi(PeiServices, &T.Descriptors.back());
    }
    return IdOf(Header->Name);
  }
  static EFI_PEIM_ENTRY_POINT2 Resolve(VOID *Context, CONST EFI_FFS_FILE_HEADER *File, CONST UINT8 *Image, UINT32) {
    auto *T = static_cast<PeiDispatcherTest *>(Context);
    if (Image == nullptr || T->NoImage.count(IdOf(File->Name)) != 0) return nullptr;
    return Entry;
  }
  static VOID EFIAPI Skipped(VOID *Context, UINT32 Offset, CONST EFI_GUID *Guid, UINT32 Problem) {
    auto *T = static_cast<PeiDispatcherTest *>(Context);
    T->Log.push_back("skipped " + std::to_string(Problem) + " at " + std::to_string(Offset) +
                     (Problem == PEI_FILE_TRUNCATED ? "" : " " + std::to_string(IdOf(*Guid))));
  }
  static VOID EFIAPI Dispatched(VOID *Context, CONST EFI_GUID *Guid, EFI_STATUS Status) {
    static_cast<PeiDispatcherTest *>(Context)->Log.push_back("ran " + std::to_string(IdOf(*Guid)) + " -> " +
                                                             std::to_string(Status));
  }
  static VOID EFIAPI NotDispatched(VOID *Context, CONST EFI_GUID *Guid) {
    static_cast<PeiDispatcherTest *>(Context)->Log.push_back("never " + std::to_string(IdOf(*Guid)));
  }

  // A fresh Foundation and record, for each case of a table.
  void Restart() {
    Pei = std::make_unique<PeiFoundationHarness>();
    Entered.clear();
    Log.clear();
    Guids.clear();
    Descriptors.clear();
  }

  std::unique_ptr<PeiFoundationHarness> Pei = std::make_unique<PeiFoundationHarness>();
  std::vector<uint8_t> Entered;
  std::vector<std::string> Log;
  std::map<uint8_t, bool> NoImage;
  // Stable storage for the PPIs installed (the Foundation keeps pointers).
  std::vector<EFI_GUID> Guids = std::vector<EFI_GUID>(0);
  std::vector<EFI_PEI_PPI_DESCRIPTOR> Descriptors;

  void SetUp() override {
    Guids.reserve(64);
    Descriptors.reserve(64);
  }
};

// Rounds: a PEIM runs in the first round in which its expression holds, in volume order within a
// round; files of other types are not dispatched.
TEST_F(PeiDispatcherTest, RunsPeimsInRoundsByTheirDependencies) {
  const std::vector<uint8_t> NeedsOneAndTwo = Depex().Push(PpiName(1)).Push(PpiName(2)).Op(EFI_DEP_AND).Bytes();
  const std::vector<uint8_t> NeedsThreeOrNine = Depex().Push(PpiName(9)).Push(PpiName(3)).Op(EFI_DEP_OR).Bytes();
  File Core{Name(9), EFI_FV_FILETYPE_PEI_CORE, {{EFI_SECTION_TE, TeStub()}}};
  File Raw{Name(8), EFI_FV_FILETYPE_RAW, {{EFI_SECTION_RAW, {1, 2, 3}}}};
  const auto Volume = BuildVolume({Core, Peim(4, NeedsThreeOrNine), Peim(3, NeedsOneAndTwo, 3), Raw,
                                   Peim(2, Needs(1), 2), Peim(1, Always(), 1), Peim(5, {})});
  ASSERT_EQ(Dispatch(Volume.Bytes), EFI_SUCCESS);
  // Round 1: 1 (TRUE) and 5 (no expression); round 2: 2; round 3: 3; round 4: 4.
  EXPECT_EQ(Entered, (std::vector<uint8_t>{1, 5, 2, 3, 4}));
  EXPECT_EQ(Log, (std::vector<std::string>{"ran 1 -> 1", "ran 5 -> 5", "ran 2 -> 2", "ran 3 -> 3", "ran 4 -> 4"}));
}

// Each case breaks one file of A (TRUE, installs 1), B (needs 1) and C (TRUE): the broken one is
// reported once and never entered, the others run as before.
TEST_F(PeiDispatcherTest, ReportsAndSkipsBrokenFiles) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> Expression;           // B's expression
    void (*Break)(std::vector<uint8_t> &Bytes, size_t FileB);
    std::vector<uint8_t> Entered;
    std::string Report;                        // what is said of B ("" none)
  };
  const std::vector<uint8_t> Good = Needs(1);
  auto Unchanged = [](std::vector<uint8_t> &, size_t) {};
  const Case Cases[] = {
      {"bad data checksum", Good, [](std::vector<uint8_t> &B, size_t F) { B[F + 30] ^= 1; }, {1, 3},
       "skipped 2 at %B 2"},
      {"bad header checksum", Good, [](std::vector<uint8_t> &B, size_t F) { B[F + 16] ^= 1; }, {1, 3},
       "skipped 1 at %B 2"},
      {"header written, data not", Good,
       [](std::vector<uint8_t> &B, size_t F) { B[F + 23] = static_cast<uint8_t>(~(EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID)); },
       {1, 3}, "skipped 3 at %B 2"},
      {"deleted", Good, [](std::vector<uint8_t> &B, size_t F) { B[F + 23] = static_cast<uint8_t>(~0x17); }, {1, 3},
       "skipped 3 at %B 2"},
      {"a section running past the file", Good, [](std::vector<uint8_t> &B, size_t F) {
         B[F + 24] = 0xF0;  // the depex section's size; the file checksum still holds
         B[F + 17] = static_cast<uint8_t>(B[F + 17] - 0xF0 + (Needs(1).size() + 4));
       }, {1, 3}, "skipped 5 at %B 2"},
      {"unknown opcode (SOR)", Depex().Op(0x09).Push(PpiName(1)).Bytes(), Unchanged, {1, 3}, "skipped 6 at %B 2"},
      {"unknown opcode (BEFORE)", Depex().Op(0x00).Bytes(), Unchanged, {1, 3}, "skipped 6 at %B 2"},
      {"unknown opcode (0xFF)", Depex().Op(0xFF).Bytes(), Unchanged, {1, 3}, "skipped 6 at %B 2"},
      {"no END", std::vector<uint8_t>{EFI_DEP_TRUE}, Unchanged, {1, 3}, "skipped 6 at %B 2"},
      {"PUSH cut short", std::vector<uint8_t>{EFI_DEP_PUSH, 1, 2, 3, EFI_DEP_END}, Unchanged, {1, 3},
       "skipped 6 at %B 2"},
      {"AND on one value", Depex().Op(EFI_DEP_TRUE).Op(EFI_DEP_AND).Bytes(), Unchanged, {1, 3}, "skipped 6 at %B 2"},
      {"NOT on nothing", Depex().Op(EFI_DEP_NOT).Bytes(), Unchanged, {1, 3}, "skipped 6 at %B 2"},
      {"two values at END", Depex().Op(EFI_DEP_TRUE).Op(EFI_DEP_TRUE).Bytes(), Unchanged, {1, 3},
       "skipped 6 at %B 2"},
      {"bytes after END", std::vector<uint8_t>{EFI_DEP_TRUE, EFI_DEP_END, EFI_DEP_END}, Unchanged, {1, 3},
       "skipped 6 at %B 2"},
      {"a dependency that never holds", Needs(7), Unchanged, {1, 3}, "never 2"},
      {"never, through NOT", Depex().Push(PpiName(1)).Op(EFI_DEP_NOT).Bytes(), Unchanged, {1, 3}, "never 2"},
      {"sound", Good, Unchanged, {1, 2, 3}, ""},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Restart();
    auto Volume = BuildVolume({Peim(1, Always(), 1), Peim(2, C.Expression), Peim(3, Always())});
    C.Break(Volume.Bytes, Volume.FileOffsets[1]);
    EXPECT_EQ(Dispatch(Volume.Bytes), EFI_SUCCESS);
    EXPECT_EQ(Entered, C.Entered);
    std::string Expected = C.Report;
    const size_t At = Expected.find("%B");
    if (At != std::string::npos) Expected.replace(At, 2, std::to_string(Volume.FileOffsets[1]));
    std::vector<std::string> AboutB;
    for (const std::string &Line : Log) {
      if (Line.rfind("ran", 0) != 0) AboutB.push_back(Line);
    }
    EXPECT_EQ(AboutB, Expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{Expected});
  }
}

// A file whose size runs past the volume ends the walk: it and anything after it stay unentered.
TEST_F(PeiDispatcherTest, ATruncatedFileEndsTheWalk) {
  auto Volume = BuildVolume({Peim(1, Always()), Peim(2, Always()), Peim(3, Always())}, 0x1000);
  const size_t B = Volume.FileOffsets[1];
  Volume.Bytes[B + 22] = 0x10;  // 1 MiB, in a 4 KiB volume
  Volume.Bytes[B + 16] = static_cast<uint8_t>(Volume.Bytes[B + 16] - 0x10);  // header checksum still holds
  ASSERT_EQ(Dispatch(Volume.Bytes), EFI_SUCCESS);
  EXPECT_EQ(Entered, (std::vector<uint8_t>{1}));
  EXPECT_EQ(Log, (std::vector<std::string>{"skipped 4 at " + std::to_string(B), "ran 1 -> 1"}));

  // A file cut off by the volume's own end.
  Restart();
  auto Short = BuildVolume({Peim(1, Always()), Peim(2, Always())}, 0x1000);
  std::vector<uint8_t> Bytes = Short.Bytes;
  Bytes.resize(Short.FileOffsets[1] + 30);
  reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER *>(Bytes.data())->FvLength = Bytes.size();
  Reseal(Bytes);
  ASSERT_EQ(Dispatch(Bytes), EFI_SUCCESS);
  EXPECT_EQ(Entered, (std::vector<uint8_t>{1}));
  EXPECT_EQ(Log, (std::vector<std::string>{"skipped 4 at " + std::to_string(Short.FileOffsets[1]), "ran 1 -> 1"}));
}

TEST_F(PeiDispatcherTest, APeimWithoutAnEntryPointIsReportedNotRun) {
  File NoTe{Name(2), EFI_FV_FILETYPE_PEIM, {{EFI_SECTION_PEI_DEPEX, Always()}}};
  NoImage[3] = true;
  const auto Volume = BuildVolume({Peim(1, Always()), NoTe, Peim(3, Always())});
  ASSERT_EQ(Dispatch(Volume.Bytes), EFI_SUCCESS);
  EXPECT_EQ(Entered, (std::vector<uint8_t>{1}));
  EXPECT_EQ(Log, (std::vector<std::string>{"ran 1 -> 1", "skipped 7 at " + std::to_string(Volume.FileOffsets[1]) + " 2",
                                           "skipped 7 at " + std::to_string(Volume.FileOffsets[2]) + " 3"}));
}

// A volume whose header is not sound is refused before anything runs.
TEST_F(PeiDispatcherTest, RefusesAVolumeWithABrokenHeader) {
  struct Case {
    const char *Name;
    size_t Offset;  // the byte changed
    bool Reseal;    // the checksum made to hold again
    size_t Available;
  };
  const Case Cases[] = {
      {"signature", 40, true, 0},
      {"file system GUID", 16, true, 0},
      {"header checksum", 0, false, 0},
      {"revision", 55, true, 0},
      {"block map not covering the volume", 56, true, 0},
      {"longer than what may be read", 0, false, 0x2000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    auto Volume = BuildVolume({Peim(1, Always())});
    if (C.Available == 0) {
      Volume.Bytes[C.Offset] ^= 0x01;
      if (C.Reseal) Reseal(Volume.Bytes, false);
    }
    EXPECT_EQ(Dispatch(Volume.Bytes, C.Available), EFI_VOLUME_CORRUPTED);
    EXPECT_TRUE(Entered.empty());
  }
}

// The extended header is summed with its offset in 64 bits on every build: a size that would wrap
// a 32-bit sum is refused on IA-32 as on the host.
TEST_F(PeiDispatcherTest, ChecksTheExtendedHeaderWithinTheVolume) {
  struct Case {
    const char *Name;
    uint32_t ExtHeaderSize;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"the volume's last 20 bytes: no file after it", 20, EFI_SUCCESS},
      {"a byte past the volume", 21, EFI_VOLUME_CORRUPTED},
      {"shorter than the extended header itself", 19, EFI_VOLUME_CORRUPTED},
      {"a size that wraps a 32-bit sum with its offset", 0xFFFFFFF0u, EFI_VOLUME_CORRUPTED},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Entered.clear();
    auto Volume = BuildVolume({Peim(1, Always())});
    const size_t ExtOffset = Volume.Bytes.size() - sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
    const uint16_t Offset16 = static_cast<uint16_t>(ExtOffset);
    std::memcpy(&Volume.Bytes[offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset)], &Offset16, sizeof Offset16);
    std::memcpy(&Volume.Bytes[ExtOffset + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize)], &C.ExtHeaderSize,
                sizeof C.ExtHeaderSize);
    Reseal(Volume.Bytes, false);
    EXPECT_EQ(Dispatch(Volume.Bytes, 0), C.Expected);
    EXPECT_TRUE(Entered.empty());
  }
}

// TE images are entered in place only where their relocations were applied for.
TEST(PeiTeImageTest, FindsTheEntryOnlyOfAnIa32ImageRebasedToWhereItIs) {
  alignas(8) UINT8 Image[256] = {};
  auto *Te = reinterpret_cast<EFI_TE_IMAGE_HEADER *>(Image);
  auto Reset = [&] {
    Te->Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
    Te->Machine = EFI_IMAGE_MACHINE_IA32;
    Te->StrippedSize = 0x1F8;
    Te->AddressOfEntryPoint = 0x240;
    Te->ImageBase = reinterpret_cast<uintptr_t>(Image) + sizeof *Te - Te->StrippedSize;
  };
  Reset();
  UINTN Entry = 0;
  ASSERT_EQ(PeiTeImageEntryPoint(Image, sizeof Image, &Entry), EFI_SUCCESS);
  EXPECT_EQ(Entry, reinterpret_cast<uintptr_t>(Image) + 0x240 - 0x1F8 + 40);

  struct Case {
    const char *Name;
    void (*Change)(EFI_TE_IMAGE_HEADER *Te);
  };
  const Case Cases[] = {
      {"signature", [](EFI_TE_IMAGE_HEADER *T) { T->Signature = 0x5A4D; }},
      {"machine", [](EFI_TE_IMAGE_HEADER *T) { T->Machine = 0x8664; }},
      {"based elsewhere", [](EFI_TE_IMAGE_HEADER *T) { T->ImageBase += 0x1000; }},
      {"entry in the stripped headers", [](EFI_TE_IMAGE_HEADER *T) { T->AddressOfEntryPoint = 0x100; }},
      {"entry past the image", [](EFI_TE_IMAGE_HEADER *T) { T->AddressOfEntryPoint = 0x1F8 + 256 - 40; }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Reset();
    C.Change(Te);
    EXPECT_EQ(PeiTeImageEntryPoint(Image, sizeof Image, &Entry), EFI_LOAD_ERROR);
  }
}

}  // namespace

namespace {

// The PEI core as SEC enters it: the Foundation in the PEI temporary RAM of the hand-off, SEC's
// PPIs installed before any PEIM runs, the volume dispatched, and SEC told through its report PPI.
class PeiCoreTest : public ::testing::Test {
 protected:
  struct Seen {
    std::vector<std::string> Events;
    CONST EFI_PEI_SERVICES **Services = nullptr;
  };

  static VOID EFIAPI Started(VOID *Context, EFI_STATUS Status) {
    static_cast<Seen *>(Context)->Events.push_back("started " + std::to_string(Status));
  }
  static VOID EFIAPI Finished(VOID *Context, CONST EFI_PEI_SERVICES **PeiServices, EFI_STATUS Status) {
    static_cast<Seen *>(Context)->Events.push_back("finished " + std::to_string(Status));
    static_cast<Seen *>(Context)->Services = PeiServices;
  }
  static VOID EFIAPI Dispatched(VOID *Context, CONST EFI_GUID *Guid, EFI_STATUS Status) {
    static_cast<Seen *>(Context)->Events.push_back("ran " + std::to_string(IdOf(*Guid)) + " -> " + std::to_string(Status));
  }
  // Runs only if SEC's PPI (named PpiName(1)) is already installed.
  static EFI_STATUS EFIAPI NeedsSecPpi(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **PeiServices) {
    VOID *Ppi = nullptr;
    const EFI_GUID Sec = PpiName(1);
    return (*PeiServices)->LocatePpi(PeiServices, &Sec, 0, nullptr, &Ppi);
  }
  static EFI_PEIM_ENTRY_POINT2 Resolve(VOID *, CONST EFI_FFS_FILE_HEADER *, CONST UINT8 *, UINT32) {
    return NeedsSecPpi;
  }

  void Run(const std::vector<uint8_t> &Volume, size_t RamSize = 0x4000) {
    Ram.assign(RamSize / 8, 0);
    EFI_SEC_PEI_HAND_OFF HandOff{};
    HandOff.DataSize = sizeof HandOff;
    HandOff.BootFirmwareVolumeBase = const_cast<uint8_t *>(Volume.data());
    HandOff.BootFirmwareVolumeSize = Volume.size();
    HandOff.PeiTemporaryRamBase = Ram.data();
    HandOff.PeiTemporaryRamSize = RamSize;
    const PEI_ENTRY_RESOLVER Resolver = {nullptr, Resolve};
    PeiCoreRun(&HandOff, Ppis, &Resolver);
  }

  Seen Record;
  EFI_GUID SecPpi = PpiName(1);
  PEI_CORE_REPORT_PPI Report = {{&Record, nullptr, Dispatched, nullptr}, Started, Finished};
  EFI_PEI_PPI_DESCRIPTOR Ppis[2] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &SecPpi, &Record},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, const_cast<EFI_GUID *>(&PEI_CORE_REPORT_PPI_GUID),
       &Report}};
  std::vector<uint64_t> Ram;
};

TEST_F(PeiCoreTest, InstallsSecsPpisThenDispatchesAndReports) {
  Run(BuildVolume({Peim(1, Always())}).Bytes);
  EXPECT_EQ(Record.Events, (std::vector<std::string>{"started 0", "ran 1 -> 0", "finished 0"}));
  ASSERT_NE(Record.Services, nullptr);
  // The Foundation lives in the hand-off's PEI temporary RAM and is still there to be asked.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Record.Services), reinterpret_cast<uintptr_t>(Ram.data()));
  VOID *Ppi = nullptr;
  EXPECT_EQ((*Record.Services)->LocatePpi(Record.Services, &SecPpi, 0, nullptr, &Ppi), EFI_SUCCESS);
}

TEST_F(PeiCoreTest, ReportsABrokenVolumeAndStartsNothingWithoutRoom) {
  std::vector<uint8_t> Broken = BuildVolume({Peim(1, Always())}).Bytes;
  Broken[40] = 'X';  // the signature
  Run(Broken);
  EXPECT_EQ(Record.Events, (std::vector<std::string>{"started 0", "finished " + std::to_string(EFI_VOLUME_CORRUPTED)}));

  Record.Events.clear();
  Run(BuildVolume({Peim(1, Always())}).Bytes, PEI_FOUNDATION_MIN_REGION_SIZE - 8);
  EXPECT_TRUE(Record.Events.empty()) << "no Foundation, nothing run, no one told";
}

}  // namespace
