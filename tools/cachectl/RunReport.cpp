#include "RunReport.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "ScenarioFile.h"

namespace cachectl {
namespace {

using nlohmann::json;

constexpr uint64_t kAddressBits = 0xFFFFFF000ull;

std::string Hex(uint64_t Value) { return fmt::format("{:#x}", Value); }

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

mtrrmap::MtrrState StateOf(const romrunner::RunResult &Result) {
  return mtrrmap::ReadMtrrState(
      [&](uint32_t Msr) {
        auto It = Result.Msrs.find(Msr);
        return It == Result.Msrs.end() ? 0 : It->second;
      },
      Result.Cr0);
}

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

json StateToJson(const mtrrmap::MtrrState &State) {
  json Msrs = json::object();
  Msrs[Hex(mtrrmap::kDefTypeMsr)] = Hex(State.DefType);
  for (size_t Pair = 0; Pair < State.PhysBase.size(); ++Pair) {
    Msrs[Hex(mtrrmap::kPhysBase0Msr + 2 * Pair)] = Hex(State.PhysBase[Pair]);
    Msrs[Hex(mtrrmap::kPhysBase0Msr + 2 * Pair + 1)] = Hex(State.PhysMask[Pair]);
  }
  for (size_t Row = 0; Row < State.Fixed.size(); ++Row) Msrs[Hex(mtrrmap::kFixedMsrs[Row])] = Hex(State.Fixed[Row]);
  json Map = json::array();
  for (const mtrrmap::Interval &Range : mtrrmap::EffectiveMap(State)) {
    Map.push_back({{"begin", Hex(Range.Begin)}, {"end", Hex(Range.End)}, {"type", mtrrmap::ShortName(Range.Type)}});
  }
  return {{"msrs", Msrs}, {"cr0", Hex(State.Cr0)}, {"caching_enabled", mtrrmap::CachingEnabled(State)},
          {"effective_map", Map}};
}

std::string FormatRun(const romrunner::Scenario &Scenario, const romrunner::RunResult &Result, const std::string &Where) {
  std::string Out = fmt::format("{}: {}\n", Where, romrunner::RunOutcomeName(Result.Outcome));
  if (!Result.Error.empty()) Out += fmt::format("error: {}\n", Result.Error);
  if (Result.Outcome != romrunner::RunOutcome::Completed) return Out;
  Out += fmt::format("CPUID signature {:#010x}, boot mode {:#x}\n", Result.CpuidSignature, Scenario.BootMode);
  Out += fmt::format("boot: entry {}, SEC platform information {}, master boot mode {}, locate {}\n",
                     StatusName(Result.EntryStatus), StatusName(Result.SecPpiStatus),
                     StatusName(Result.BootModePpiStatus), StatusName(Result.LocateStatus));
  Out += "dispatched from the boot firmware volume:";
  for (const romrunner::DispatchedPeim &Peim : Result.Dispatched) {
    Out += fmt::format(" {} {}{}", romrunner::BootFileLabel(Peim.Name), StatusName(Peim.Status),
                       &Peim == &Result.Dispatched.back() ? "" : ",");
  }
  Out += Result.Dispatched.empty() ? " nothing\n" : "\n";
  for (const romrunner::SkippedFile &File : Result.SkippedFiles) {
    Out += fmt::format("note: file {} at volume offset {:#x} skipped: {}\n", romrunner::BootFileLabel(File.Name),
                       File.Offset, romrunner::FileProblemName(File.Problem));
  }
  for (const std::string &Name : Result.NotDispatched) {
    Out += fmt::format("note: PEIM {} not dispatched: its dependencies never held\n", romrunner::BootFileLabel(Name));
  }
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
  return Out;
}

json RunToJson(const romrunner::Scenario &Scenario, const romrunner::RunResult &Result, const std::string &Where) {
  json Out = {{"where", Where}, {"outcome", romrunner::RunOutcomeName(Result.Outcome)}};
  if (!Result.Error.empty()) Out["error"] = Result.Error;
  if (Result.Outcome != romrunner::RunOutcome::Completed) return Out;
  Out["cpuid_signature"] = Hex(Result.CpuidSignature);
  Out["boot"] = {{"entry", StatusName(Result.EntryStatus)},
                 {"sec_platform_information", StatusName(Result.SecPpiStatus)},
                 {"master_boot_mode", StatusName(Result.BootModePpiStatus)},
                 {"locate", StatusName(Result.LocateStatus)}};
  json Dispatch = json::array(), SkippedFiles = json::array();
  for (const romrunner::DispatchedPeim &Peim : Result.Dispatched) {
    Dispatch.push_back({{"file", Peim.Name}, {"name", romrunner::BootFileLabel(Peim.Name)}, {"status", StatusName(Peim.Status)}});
  }
  for (const romrunner::SkippedFile &File : Result.SkippedFiles) {
    SkippedFiles.push_back({{"file", File.Name}, {"offset", Hex(File.Offset)}, {"problem", romrunner::FileProblemName(File.Problem)}});
  }
  Out["dispatch"] = {{"dispatched", Dispatch}, {"skipped_files", SkippedFiles}, {"not_dispatched", Result.NotDispatched}};
  json CallsJson = json::array();
  const auto CallList = Calls(Scenario);
  for (size_t I = 0; I < CallList.size() && I < Result.Statuses.size(); ++I) {
    CallsJson.push_back({{"operation", DescribeOperation(*CallList[I])}, {"status", StatusName(Result.Statuses[I])}});
  }
  Out["calls"] = CallsJson;
  json State = StateToJson(StateOf(Result));
  for (uint32_t Msr : {0x1A0u, 0x2E0u}) {
    auto It = Result.Msrs.find(Msr);
    if (It != Result.Msrs.end()) State["msrs"][Hex(Msr)] = Hex(It->second);
  }
  Out.update(State);
  Out["self_test_hob"] = Result.SelfTestHob ? json(HobBytes(*Result.SelfTestHob)) : json(nullptr);
  if (Result.StackBytes) Out["stack_bytes"] = *Result.StackBytes;
  return Out;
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

}  // namespace cachectl
