// The PEI Foundation: its start-up state, the HOB list and pool, the PPI database with its
// notifications, and the statuses it answers for bad or exhausted input.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "PeiFoundationHarness.h"

namespace {

// GuidA and GuidB differ only in their last byte, so a lookup that matched on anything less than
// all sixteen bytes would mix them up in the PPI and notification tests.
constexpr EFI_GUID GuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
constexpr EFI_GUID GuidB = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBC}};

// Descriptor Guid fields take a non-const EFI_GUID pointer, while the GUIDs here are constexpr, so
// G casts the const away; nothing in these tests writes through the result.
EFI_GUID *G(const EFI_GUID &Guid) { return const_cast<EFI_GUID *>(&Guid); }

// Turns a pointer into an integer so tests can check 8-byte alignment with % 8 and compare
// pointers with the integer address fields of the handoff HOB.
uintptr_t AddressOf(const void *Pointer) { return reinterpret_cast<uintptr_t>(Pointer); }

// Each test gets a new harness with the default boot mode and a 16384-byte region. Calls made
// through Services() reach the harness's watchers, which log them and apply any overrides.
class PeiFoundationTest : public ::testing::Test {
 protected:
  // The harness rewrote slots of this table in place, so it is the watched table, not
  // Pei.Original.
  const EFI_PEI_SERVICES &Services() { return **Pei.PeiServices; }
  // The harness's walk starts at the handoff HOB, so the first entry it returns is this table.
  const EFI_HOB_HANDOFF_INFO_TABLE *HandOff() {
    return reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(Pei.Hobs().front());
  }
  EFI_STATUS CreateHob(UINT16 Type, UINT16 Length, VOID **Hob) {
    return Services().CreateHob(Pei.PeiServices, Type, Length, Hob);
  }

  // Built before each test body runs. It stays registered in the harness's static list until the
  // fixture is destroyed, so Current() finds it unless a newer harness is alive.
  PeiFoundationHarness Pei;
};

// --- Start --------------------------------------------------------------------------------------

TEST(PeiFoundationStartTest, RefusesNoRegionAndRegionsTooSmall) {
  // Exactly the minimum size and 8-aligned, so only the size rule is exercised here. Alignment is
  // tested in the next test.
  alignas(8) static UINT8 Region[PEI_FOUNDATION_MIN_REGION_SIZE];
  EXPECT_EQ(PeiFoundationStart(nullptr, 65536, BOOT_WITH_FULL_CONFIGURATION), nullptr);
  // One byte short is refused, while the full minimum below is accepted, so the limit is
  // inclusive.
  EXPECT_EQ(PeiFoundationStart(Region, sizeof Region - 1, BOOT_WITH_FULL_CONFIGURATION), nullptr);
  EXPECT_NE(PeiFoundationStart(Region, sizeof Region, BOOT_WITH_FULL_CONFIGURATION), nullptr);
}

