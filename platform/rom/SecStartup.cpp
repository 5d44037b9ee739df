// The SEC stand-in and the result report. ResetVector.S arrives here in flat 32-bit protected mode
// with a stack in RAM and the BIST result as argument. SEC installs exception handlers, reads the
// scenario from fw_cfg, finds the PEI core in the boot firmware volume, paints the stack and enters
// the core with PI's SEC-to-PEI hand-off and its PPI list (ScenarioBoot.h). Our PEI core returns
// once dispatch is over; SEC then reports over COM1 and leaves through isa-debug-exit. All of its
// state lives in RAM below 1 MiB (RomMemoryMap.h).
//
// Report lines (hexadecimal numbers without prefix), in this order:
//   CACHECTL 1                    the report begins (format 1)
//   CPUID <eax of leaf 1>
//   CPUIDEXT <eax of leaf 0x80000000>   the highest extended leaf
//   ADDRESSSIZES <eax of leaf 0x80000008>   only where that leaf exists
//   CALLSTACK <index> <bytes>     as each call returns: its stack use below the driver's frame,
//   CALL <index> <status>         then its status
//   BOOT <entry> <sec ppi> <boot mode ppi> <locate>   the statuses of the boot steps
//   PEIM <guid> <status>          each PEIM the core dispatched, in order, and its entry's status
//   FILESKIPPED <offset> <guid> <problem>   a file the core did not enter (PEI_FILE_PROBLEM)
//   NOTDISPATCHED <guid>          a PEIM whose dependency expression never held
//   SKIPPED <rdmsr|wrmsr> <msr>   an access the processor refused (#GP) and SEC skipped
//   MSR <msr> <value> | MSR <msr> absent | MSR <msr> unmodelled
//                                 IA32_MTRRCAP first, then every pair it counts, the fixed
//                                 ranges where it has them, the default type and the others
//   CR0 <value>
//   HOB none | HOB <size> <bytes>
//   STACK <bytes>                 the deepest stack use of the whole run, from the top of stack
//   END
// or, instead of the rest, ERROR <reason> (the scenario), BADVOLUME <reason> (the boot firmware
// volume) or FAULT <vector> <error code> <eip>.
#include <stdint.h>

#include "CpuBackend.h"
#include "FwCfg.h"
#include "PeiVolume.h"
#include "PortIo.h"
#include "RomMemoryMap.h"
#include "Scenario.h"
#include "ScenarioBoot.h"
#include "Serial.h"

// The exception stubs' addresses, from ResetVector.S.
extern "C" const uint32_t ExceptionStubs[32];

