#include "RunReport.h"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <set>

#include "ScenarioFile.h"
#include "Trace.h"

namespace cachectl {
namespace {

using nlohmann::json;

constexpr uint64_t kAddressBits = 0xFFFFFF000ull;

// The range a valid pair governs when its mask is contiguous; empty otherwise.
std::string PairRange(uint64_t Base, uint64_t Mask) {
  const uint64_t Size = ((~Mask) & (mtrrmap::kAddressLimit - 1) & kAddressBits) + 0x1000;
  if ((Size & (Size - 1)) != 0) return "mask not contiguous: governs several blocks";
  const uint64_t Begin = Base & kAddressBits;
  return fmt::format("[{:#011x}, {:#011x}) {}{}", Begin, Begin + Size, HumanSize(Size),
                     (Begin & (Size - 1)) != 0 ? ", base not a multiple of the size" : "");
}

std::string TypeName(uint64_t Type) {
  return mtrrmap::ShortName(static_cast<mtrrmap::MemoryType>(static_cast<int>(Type & 0xFF)));
}

std::string HobBytes(const std::vector<uint8_t> &Bytes) {
  std::string Text;
  for (uint8_t Byte : Bytes) Text += fmt::format("{}{:02x}", Text.empty() ? "" : " ", Byte);
  return Text;
}

std::string CallLabel(const romrunner::Operation &Op) {
  return Op.What == romrunner::Operation::Kind::Reset ? "ResetMemoryCacheTypes" : "SetMemoryCacheType";
}

std::vector<const romrunner::Operation *> Calls(const romrunner::Scenario &Scenario) {
  std::vector<const romrunner::Operation *> List;
  for (const romrunner::Operation &Op : Scenario.Operations) {
    if (Op.What != romrunner::Operation::Kind::WriteMsr) List.push_back(&Op);
  }
  return List;
}

}  // namespace

std::string StatusName(uint32_t Status) {
  static const std::map<uint32_t, const char *> Names = {
      {0x00000000, "EFI_SUCCESS"},           {0x80000001, "EFI_LOAD_ERROR"},
      {0x80000002, "EFI_INVALID_PARAMETER"}, {0x80000003, "EFI_UNSUPPORTED"},
      {0x80000005, "EFI_BUFFER_TOO_SMALL"},  {0x80000007, "EFI_DEVICE_ERROR"},
      {0x80000009, "EFI_OUT_OF_RESOURCES"},  {0x8000000E, "EFI_NOT_FOUND"},
      {0x8000000F, "EFI_ACCESS_DENIED"},
  };
  auto It = Names.find(Status);
  return It != Names.end() ? It->second : fmt::format("{:#010x}", Status);
}

std::string HumanSize(uint64_t Bytes) {
  static const std::pair<unsigned, const char *> Units[] = {{30, "GiB"}, {20, "MiB"}, {10, "KiB"}};
  for (const auto &[Shift, Unit] : Units) {
    if (Bytes != 0 && (Bytes & ((1ull << Shift) - 1)) == 0) return fmt::format("{} {}", Bytes >> Shift, Unit);
  }
  return fmt::format("{:#x} bytes", Bytes);
}

std::string RegisterName(uint32_t Msr) {
  static const std::map<uint32_t, const char *> Names = {
      {mtrrmap::kMtrrCapMsr, "IA32_MTRRCAP"},           {0x1A0, "IA32_MISC_ENABLE"},
      {mtrrmap::kSmrrPhysBaseMsr, "IA32_SMRR_PHYSBASE"}, {mtrrmap::kSmrrPhysMaskMsr, "IA32_SMRR_PHYSMASK"},
      {mtrrmap::kDefTypeMsr, "IA32_MTRR_DEF_TYPE"},
  };
  auto It = Names.find(Msr);
  if (It != Names.end()) return It->second;
  for (size_t Row = 0; Row < mtrrmap::kFixedMsrs.size(); ++Row) {
    if (mtrrmap::kFixedMsrs[Row] == Msr) return mtrrmap::FixedMsrName(Row);
  }
  if (Msr >= mtrrmap::kPhysBase0Msr && Msr < 0x300) {
    return fmt::format("IA32_MTRR_PHYS{}{}", (Msr & 1) ? "MASK" : "BASE", (Msr - mtrrmap::kPhysBase0Msr) / 2);
  }
  return fmt::format("MSR {:#x}", Msr);
}

std::string RangesText(const std::vector<mtrrmap::Interval> &Ranges) {
  std::string Text;
  for (const mtrrmap::Interval &Range : Ranges) {
    Text += fmt::format("{}{} {}", Text.empty() ? "" : ", ", mtrrmap::FormatRange(Range.Begin, Range.End),
                        mtrrmap::ShortName(Range.Type));
  }
  return Text;
}

std::string DescribeOperation(const romrunner::Operation &Op) {
  switch (Op.What) {
    case romrunner::Operation::Kind::Reset:
      return "reset";
    case romrunner::Operation::Kind::Set: {
      const bool Named = Op.CacheType == 0 || Op.CacheType == 1 || (Op.CacheType >= 4 && Op.CacheType <= 6);
      return fmt::format("set [{:#x}, +{}) {}", Op.Base, HumanSize(Op.Length),
                         Named ? TypeName(static_cast<uint64_t>(Op.CacheType)) : fmt::format("type {}", Op.CacheType));
    }
    case romrunner::Operation::Kind::WriteMsr:
      return fmt::format("write MSR {:#x} = {:#x}", Op.Msr, Op.Value);
  }
  return "?";
}

mtrrmap::MtrrState StateOf(const std::map<uint32_t, uint64_t> &Msrs, uint64_t Cr0) {
  return mtrrmap::ReadMtrrState(
      [&](uint32_t Msr) {
        auto It = Msrs.find(Msr);
        return It == Msrs.end() ? 0 : It->second;
      },
      Cr0);
}

mtrrmap::MtrrState StateOf(const romrunner::RunResult &Result) { return StateOf(Result.Msrs, Result.Cr0); }

std::string FormatState(const mtrrmap::MtrrState &State) {
  std::string Out;
  const uint64_t Def = State.DefType;
  Out += fmt::format("IA32_MTRR_DEF_TYPE {:#x}: MTRRs {}, fixed ranges {}, default {}\n", Def,
                     (Def & 0x800) ? "enabled" : "disabled", (Def & 0x400) ? "enabled" : "disabled", TypeName(Def));
  Out += fmt::format("CR0 {:#010x}: caching {}\n", State.Cr0, mtrrmap::CachingEnabled(State) ? "enabled" : "disabled");
  Out += "variable ranges:\n";
  bool AnyValid = false;
  for (size_t Pair = 0; Pair < State.PhysBase.size(); ++Pair) {
    if ((State.PhysMask[Pair] & 0x800) == 0) continue;
    AnyValid = true;
    Out += fmt::format("  {} base {:#011x} mask {:#011x}  {} {}\n", Pair, State.PhysBase[Pair], State.PhysMask[Pair],
                       TypeName(State.PhysBase[Pair]), PairRange(State.PhysBase[Pair], State.PhysMask[Pair]));
  }
  if (!AnyValid) Out += "  (none valid)\n";
  Out += "fixed ranges:\n";
  for (size_t Row = 0; Row < State.Fixed.size(); ++Row) {
    Out += fmt::format("  {:#x} {:#018x}\n", mtrrmap::kFixedMsrs[Row], State.Fixed[Row]);
  }
  Out += "effective memory map:\n";
  for (const mtrrmap::Interval &Range : mtrrmap::EffectiveMap(State)) {
    Out += fmt::format("  {:#011x}-{:#011x} {:>9}  {}\n", Range.Begin, Range.End - 1, HumanSize(Range.End - Range.Begin),
                       mtrrmap::ShortName(Range.Type));
  }
  return Out;
}

std::string Where(const RunReport &Report) {
  return fmt::format("{} ({}, {})", Report.Source, Report.OnQemu ? "the firmware image under QEMU" : "the simulated processor",
                     romrunner::CpuModelName(Report.Model));
}

std::string FormatWarnings(const std::vector<Warning> &Warnings) {
  if (Warnings.empty()) return "";
  std::string Out = "warnings:\n";
  for (const Warning &Item : Warnings) Out += fmt::format("  {}\n", Item.Message);
  return Out;
}

std::string FormatRun(const RunReport &Report) {
  const romrunner::Scenario &Scenario = Report.Scenario;
  const romrunner::RunResult &Result = Report.Result;
  std::string Out = fmt::format("{}: {}\n", Where(Report), romrunner::RunOutcomeName(Result.Outcome));
  if (!Result.Error.empty()) Out += fmt::format("error: {}\n", Result.Error);
  if (Result.Outcome != romrunner::RunOutcome::Completed) return Out + FormatWarnings(Report.Warnings);
  Out += fmt::format("CPUID signature {:#010x}, boot mode {:#x}\n", Result.CpuidSignature, Scenario.BootMode);
  Out += fmt::format("boot: entry {}, SEC platform information {}, master boot mode {}, locate {}\n",
                     StatusName(Result.EntryStatus), StatusName(Result.SecPpiStatus),
                     StatusName(Result.BootModePpiStatus), StatusName(Result.LocateStatus));
  Out += "calls:\n";
  const auto CallList = Calls(Scenario);
  for (size_t I = 0; I < CallList.size(); ++I) {
    const std::string Status = I < Result.Statuses.size() ? StatusName(Result.Statuses[I]) : "(not made)";
    Out += fmt::format("  {:>2} {:<22} {:<36} {}", I + 1, CallLabel(*CallList[I]), DescribeOperation(*CallList[I]), Status);
    if (I < Result.CallStackBytes.size()) Out += fmt::format("  (stack {} bytes)", Result.CallStackBytes[I]);
    Out += "\n";
  }
  if (CallList.empty()) Out += "  (none)\n";
  for (uint32_t Msr : Result.AbsentMsrs) Out += fmt::format("note: MSR {:#x} could not be read\n", Msr);
  for (uint32_t Msr : Result.UnmodelledMsrs) {
    Out += fmt::format("note: MSR {:#x} does not keep what is written to it here (not modelled)\n", Msr);
  }
  for (const romrunner::SkippedAccess &Access : Result.Skipped) {
    Out += fmt::format("note: the processor refused {} of MSR {:#x}; the image skipped it\n",
                       Access.Write ? "a write" : "a read", Access.Msr);
  }
  Out += FormatState(StateOf(Result));
  auto MiscEnable = Result.Msrs.find(0x1A0);
  if (MiscEnable != Result.Msrs.end()) {
    Out += fmt::format("IA32_MISC_ENABLE {:#x}: fast strings {}\n", MiscEnable->second,
                       (MiscEnable->second & 1) ? "on" : "off");
  }
  Out += Result.SelfTestHob ? fmt::format("self-test HOB data ({} bytes, the HOB list rounds to 8): {}\n",
                                          Result.SelfTestHob->size(),
                                          HobBytes(*Result.SelfTestHob))
                            : "self-test HOB: none\n";
  if (Result.StackBytes) Out += fmt::format("deepest stack use of the boot: {} bytes\n", *Result.StackBytes);
  if (Report.ShowTrace) Out += FormatTrace(Scenario, Result);
  return Out + FormatWarnings(Report.Warnings);
}

mtrrmap::MtrrState ParseRegisterDump(const json &Dump) {
  if (!Dump.is_object() || !Dump.contains("msrs") || !Dump["msrs"].is_object()) {
    throw InputError("a register dump is an object with \"msrs\": {\"0x2ff\": \"0xc06\", ...}");
  }
  // The registers a run reports, so that a run's JSON reads back.
  const std::set<uint32_t> Known(romrunner::ReportedMsrs().begin(), romrunner::ReportedMsrs().end());
  std::map<uint32_t, uint64_t> Values;
  for (const auto &Item : Dump["msrs"].items()) {
    const std::string Where = "msrs." + Item.key();
    uint64_t Msr = 0;
    try {
      Msr = ParseSize(Item.key());
    } catch (const InputError &Error) {
      throw InputError(fmt::format("{}: {}", Where, Error.what()));
    }
    if (Known.count(static_cast<uint32_t>(Msr)) == 0 || Msr > 0xFFFFFFFF) {
      throw InputError(fmt::format("{}: not an MTRR register", Where));
    }
    const json &Value = Item.value();
    if (!Value.is_string() && !Value.is_number_unsigned()) {
      throw InputError(fmt::format("{}: expected a number or a string", Where));
    }
    try {
      Values[static_cast<uint32_t>(Msr)] =
          Value.is_string() ? ParseSize(Value.get<std::string>()) : Value.get<uint64_t>();
    } catch (const InputError &Error) {
      throw InputError(fmt::format("{}: {}", Where, Error.what()));
    }
  }
  uint64_t Cr0 = 0;
  if (Dump.contains("cr0")) {
    const json &Value = Dump["cr0"];
    try {
      Cr0 = Value.is_string() ? ParseSize(Value.get<std::string>()) : Value.get<uint64_t>();
    } catch (const std::exception &) {
      throw InputError(fmt::format("cr0: not a number: {}", Value.dump()));
    }
  }
  return mtrrmap::ReadMtrrState(
      [&](uint32_t Msr) {
        auto It = Values.find(Msr);
        return It == Values.end() ? 0 : It->second;
      },
      Cr0);
}

mtrrmap::MtrrState LoadRegisterDump(const std::string &Path) {
  std::ifstream In(Path);
  if (!In) throw InputError(fmt::format("{}: cannot open", Path));
  json Dump;
  try {
    Dump = json::parse(In);
  } catch (const json::parse_error &Error) {
    throw InputError(fmt::format("{}: not valid JSON (byte {})", Path, Error.byte));
  }
  try {
    return ParseRegisterDump(Dump);
  } catch (const InputError &Error) {
    throw InputError(fmt::format("{}: {}", Path, Error.what()));
  }
}

}  // namespace cachectl