// Start is misaligned for offsets 1 to 7. Storage has one extra uint64, so Start plus the region
// always fits: at offset 7, 7 + MIN <= MIN + 8.
TEST(PeiFoundationStartTest, StartsAnEmptyHobListOnAnEightByteBoundaryOfAnyRegion) {
  for (size_t Offset = 0; Offset < 8; ++Offset) {
    SCOPED_TRACE(Offset);
    std::vector<uint64_t> Storage(PEI_FOUNDATION_MIN_REGION_SIZE / 8 + 1);
    UINT8 *Start = reinterpret_cast<UINT8 *>(Storage.data()) + Offset;
    // 0x11 is an arbitrary boot mode; the check on Info->BootMode below shows it reaches the
    // handoff HOB unchanged.
    CONST EFI_PEI_SERVICES **PeiServices = PeiFoundationStart(Start, PEI_FOUNDATION_MIN_REGION_SIZE, 0x11);
    ASSERT_NE(PeiServices, nullptr);
    EXPECT_EQ((*PeiServices)->Hdr.Signature, PEI_SERVICES_SIGNATURE);
    EXPECT_EQ((*PeiServices)->Hdr.HeaderSize, sizeof(EFI_PEI_SERVICES));

    VOID *List = nullptr;
    ASSERT_EQ((*PeiServices)->GetHobList(PeiServices, &List), EFI_SUCCESS);
    auto *Info = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(List);
    EXPECT_EQ(AddressOf(Info) % 8, 0u);
    // The handoff HOB may be moved up to the next 8-byte boundary, but it never starts before the
    // region.
    EXPECT_GE(AddressOf(Info), AddressOf(Start));
    EXPECT_EQ(Info->Header.HobType, EFI_HOB_TYPE_HANDOFF);
    EXPECT_EQ(Info->Header.HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
    EXPECT_EQ(Info->Version, EFI_HOB_HANDOFF_TABLE_VERSION);
    EXPECT_EQ(Info->BootMode, 0x11u);
    // The top is the exact end of the region as given, not rounded, even when Start was
    // misaligned.
    EXPECT_EQ(Info->EfiMemoryTop, AddressOf(Start + PEI_FOUNDATION_MIN_REGION_SIZE));
    // A new list has no HOBs between the handoff HOB and the end-of-list HOB, so the end HOB sits
    // directly after it.
    auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Info + 1);
    EXPECT_EQ(End->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
    EXPECT_EQ(End->HobLength, sizeof(EFI_HOB_GENERIC_HEADER));
    EXPECT_EQ(Info->EfiEndOfHobList, AddressOf(End));
    // Free memory starts immediately after the end-of-list HOB, so the first CreateHob or
    // AllocatePool takes space from here.
    EXPECT_EQ(Info->EfiFreeMemoryBottom, AddressOf(End + 1));
  }
}

// A slot left out of the table would be a null call in a module.
TEST_F(PeiFoundationTest, FillsEverySlotButTheTwoInterfacesOtherModulesInstall) {
  // Checks the table as the Foundation filled it, before the harness put its watchers in some of
  // the slots.
  const EFI_PEI_SERVICES &Table = Pei.Original;
  const auto *Slots = reinterpret_cast<const void *const *>(&Table.InstallPpi);
  // Treats everything after the header as an array of pointer-sized slots. This holds only while
  // every member after Hdr is a pointer.
  const size_t SlotCount = (sizeof(EFI_PEI_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
  for (size_t Slot = 0; Slot < SlotCount; ++Slot) {
    // CpuIo and PciCfg are the only slots expected to be null. Every other slot must hold a
    // function, even if that function is only a stub.
    const bool Interface = &Slots[Slot] == reinterpret_cast<const void *const *>(&Table.CpuIo) ||
                           &Slots[Slot] == reinterpret_cast<const void *const *>(&Table.PciCfg);
    EXPECT_EQ(Slots[Slot] == nullptr, Interface) << "slot " << Slot;
  }
  // These filled slots are stubs that answer EFI_UNSUPPORTED instead of crashing the caller.
  EXPECT_EQ(Table.ReInstallPpi(Pei.PeiServices, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Table.InstallPeiMemory(Pei.PeiServices, 0, 0x1000), EFI_UNSUPPORTED);
  EXPECT_EQ(Table.FreePages(Pei.PeiServices, 0, 1), EFI_UNSUPPORTED);
}

// Nothing is kept outside the region: two Foundations do not see each other.
TEST(PeiFoundationStartTest, KeepsTwoFoundationsApart) {
  // Two regions of 1024 eight-byte words each, 8192 bytes apiece.
  std::vector<uint64_t> First(1024), Second(1024);
  CONST EFI_PEI_SERVICES **A = PeiFoundationStart(First.data(), First.size() * 8, BOOT_WITH_FULL_CONFIGURATION);
  CONST EFI_PEI_SERVICES **B = PeiFoundationStart(Second.data(), Second.size() * 8, BOOT_ON_S3_RESUME);
  // The Ppi pointer is null because only the GUID matters here: the test checks that B cannot find
  // it.
  const EFI_PEI_PPI_DESCRIPTOR Descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, G(GuidA),
                                             nullptr};
  ASSERT_EQ((*A)->InstallPpi(A, &Descriptor), EFI_SUCCESS);
  VOID *Ppi;
  EXPECT_EQ((*A)->LocatePpi(A, &GuidA, 0, nullptr, &Ppi), EFI_SUCCESS);
  EXPECT_EQ((*B)->LocatePpi(B, &GuidA, 0, nullptr, &Ppi), EFI_NOT_FOUND);
  EFI_BOOT_MODE ModeA = 0, ModeB = 0;
  (*A)->GetBootMode(A, &ModeA);
  (*B)->GetBootMode(B, &ModeB);
  // Each Foundation keeps the boot mode it was started with, so its state lives in its own region.
  EXPECT_EQ(ModeA, static_cast<EFI_BOOT_MODE>(BOOT_WITH_FULL_CONFIGURATION));
  EXPECT_EQ(ModeB, static_cast<EFI_BOOT_MODE>(BOOT_ON_S3_RESUME));
}

// --- HOB list -----------------------------------------------------------------------------------

TEST(PeiFoundationHobListTest, CreateHobAppendsRoundedHobsAndKeepsTheEndLast) {
  struct Case {
    UINT16 Requested;
    UINT16 Stored;
  };
  // Requested lengths are rounded up to a multiple of 8: 25 and 31 both become 32. 0xFFF8 is the
  // largest length whose rounding still fits in 16 bits.
  const Case Cases[] = {{8, 8}, {24, 24}, {25, 32}, {31, 32}, {32, 32}, {0xFFF8, 0xFFF8}};
  // A region large enough for the biggest HOB there is.
  PeiFoundationHarness Large(BOOT_WITH_FULL_CONFIGURATION, 0x20000);
  // The walk must start with the handoff HOB, followed by each created HOB in creation order.
  std::vector<const EFI_HOB_GENERIC_HEADER *> Expected = {Large.Hobs().front()};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Requested);
    VOID *Hob = nullptr;
    ASSERT_EQ((*Large.PeiServices)->CreateHob(Large.PeiServices, 0x8000, C.Requested, &Hob), EFI_SUCCESS);
    auto *Header = static_cast<EFI_HOB_GENERIC_HEADER *>(Hob);
    EXPECT_EQ(AddressOf(Header) % 8, 0u);
    EXPECT_EQ(Header->HobType, 0x8000);
    EXPECT_EQ(Header->HobLength, C.Stored);
    // The Foundation must zero the reserved field of the header it writes.
    EXPECT_EQ(Header->Reserved, 0u);
    Expected.push_back(Header);
  }
  std::vector<const EFI_HOB_GENERIC_HEADER *> Walked = Large.Hobs();
  // One more HOB than Expected, because the end-of-list HOB must come last. It is popped before
  // the comparison.
  ASSERT_EQ(Walked.size(), Expected.size() + 1);
  Walked.pop_back();
  EXPECT_EQ(Walked, Expected);
  const EFI_HOB_GENERIC_HEADER *End = Large.Hobs().back();
  EXPECT_EQ(End->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // The handoff HOB's end and free-bottom fields must have followed the end HOB as it moved.
  auto *Info = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(Expected.front());
  EXPECT_EQ(Info->EfiEndOfHobList, AddressOf(End));
  EXPECT_EQ(Info->EfiFreeMemoryBottom, AddressOf(End + 1));
}

TEST_F(PeiFoundationTest, CreateHobRefusesBadRequestsAndLeavesTheListAsItWas) {
  struct Case {
    const char *Name;
    UINT16 Length;
    bool NoOut;
    EFI_STATUS Expected;
  };
  // 0xFFF9 rounds up to 0x10000, which overflows the 16-bit HobLength. 0xF000 fits in 16 bits but
  // is larger than the fixture's 16384-byte region.
  const Case Cases[] = {
      {"no place for the HOB's address", 24, true, EFI_INVALID_PARAMETER},
      {"shorter than a HOB header", 7, false, EFI_INVALID_PARAMETER},
      {"rounded length would not fit 16 bits", 0xFFF9, false, EFI_OUT_OF_RESOURCES},
      {"more than the region holds", 0xF000, false, EFI_OUT_OF_RESOURCES},
  };
  // Comparing the vectors of HOB pointers checks both how many HOBs there are and where each one
  // is.
  const auto Before = Pei.Hobs();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    VOID *Hob = nullptr;
    EXPECT_EQ(Services().CreateHob(Pei.PeiServices, 0x8000, C.Length, C.NoOut ? nullptr : &Hob), C.Expected);
    // A refused request must not write to the caller's out pointer.
    EXPECT_EQ(Hob, nullptr);
    EXPECT_EQ(Pei.Hobs(), Before);
  }
}

TEST(PeiFoundationHobListTest, FillsTheRegionExactlyAndThenReportsItFull) {
  // Exactly the minimum size from an 8-aligned start, so no bytes are lost to alignment and every
  // size computed below is a multiple of 8.
  std::vector<uint64_t> Storage(PEI_FOUNDATION_MIN_REGION_SIZE / 8);
  CONST EFI_PEI_SERVICES **S = PeiFoundationStart(Storage.data(), Storage.size() * 8, 0);
  ASSERT_NE(S, nullptr);
  VOID *List;
  (*S)->GetHobList(S, &List);
  auto *Info = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(List);
  // What is left after the end-of-list HOB, which the new HOB displaces and which moves behind it.
  const UINT16 Left = static_cast<UINT16>(Info->EfiMemoryTop - Info->EfiEndOfHobList - 8);
  // Keeps Left well above an 8-byte header, so Left and Left + 1 are both valid lengths to
  // request.
  ASSERT_GT(Left, 16);
  VOID *Hob = nullptr;
  // Left + 1 rounds up to Left + 8, which is 8 bytes more than remains.
  EXPECT_EQ((*S)->CreateHob(S, 0x8000, static_cast<UINT16>(Left + 1), &Hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ((*S)->CreateHob(S, 0x8000, Left, &Hob), EFI_SUCCESS);
  // After the exact fill, no free bytes are left.
  EXPECT_EQ(Info->EfiFreeMemoryBottom, Info->EfiMemoryTop);
  EXPECT_EQ((*S)->CreateHob(S, 0x8000, 8, &Hob), EFI_OUT_OF_RESOURCES);
  VOID *Buffer = nullptr;
  // Pool allocations draw from the same free space as HOBs, so even one byte now fails.
  EXPECT_EQ((*S)->AllocatePool(S, 1, &Buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Buffer, nullptr);
}

// --- Pool ---------------------------------------------------------------------------------------

TEST_F(PeiFoundationTest, AllocatePoolHandsOutSeparateBuffersInsidePoolHobs) {
  // Size 0 is included: it still gets a pool HOB that is only a header.
  const UINTN Sizes[] = {0, 1, 8, 13, 100};
  std::vector<UINT8 *> Buffers;
  for (UINTN Size : Sizes) {
    VOID *Buffer = nullptr;
    ASSERT_EQ(Services().AllocatePool(Pei.PeiServices, Size, &Buffer), EFI_SUCCESS);
    Buffers.push_back(static_cast<UINT8 *>(Buffer));
    // If any buffer ran into the next HOB's header, the walk below would come apart.
    std::memset(Buffer, 0xA5, Size);  // filling it whole must not harm the list
  }
  std::vector<const EFI_HOB_GENERIC_HEADER *> Hobs = Pei.Hobs();
  // Two extra entries: the handoff HOB first and the end-of-list HOB last, with one pool HOB for
  // each size in between.
  ASSERT_EQ(Hobs.size(), 2 + std::size(Sizes));
  for (size_t Index = 0; Index < std::size(Sizes); ++Index) {
    SCOPED_TRACE(Sizes[Index]);
    const EFI_HOB_GENERIC_HEADER *Hob = Hobs[1 + Index];
    EXPECT_EQ(Hob->HobType, EFI_HOB_TYPE_MEMORY_POOL);
    // An 8-byte header plus the size, rounded up to 8. For example, 13 gives (8 + 13 + 7) / 8 * 8
    // = 24, 0 gives 8, and 100 gives 112.
    EXPECT_EQ(Hob->HobLength, (8 + Sizes[Index] + 7) / 8 * 8);
    // The buffer starts right after the pool HOB's generic header.
    EXPECT_EQ(Buffers[Index], reinterpret_cast<const UINT8 *>(Hob + 1));
  }
  EXPECT_EQ(Hobs.back()->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST_F(PeiFoundationTest, AllocatePoolRefusesWhatItCannotGive) {
  struct Case {
    const char *Name;
    UINTN Size;
    bool NoOut;
    EFI_STATUS Expected;
  };
  // 0xFFF8 plus the 8-byte header makes 0x10000, which does not fit HobLength. ~0 plus the header
  // would wrap around to a small number. 0xF000 fits a HOB but not the 16384-byte region.
  const Case Cases[] = {
      {"no place for the buffer's address", 8, true, EFI_INVALID_PARAMETER},
      {"more than a pool HOB carries", 0xFFF8, false, EFI_OUT_OF_RESOURCES},
      {"a size that would wrap", ~static_cast<UINTN>(0), false, EFI_OUT_OF_RESOURCES},
      {"more than the region holds", 0xF000, false, EFI_OUT_OF_RESOURCES},
  };
  const auto Before = Pei.Hobs();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    VOID *Buffer = nullptr;
    EXPECT_EQ(Services().AllocatePool(Pei.PeiServices, C.Size, C.NoOut ? nullptr : &Buffer), C.Expected);
    EXPECT_EQ(Buffer, nullptr);
    EXPECT_EQ(Pei.Hobs(), Before);
  }
}

// --- Boot mode and HOB list access --------------------------------------------------------------

TEST_F(PeiFoundationTest, SetBootModeIsWhatGetBootModeAndTheHandoffHobShow) {
  // Preset to 0xFF so that a call which succeeded without writing anything would be noticed.
  EFI_BOOT_MODE Mode = 0xFF;
  ASSERT_EQ(Services().GetBootMode(Pei.PeiServices, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode, static_cast<EFI_BOOT_MODE>(BOOT_WITH_FULL_CONFIGURATION));
  ASSERT_EQ(Services().SetBootMode(Pei.PeiServices, BOOT_ON_S3_RESUME), EFI_SUCCESS);
  ASSERT_EQ(Services().GetBootMode(Pei.PeiServices, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode, static_cast<EFI_BOOT_MODE>(BOOT_ON_S3_RESUME));
  // SetBootMode must also update the handoff HOB, not just the value GetBootMode returns.
  EXPECT_EQ(HandOff()->BootMode, static_cast<EFI_BOOT_MODE>(BOOT_ON_S3_RESUME));
}

TEST_F(PeiFoundationTest, ServicesRefuseNullOutArguments) {
  EXPECT_EQ(Services().GetBootMode(Pei.PeiServices, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Services().GetHobList(Pei.PeiServices, nullptr), EFI_INVALID_PARAMETER);
  VOID *Ppi;
  // A missing GUID and a missing out pointer are each refused on their own.
  EXPECT_EQ(Services().LocatePpi(Pei.PeiServices, nullptr, 0, nullptr, &Ppi), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Services().LocatePpi(Pei.PeiServices, &GuidA, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Services().InstallPpi(Pei.PeiServices, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Services().NotifyPpi(Pei.PeiServices, nullptr), EFI_INVALID_PARAMETER);
}

// --- Memory -------------------------------------------------------------------------------------

TEST_F(PeiFoundationTest, CopyMemCopiesOverlappingRangesEitherWay) {
  struct Case {
    const char *Name;
    size_t To, From, Length;
    const char *Expected;
  };
  // "forwards over itself" copies "abcdef" two bytes ahead, giving "ab" + "abcdef" + "ijkl". A
  // plain front-to-back byte loop would give "abababab" instead. The backwards case copies
  // "cdefgh" to the start, leaving "ghijkl" after it.
  const Case Cases[] = {
      {"apart", 8, 0, 4, "abcdefghabcd"},
      {"forwards over itself", 2, 0, 6, "ababcdefijkl"},
      {"backwards over itself", 0, 2, 6, "cdefghghijkl"},
      {"nothing", 0, 4, 0, "abcdefghijkl"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    char Text[] = "abcdefghijkl";
    // This slot is WatchCopyMem. It has no services pointer, so it logs to Current(), which is
    // this fixture's harness while no newer one is alive.
    Services().CopyMem(Text + C.To, Text + C.From, C.Length);
    EXPECT_STREQ(Text, C.Expected);
  }
  char Text[] = "abcdefgh";
  // Writes three 'x' bytes starting at index 2.
  Services().SetMem(Text + 2, 3, 'x');
  EXPECT_STREQ(Text, "abxxxfgh");
}

// --- PPI database -------------------------------------------------------------------------------

int PpiA = 1, PpiA2 = 2, PpiB = 3;

// Instance numbers count only descriptors with a matching GUID: GuidA's instance 1 is List[2],
// because the GuidB entry in between is skipped.
TEST_F(PeiFoundationTest, LocatePpiFindsEachInstanceOfAGuidInInstallOrder) {
  const EFI_PEI_PPI_DESCRIPTOR List[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, G(GuidA), &PpiA},
      {EFI_PEI_PPI_DESCRIPTOR_PPI, G(GuidB), &PpiB},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, G(GuidA), &PpiA2},
  };
  ASSERT_EQ(Services().InstallPpi(Pei.PeiServices, List), EFI_SUCCESS);
  struct Case {
    const EFI_GUID *Guid;
    UINTN Instance;
    // The descriptor the lookup must return, or null when the lookup must fail.
    const EFI_PEI_PPI_DESCRIPTOR *Descriptor;  // null: not found
  };
  const Case Cases[] = {
      {&GuidA, 0, &List[0]}, {&GuidA, 1, &List[2]}, {&GuidA, 2, nullptr}, {&GuidB, 0, &List[1]}, {&GuidB, 1, nullptr},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Instance);
    EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
    VOID *Ppi = nullptr;
    const EFI_STATUS Status = Services().LocatePpi(Pei.PeiServices, C.Guid, C.Instance, &Descriptor, &Ppi);
    if (C.Descriptor == nullptr) {
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      // A failed lookup must leave the caller's Ppi untouched.
      EXPECT_EQ(Ppi, nullptr);
    } else {
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(Descriptor, C.Descriptor);
      // The Ppi returned is the Ppi field of the descriptor that was found.
      EXPECT_EQ(Ppi, C.Descriptor->Ppi);
    }
  }
}

// Each refused list starts with a valid GuidA descriptor. Because GuidA still cannot be found
// afterwards, the whole list was rejected, not just its bad entry.
TEST_F(PeiFoundationTest, InstallPpiRecordsNothingOfAListItRefuses) {
  constexpr UINTN Last = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  const EFI_PEI_PPI_DESCRIPTOR NotAPpi[] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, G(GuidA), &PpiA},
                                            {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | Last, G(GuidB), &PpiB}};
  const EFI_PEI_PPI_DESCRIPTOR NoGuid[] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, G(GuidA), &PpiA},
                                           {EFI_PEI_PPI_DESCRIPTOR_PPI | Last, nullptr, &PpiB}};
  // One more descriptor than the database holds, the last one terminating the list.
  std::vector<EFI_PEI_PPI_DESCRIPTOR> TooMany(PEI_FOUNDATION_MAX_PPIS + 1, {EFI_PEI_PPI_DESCRIPTOR_PPI, G(GuidA), &PpiA});
  // Only the last entry is marked as terminating, so the list holds PEI_FOUNDATION_MAX_PPIS + 1
  // descriptors.
  TooMany.back().Flags |= Last;
  struct Case {
    const char *Name;
    const EFI_PEI_PPI_DESCRIPTOR *List;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"a descriptor without the PPI flag", NotAPpi, EFI_INVALID_PARAMETER},
      {"a descriptor without a GUID", NoGuid, EFI_INVALID_PARAMETER},
      {"more than the database holds", TooMany.data(), EFI_OUT_OF_RESOURCES},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Services().InstallPpi(Pei.PeiServices, C.List), C.Expected);
    VOID *Ppi;
    EXPECT_EQ(Services().LocatePpi(Pei.PeiServices, &GuidA, 0, nullptr, &Ppi), EFI_NOT_FOUND);
  }
  // Exactly full is fine.
  TooMany.erase(TooMany.begin());
  // Exactly PEI_FOUNDATION_MAX_PPIS descriptors fill the database. The single descriptor after
  // that must be refused.
  EXPECT_EQ(Services().InstallPpi(Pei.PeiServices, TooMany.data()), EFI_SUCCESS);
  const EFI_PEI_PPI_DESCRIPTOR One = {EFI_PEI_PPI_DESCRIPTOR_PPI | Last, G(GuidB), &PpiB};
  EXPECT_EQ(Services().InstallPpi(Pei.PeiServices, &One), EFI_OUT_OF_RESOURCES);
}

// --- Notifications ------------------------------------------------------------------------------

struct Notification {
  const EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor;
  const void *Ppi;
  // Two notifications are equal only if both the notify descriptor and the PPI pointer are the
  // same.
  bool operator==(const Notification &Other) const { return Descriptor == Other.Descriptor && Ppi == Other.Ppi; }
};
// A global, because the EFIAPI callbacks cannot capture anything. PeiFoundationNotifyTest's SetUp
// clears it before each test.
std::vector<Notification> Notified;
// A notification that installs another PPI while the Foundation is notifying.
const EFI_PEI_PPI_DESCRIPTOR InstalledFromCallback = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, G(GuidB), &PpiB};

EFI_STATUS EFIAPI RecordNotification(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  Notified.push_back({Descriptor, Ppi});
  return EFI_SUCCESS;
}

// Records its call, then installs a GuidB PPI while the Foundation is still notifying about GuidA.
// Its result is the status of that install.
EFI_STATUS EFIAPI InstallFromNotification(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                                          VOID *Ppi) {
  Notified.push_back({Descriptor, Ppi});
  // The callback receives non-const services, but InstallPpi expects CONST, hence the cast.
  return (*PeiServices)->InstallPpi(const_cast<CONST EFI_PEI_SERVICES **>(PeiServices), &InstalledFromCallback);
}

// A notification that registers another one for the same GUID while it is being notified.
const EFI_PEI_NOTIFY_DESCRIPTOR RegisteredFromCallback = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, G(GuidA), RecordNotification};