namespace rom {
namespace {

// isa-debug-exit: QEMU exits with status (value << 1) | 1.
constexpr uint16_t kDebugExitPort = 0xF4;
constexpr uint8_t kExitCompleted = 0x10;
constexpr uint8_t kExitBadScenario = 0x11;
constexpr uint8_t kExitFault = 0x12;
constexpr uint8_t kExitBadVolume = 0x13;

constexpr uint32_t kGeneralProtection = 13;
constexpr uint32_t kExceptionVectors = 32;
constexpr uint32_t kMaxSkipped = 64;
constexpr uint32_t kStackPaint = 0xC5C5C5C5u;
// How far below the platform driver's frame a call's stack use is measured.
constexpr uint32_t kCallStackWindow = 4096;

// What pushal and the exception stubs leave on the stack, lowest address first.
struct EXCEPTION_FRAME {
  uint32_t Edi, Esi, Ebp, Esp, Ebx, Edx, Ecx, Eax;
  uint32_t Vector, ErrorCode;
  uint32_t Eip, Cs, Eflags;
};

struct IDT_GATE {
  uint16_t OffsetLow;
  uint16_t Selector;
  uint8_t Zero;
  uint8_t TypeAttributes;
  uint16_t OffsetHigh;
};
static_assert(sizeof(IDT_GATE) == 8, "an IDT gate is 8 bytes");

struct SKIPPED_ACCESS {
  uint32_t Msr;
  bool Write;
};

// SEC's state, at kSecStateBase.
struct SEC_STATE {
  IDT_GATE Idt[kExceptionVectors];
  uint32_t SkippedCount;
  SKIPPED_ACCESS Skipped[kMaxSkipped];
  uint32_t CallFrame;     // ESP of the platform driver when it makes a call
  uint32_t DeepestStack;  // the lowest stack address found used so far
  scenario::SCENARIO_SEC Boot;  // what SEC hands the PEI core and gets back
};

SEC_STATE *State() { return reinterpret_cast<SEC_STATE *>(kSecStateBase); }

[[noreturn]] void Exit(uint8_t Code) {
  OutByte(kDebugExitPort, Code);
  for (;;) __asm__ __volatile__("cli; hlt");
}

void Line(const char *Tag, uint32_t Value) {
  SerialWrite(Tag);
  SerialWriteHex(Value);
  SerialWrite("\n");
}

uint32_t StackPointer() {
  uint32_t Esp;
  __asm__ __volatile__("movl %%esp, %0" : "=r"(Esp));
  return Esp;
}

// Paint and scan are single string instructions: where KVM emulates the image instruction by
// instruction, a loop of compares and branches over the 64 KiB stack cost most of a run's time.
void Paint(uint32_t From, uint32_t To) {
  uint32_t Destination = From, Count = To > From ? (To - From) / 4 : 0;
  __asm__ __volatile__("rep stosl" : "+D"(Destination), "+c"(Count) : "a"(kStackPaint) : "memory");
}

// The lowest address at or above From whose word no longer holds the paint.
uint32_t LowestTouched(uint32_t From, uint32_t To) {
  uint32_t Next = From, Left = To > From ? (To - From) / 4 : 0;
  if (Left == 0) return To;
  bool AllPainted;
  __asm__ __volatile__("repe scasl" : "+D"(Next), "+c"(Left), "=@ccz"(AllPainted) : "a"(kStackPaint) : "memory");
  return AllPainted ? To : Next - 4;
}

void InstallExceptionHandlers(SEC_STATE *Sec) {
  constexpr uint16_t kCodeSelector = 0x08;
  constexpr uint8_t kPresentInterruptGate32 = 0x8E;
  for (uint32_t Vector = 0; Vector < kExceptionVectors; ++Vector) {
    const uint32_t Handler = ExceptionStubs[Vector];
    Sec->Idt[Vector] = {static_cast<uint16_t>(Handler), kCodeSelector, 0, kPresentInterruptGate32,
                        static_cast<uint16_t>(Handler >> 16)};
  }
  struct __attribute__((packed)) {
    uint16_t Limit;
    uint32_t Base;
  } Idtr = {sizeof Sec->Idt - 1, reinterpret_cast<uint32_t>(Sec->Idt)};
  __asm__ __volatile__("lidt %0" : : "m"(Idtr));
}

// The deepest stack use so far; measured before the paint below the driver's frame is renewed.
void NoteDeepestStack(SEC_STATE *Sec) {
  const uint32_t Lowest = LowestTouched(kStackBase, kStackTop);
  if (Lowest < Sec->DeepestStack) Sec->DeepestStack = Lowest;
}

// Stack use of each call into the module, measured from the platform driver's frame.
void EFIAPI BeforeCall(VOID *) {
  SEC_STATE *Sec = State();
  NoteDeepestStack(Sec);
  // The driver's stack pointer before it pushed this hook's one argument (cdecl, popped after).
  Sec->CallFrame = reinterpret_cast<uint32_t>(__builtin_dwarf_cfa()) + sizeof(VOID *);
  Paint(Sec->CallFrame - kCallStackWindow, StackPointer() - 16);
}

void EFIAPI AfterCall(VOID *, UINT32 Index) {
  const uint32_t Frame = State()->CallFrame;
  SerialWrite("CALLSTACK ");
  SerialWriteHex(Index);
  Line(" ", Frame - LowestTouched(Frame - kCallStackWindow, Frame));
}

void EFIAPI CallDone(VOID *, UINT32 Index, EFI_STATUS Status) {
  SerialWrite("CALL ");
  SerialWriteHex(Index);
  Line(" ", Status);
}

void ReportSkippedAccesses(const SEC_STATE *Sec) {
  for (uint32_t I = 0; I < Sec->SkippedCount && I < kMaxSkipped; ++I) {
    SerialWrite(Sec->Skipped[I].Write ? "SKIPPED wrmsr " : "SKIPPED rdmsr ");
    SerialWriteHex(Sec->Skipped[I].Msr);
    SerialWrite("\n");
  }
}

// Whether the processor keeps what is written to Msr: flips bit 0 and reads it back, then
// restores the value. Run after the scenario, for the no-eviction mode control, which an emulator
// may accept and drop.
bool HoldsWrittenValue(uint32_t Msr, uint64_t Value) {
  CpuWriteMsr(Value ^ 1, Msr);
  const bool Held = CpuReadMsr(Msr) == (Value ^ 1);
  CpuWriteMsr(Value, Msr);
  return Held;
}

// One register as the processor has it; "absent" when reading it raised #GP, "unmodelled" when
// (with Probe) it reads back no write.
void ReportMsr(SEC_STATE *Sec, uint32_t Msr, bool Probe = false) {
  const uint32_t Before = Sec->SkippedCount;
  const uint64_t Value = CpuReadMsr(Msr);
  SerialWrite("MSR ");
  SerialWriteHex(Msr);
  if (Sec->SkippedCount != Before) {
    SerialWrite(" absent\n");
    return;
  }
  if (Probe && !HoldsWrittenValue(Msr, Value)) {
    SerialWrite(" unmodelled\n");
    return;
  }
  SerialWrite(" ");
  SerialWriteHex64(Value);
  SerialWrite("\n");
}

// What the module reads of the processor: the highest extended CPUID leaf and, where it exists,
// the address sizes of leaf 0x80000008 (physical width in bits 7:0).
void ReportAddressSizes() {
  constexpr uint32_t kHighestExtendedLeaf = 0x80000000u, kAddressSizesLeaf = 0x80000008u;
  CPUID_REGISTERS Cpuid;
  CpuCpuid(kHighestExtendedLeaf, &Cpuid);
  Line("CPUIDEXT ", Cpuid.Eax);
  if (Cpuid.Eax < kAddressSizesLeaf) return;
  CpuCpuid(kAddressSizesLeaf, &Cpuid);
  Line("ADDRESSSIZES ", Cpuid.Eax);
}

void ReportRegisters(SEC_STATE *Sec) {
  // IA32_MTRRCAP says how many pairs there are (as many as fit below the fixed-range registers)
  // and whether the fixed ranges exist; without it, the eight pairs and fixed ranges of old.
  constexpr uint32_t kMtrrCap = 0xFE, kMaxPairs = (0x250 - 0x200) / 2;
  const uint32_t Before = Sec->SkippedCount;
  const uint64_t Cap = CpuReadMsr(kMtrrCap);
  const bool HasCap = Sec->SkippedCount == Before;
  ReportMsr(Sec, kMtrrCap);
  uint32_t Pairs = HasCap ? static_cast<uint32_t>(Cap & 0xFF) : 8;
  if (Pairs > kMaxPairs) Pairs = kMaxPairs;
  for (uint32_t Msr = 0x200; Msr < 0x200 + 2 * Pairs; ++Msr) ReportMsr(Sec, Msr);
  if (!HasCap || (Cap & (1u << 8)) != 0) {
    ReportMsr(Sec, 0x250);
    ReportMsr(Sec, 0x258);
    ReportMsr(Sec, 0x259);
    for (uint32_t Msr = 0x268; Msr <= 0x26F; ++Msr) ReportMsr(Sec, Msr);
  }
  ReportMsr(Sec, 0x2FF);
  ReportMsr(Sec, 0x1A0);
  ReportMsr(Sec, 0x2E0, true);
  Line("CR0 ", static_cast<uint32_t>(CpuReadCr0()));
}

// SEC's Platform Information PPI: SEC's record, from SEC's own state, for the PEI core is a
// separate image whose private database SEC does not read.
EFI_STATUS EFIAPI PlatformInformation(CONST EFI_PEI_SERVICES **, UINT64 *StructureSize, VOID *Record) {
  return SecPlatformInformationAnswer(&State()->Boot.PlatformInformation, StructureSize, Record);
}

void WriteGuid(const EFI_GUID &Guid) {
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(&Guid);
  // Registry format: the first three fields as little-endian numbers, then the bytes in order.
  static constexpr int8_t kOrder[16] = {3, 2, 1, 0, -5, 4, -7, 6, -8, 9, -10, 11, 12, 13, 14, 15};
  for (int8_t Entry : kOrder) {
    if (Entry < 0) {
      SerialWrite("-");
      Entry = static_cast<int8_t>(-Entry);
    }
    SerialWriteByteHex(Bytes[Entry]);
  }
}

void ReportDispatch(const scenario::SCENARIO_RUN &Run) {
  for (uint32_t I = 0; I < Run.DispatchedCount && I < scenario::kMaxReportedFiles; ++I) {
    SerialWrite("PEIM ");
    WriteGuid(Run.Dispatched[I].Name);
    Line(" ", Run.Dispatched[I].Status);
  }
  for (uint32_t I = 0; I < Run.SkippedCount && I < scenario::kMaxReportedFiles; ++I) {
    SerialWrite("FILESKIPPED ");
    SerialWriteHex(Run.Skipped[I].Offset);
    SerialWrite(" ");
    WriteGuid(Run.Skipped[I].Name);
    Line(" ", Run.Skipped[I].Problem);
  }
  for (uint32_t I = 0; I < Run.NotDispatchedCount && I < scenario::kMaxReportedFiles; ++I) {
    SerialWrite("NOTDISPATCHED ");
    WriteGuid(Run.NotDispatched[I]);
    SerialWrite("\n");
  }
}

// The PEI core's entry point: the first sound PEI core file of the volume with a TE image rebased
// to where it lies. Null when there is none.
EFI_PEI_CORE_ENTRY_POINT FindPeiCore(const PEI_VOLUME &Volume) {
  EFI_PEI_CORE_ENTRY_POINT Entry = nullptr;
  PeiVolumeForEachFile(Volume, [&Entry](const PEI_FILE &File, UINT32) {
    if (Entry != nullptr || File.Problem != PEI_FILE_SOUND || File.Header->Type != EFI_FV_FILETYPE_PEI_CORE) return;
    const UINT8 *Image;
    UINT32 Size;
    UINTN Address;
    if (PeiFileFindSection(&File, EFI_SECTION_TE, &Image, &Size) == PEI_SECTION_FOUND &&
        !EFI_ERROR(PeiTeImageEntryPoint(Image, Size, &Address))) {
      Entry = reinterpret_cast<EFI_PEI_CORE_ENTRY_POINT>(Address);
    }
  });
  return Entry;
}

[[noreturn]] void RefuseVolume(const char *Reason, uint32_t Address) {
  SerialWrite("BADVOLUME ");
  SerialWrite(Reason);
  Line(" at ", Address);
  Exit(kExitBadVolume);
}

// The boot firmware volume, found from its own header: the first header from the top of the flash
// window down, at a block boundary, whose length ends the volume at 4 GiB (the Volume Top File,
// SEC, is its last file). Its header must then be sound within that length; a broken one, or none,
// ends the boot with a BADVOLUME line.
PEI_VOLUME OpenBootFirmwareVolume() {
  for (uint64_t Base = kFourGiB - kFlashBlockSize; Base >= kFlashWindowBase; Base -= kFlashBlockSize) {
    const auto *Header = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(static_cast<uintptr_t>(Base));
    if (Header->Signature != EFI_FVH_SIGNATURE || Header->FvLength != kFourGiB - Base) continue;
    PEI_VOLUME Volume;
    if (EFI_ERROR(PeiVolumeOpen(Header, static_cast<UINTN>(kFourGiB - Base), &Volume))) {
      RefuseVolume("the boot firmware volume's header is not sound", static_cast<uint32_t>(Base));
    }
    return Volume;
  }
  RefuseVolume("no boot firmware volume ends at 4 GiB in the flash window", kFlashWindowBase);
}

void ReportSelfTestHob(const scenario::SCENARIO_RUN &Run) {
  if (Run.SelfTestData == nullptr) {
    SerialWrite("HOB none\n");
    return;
  }
  SerialWrite("HOB ");
  SerialWriteHex(Run.SelfTestSize);
  SerialWrite(" ");
  for (uint32_t I = 0; I < Run.SelfTestSize; ++I) SerialWriteByteHex(Run.SelfTestData[I]);
  SerialWrite("\n");
}

}  // namespace

// Exceptions: an RDMSR or WRMSR that raised #GP is recorded and skipped (a read yields 0), so that
// a register the emulated processor lacks shows up in the report instead of ending the run. Any
// other exception ends the run with a FAULT line.
extern "C" void SecHandleException(EXCEPTION_FRAME *Frame) {
  const uint8_t *Instruction = reinterpret_cast<const uint8_t *>(Frame->Eip);
  const bool IsMsrAccess = Instruction[0] == 0x0F && (Instruction[1] == 0x32 || Instruction[1] == 0x30);
  if (Frame->Vector == kGeneralProtection && IsMsrAccess) {
    SEC_STATE *Sec = State();
    const bool Write = Instruction[1] == 0x30;
    if (Sec->SkippedCount < kMaxSkipped) Sec->Skipped[Sec->SkippedCount] = {Frame->Ecx, Write};
    ++Sec->SkippedCount;
    if (!Write) Frame->Eax = Frame->Edx = 0;
    Frame->Eip += 2;
    return;
  }
  SerialWrite("\nFAULT ");
  SerialWriteHex(Frame->Vector);
  SerialWrite(" ");
  SerialWriteHex(Frame->ErrorCode);
  Line(" ", Frame->Eip);
  Exit(kExitFault);
}

static_assert(scenario::kMaxScenarioSize <= kScenarioLimit, "the region holds every scenario the tools send");

extern "C" [[noreturn]] void SecStartup(uint32_t Bist) {
  SEC_STATE *Sec = State();
  Sec->SkippedCount = 0;
  Sec->DeepestStack = kStackTop;
  InstallExceptionHandlers(Sec);

  SerialWrite("CACHECTL 1\n");
  CPUID_REGISTERS Cpuid;
  CpuCpuid(1, &Cpuid);
  Line("CPUID ", Cpuid.Eax);
  ReportAddressSizes();

  uint8_t *Scenario = reinterpret_cast<uint8_t *>(kScenarioBase);
  const int32_t Size = FwCfgReadFile("opt/cachectl/scenario", Scenario, kScenarioLimit);
  if (Size < 0) {
    SerialWrite("ERROR no scenario in fw_cfg\n");
    Exit(kExitBadScenario);
  }

  const scenario::SCENARIO_HOOKS Hooks = {nullptr, BeforeCall, AfterCall, CallDone};
  scenario::SCENARIO_SEC *Boot = &Sec->Boot;
  if (!scenario::ScenarioSecPrepare(Boot, Scenario, static_cast<uint32_t>(Size), Bist, &Hooks)) {
    SerialWrite("ERROR malformed scenario: ");
    SerialWrite(Boot->Run.ScenarioError);
    Line(" at byte ", Boot->Run.ScenarioErrorOffset);
    Exit(kExitBadScenario);
  }
  Boot->PlatformInformation.Ppi.PlatformInformation = PlatformInformation;
  const PEI_VOLUME Volume = OpenBootFirmwareVolume();
  const uint32_t VolumeBase = reinterpret_cast<uint32_t>(Volume.Base);
  const EFI_PEI_CORE_ENTRY_POINT PeiCore = FindPeiCore(Volume);
  if (PeiCore == nullptr) RefuseVolume("no PEI core in the boot firmware volume", VolumeBase);

  EFI_SEC_PEI_HAND_OFF HandOff;
  HandOff.DataSize = sizeof HandOff;
  HandOff.BootFirmwareVolumeBase = const_cast<UINT8 *>(Volume.Base);
  HandOff.BootFirmwareVolumeSize = Volume.Length;
  HandOff.TemporaryRamBase = reinterpret_cast<VOID *>(kSecStateBase);
  HandOff.TemporaryRamSize = kStackTop - kSecStateBase;
  HandOff.PeiTemporaryRamBase = reinterpret_cast<VOID *>(kPeiMemoryBase);
  HandOff.PeiTemporaryRamSize = kPeiMemorySize;
  HandOff.StackBase = reinterpret_cast<VOID *>(kStackBase);
  HandOff.StackSize = kStackTop - kStackBase;
  Paint(kStackBase, StackPointer() - 64);
  PeiCore(&HandOff, Boot->Ppis);
  const scenario::SCENARIO_RUN &Run = Boot->Run;
  if (!Run.CoreFinished) {
    SerialWrite("ERROR the PEI core did not start\n");
    Exit(kExitBadScenario);
  }
  NoteDeepestStack(Sec);
  const uint32_t StackUsed = kStackTop - Sec->DeepestStack;

  SerialWrite("BOOT ");
  SerialWriteHex(Run.EntryStatus);
  SerialWrite(" ");
  SerialWriteHex(Run.SecPpiStatus);
  SerialWrite(" ");
  SerialWriteHex(Run.BootModePpiStatus);
  Line(" ", Run.LocateStatus);
  ReportDispatch(Run);
  ReportSkippedAccesses(Sec);
  ReportRegisters(Sec);
  ReportSelfTestHob(Run);
  Line("STACK ", StackUsed);
  SerialWrite("END\n");
  Exit(kExitCompleted);
}

}  // namespace rom