// Records its call, then registers a new GuidA notification while GuidA is being notified.
EFI_STATUS EFIAPI RegisterFromNotification(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                                           VOID *Ppi) {
  Notified.push_back({Descriptor, Ppi});
  return (*PeiServices)->NotifyPpi(const_cast<CONST EFI_PEI_SERVICES **>(PeiServices), &RegisteredFromCallback);
}

class PeiFoundationNotifyTest : public PeiFoundationTest {
 protected:
  // gtest runs SetUp after the fixture and its harness are built, so every test starts with an
  // empty record.
  void SetUp() override { Notified.clear(); }
  EFI_STATUS Install(const EFI_PEI_PPI_DESCRIPTOR &Descriptor) {
    return Services().InstallPpi(Pei.PeiServices, &Descriptor);
  }
  EFI_STATUS Notify(const EFI_PEI_NOTIFY_DESCRIPTOR *List) { return Services().NotifyPpi(Pei.PeiServices, List); }
};

// Flags for a one-entry PPI list; LastCallback is the same for a one-entry notification list.
constexpr UINTN LastPpi = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
constexpr UINTN LastCallback = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
// Installed descriptors must outlive the Foundation, which keeps pointers to them.
const EFI_PEI_PPI_DESCRIPTOR DescriptorA = {LastPpi, G(GuidA), &PpiA};
const EFI_PEI_PPI_DESCRIPTOR DescriptorA2 = {LastPpi, G(GuidA), &PpiA2};
const EFI_PEI_PPI_DESCRIPTOR DescriptorB = {LastPpi, G(GuidB), &PpiB};

// Installing B does not fire the GuidA notification. Each install of A fires it once, with that
// install's PPI, in install order.
TEST_F(PeiFoundationNotifyTest, FiresOnEachMatchingInstallWithTheInstalledPpi) {
  const EFI_PEI_NOTIFY_DESCRIPTOR OnA = {LastCallback, G(GuidA), RecordNotification};
  ASSERT_EQ(Notify(&OnA), EFI_SUCCESS);
  EXPECT_TRUE(Notified.empty());

  ASSERT_EQ(Install(DescriptorB), EFI_SUCCESS);
  EXPECT_TRUE(Notified.empty());
  ASSERT_EQ(Install(DescriptorA), EFI_SUCCESS);
  ASSERT_EQ(Install(DescriptorA2), EFI_SUCCESS);
  EXPECT_EQ(Notified, (std::vector<Notification>{{&OnA, &PpiA}, {&OnA, &PpiA2}}));
}

// A registration fires at once for each matching PPI already installed, in list order. A
// NOTIFY_DISPATCH entry fires here just like a callback entry.
TEST_F(PeiFoundationNotifyTest, FiresAtOnceForPpisInstalledBeforeTheRegistration) {
  ASSERT_EQ(Install(DescriptorA), EFI_SUCCESS);
  ASSERT_EQ(Install(DescriptorB), EFI_SUCCESS);
  const EFI_PEI_NOTIFY_DESCRIPTOR Both[] = {{EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, G(GuidB), RecordNotification},
                                            {LastCallback, G(GuidA), RecordNotification}};
  ASSERT_EQ(Notify(Both), EFI_SUCCESS);
  EXPECT_EQ(Notified, (std::vector<Notification>{{&Both[0], &PpiB}, {&Both[1], &PpiA}}));
}

// A callback that installs a PPI another notification waits for: that one fires once, whether
// the chain starts at an install or at the registration itself.
TEST_F(PeiFoundationNotifyTest, ACallbackMayInstallAPpiThatIsNotifiedOnceInTurn) {
  // The GuidA callback installs a GuidB PPI, and the GuidB entry records that install. Expecting
  // exactly two records means the GuidB notification fires once.
  const EFI_PEI_NOTIFY_DESCRIPTOR Chain[] = {{EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, G(GuidA), InstallFromNotification},
                                             {LastCallback, G(GuidB), RecordNotification}};
  for (const bool RegisterFirst : {true, false}) {
    SCOPED_TRACE(RegisterFirst ? "registered, then installed" : "installed, then registered");
    // A new harness for each order. It is now the newest one alive, while the fixture's Pei is
    // still found through its own services pointer.
    PeiFoundationHarness Fresh;
    Notified.clear();
    CONST EFI_PEI_SERVICES **S = Fresh.PeiServices;
    const auto Register = [&] { EXPECT_EQ((*S)->NotifyPpi(S, Chain), EFI_SUCCESS); };
    if (RegisterFirst) Register();
    ASSERT_EQ((*S)->InstallPpi(S, &DescriptorA), EFI_SUCCESS);
    if (!RegisterFirst) Register();
    EXPECT_EQ(Notified, (std::vector<Notification>{{&Chain[0], &PpiA}, {&Chain[1], &PpiB}}));
    VOID *Ppi;
    // The PPI installed from inside the callback really stays in the database.
    EXPECT_EQ((*S)->LocatePpi(S, &GuidB, 0, nullptr, &Ppi), EFI_SUCCESS);
  }
}

TEST_F(PeiFoundationNotifyTest, ANotificationRegisteredByACallbackIsNotifiedOnce) {
  const EFI_PEI_NOTIFY_DESCRIPTOR Registering = {LastCallback, G(GuidA), RegisterFromNotification};
  ASSERT_EQ(Notify(&Registering), EFI_SUCCESS);
  ASSERT_EQ(Install(DescriptorA), EFI_SUCCESS);
  // Exactly two records: the registering callback fires once, and the notification it registered
  // fires once for A, with the same PPI.
  EXPECT_EQ(Notified, (std::vector<Notification>{{&Registering, &PpiA}, {&RegisteredFromCallback, &PpiA}}));
}

TEST_F(PeiFoundationNotifyTest, NotifyPpiRecordsNothingOfAListItRefuses) {
  // The second entry carries PPI flags instead of a notification type.
  const EFI_PEI_NOTIFY_DESCRIPTOR NotANotification[] = {{EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, G(GuidA), RecordNotification},
                                                        {LastPpi, G(GuidA), RecordNotification}};
  const EFI_PEI_NOTIFY_DESCRIPTOR NoCallback[] = {{LastCallback, G(GuidA), nullptr}};
  const EFI_PEI_NOTIFY_DESCRIPTOR NoGuid[] = {{LastCallback, nullptr, RecordNotification}};
  std::vector<EFI_PEI_NOTIFY_DESCRIPTOR> TooMany(PEI_FOUNDATION_MAX_NOTIFICATIONS + 1,
                                                 {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, G(GuidA), RecordNotification});
  // Plain assignment replaces the flags, so only the last entry terminates the list, giving
  // PEI_FOUNDATION_MAX_NOTIFICATIONS + 1 entries.
  TooMany.back().Flags = LastCallback;
  struct Case {
    const char *Name;
    const EFI_PEI_NOTIFY_DESCRIPTOR *List;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"a descriptor without a notification type", NotANotification, EFI_INVALID_PARAMETER},
      {"a descriptor without a callback", NoCallback, EFI_INVALID_PARAMETER},
      {"a descriptor without a GUID", NoGuid, EFI_INVALID_PARAMETER},
      {"more than the database holds", TooMany.data(), EFI_OUT_OF_RESOURCES},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Notify(C.List), C.Expected);
  }
  ASSERT_EQ(Install(DescriptorA), EFI_SUCCESS);
  // Each refused list contained valid GuidA entries. Since nothing fires on installing A, none of
  // them were kept.
  EXPECT_TRUE(Notified.empty());
}

// --- Dispatch -----------------------------------------------------------------------------------

struct EntryCall {
  EFI_PEI_FILE_HANDLE File;
  CONST EFI_PEI_SERVICES **Services;
};
// A global, for the same reason as Notified: the entry point cannot capture anything.
std::vector<EntryCall> EntryCalls;

EFI_STATUS EFIAPI RecordEntry(EFI_PEI_FILE_HANDLE File, CONST EFI_PEI_SERVICES **Services) {
  EntryCalls.push_back({File, Services});
  // A warning status: it is not an error, so the test can see it is passed back unchanged and not
  // turned into success.
  return EFI_WARN_UNKNOWN_GLYPH;
}

TEST_F(PeiFoundationTest, DispatchCallsTheEntryPointWithTheServicesAndPassesItsStatusOn) {
  EntryCalls.clear();
  int File;
  // The address of a local int serves as the file handle; the test only checks that it is passed
  // through.
  EXPECT_EQ(PeiFoundationDispatch(Pei.PeiServices, RecordEntry, &File), EFI_WARN_UNKNOWN_GLYPH);
  ASSERT_EQ(EntryCalls.size(), 1u);
  EXPECT_EQ(EntryCalls[0].File, &File);
  EXPECT_EQ(EntryCalls[0].Services, Pei.PeiServices);
  // A null entry point or null services is refused. The count staying at 1 shows the entry point
  // was not called either time.
  EXPECT_EQ(PeiFoundationDispatch(Pei.PeiServices, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PeiFoundationDispatch(nullptr, RecordEntry, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EntryCalls.size(), 1u);
}

}  // namespace
