#include "RunReport.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "ScenarioFile.h"
#include "StateText.h"

namespace cachectl {
namespace {

using nlohmann::json;

std::string Hex(uint64_t Value) { return fmt::format("{:#x}", Value); }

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

// The compact map: plain entries {"begin", "end", "type"}; a repeat adds "period" and its
// "pattern" (offsets within a period); "type": "mixed" where the map stopped listing.
json MapToJson(const std::vector<mtrrmap::MapEntry> &Map) {
  json Out = json::array();
  for (const mtrrmap::MapEntry &Entry : Map) {
    json Item = {{"begin", Hex(Entry.Begin)}, {"end", Hex(Entry.End)}};
    if (Entry.What == mtrrmap::MapEntry::Kind::Plain) Item["type"] = mtrrmap::ShortName(Entry.Type);
    if (Entry.What == mtrrmap::MapEntry::Kind::Mixed) Item["type"] = "mixed";
    if (Entry.What == mtrrmap::MapEntry::Kind::Repeat) {
      Item["period"] = Hex(Entry.Period);
      Item["pattern"] = MapToJson(Entry.Pattern);
    }
    Out.push_back(std::move(Item));
  }
  return Out;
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

std::string DescribeOperation(const romrunner::Operation &Op) {
  switch (Op.What) {
    case romrunner::Operation::Kind::Reset:
      return "reset";
    case romrunner::Operation::Kind::Set: {
      const bool Named = Op.CacheType == 0 || Op.CacheType == 1 || (Op.CacheType >= 4 && Op.CacheType <= 6);
      const std::string Type =
          Named ? TypeName(static_cast<uint64_t>(Op.CacheType)) : fmt::format("type {}", Op.CacheType);
      if (Op.Length > UINT64_MAX - Op.Base) {
        return fmt::format("set [{:#011x}, beyond 2^64) {} {}", Op.Base, mtrrmap::HumanSize(Op.Length), Type);
      }
      return fmt::format("set {} {}", mtrrmap::FormatRange(Op.Base, Op.Base + Op.Length), Type);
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

json StateToJson(const mtrrmap::MtrrState &State) {
  json Msrs = json::object();
  Msrs[Hex(mtrrmap::kDefTypeMsr)] = Hex(State.DefType);
  for (size_t Pair = 0; Pair < State.PhysBase.size(); ++Pair) {
    Msrs[Hex(mtrrmap::kPhysBase0Msr + 2 * Pair)] = Hex(State.PhysBase[Pair]);
    Msrs[Hex(mtrrmap::kPhysBase0Msr + 2 * Pair + 1)] = Hex(State.PhysMask[Pair]);
  }
  for (size_t Row = 0; Row < State.Fixed.size(); ++Row) Msrs[Hex(mtrrmap::kFixedMsrs[Row])] = Hex(State.Fixed[Row]);
  if (State.Cap) Msrs[Hex(mtrrmap::kMtrrCapMsr)] = Hex(*State.Cap);
  if (State.Smrr) {
    Msrs[Hex(mtrrmap::kSmrrPhysBaseMsr)] = Hex(State.Smrr->PhysBase);
    Msrs[Hex(mtrrmap::kSmrrPhysMaskMsr)] = Hex(State.Smrr->PhysMask);
  }
  return {{"msrs", Msrs},
          {"cr0", Hex(State.Cr0)},
          {"phys_bits", State.AddressBits},
          {"caching_enabled", mtrrmap::CachingEnabled(State)},
          {"effective_map", MapToJson(mtrrmap::CompactMap(State))}};
}

json DumpToJson(const RegisterDump &Dump) {
  json Out = StateToJson(Dump.State);
  Out["missing_registers"] = json::array();
  for (uint32_t Msr : Dump.Missing) Out["missing_registers"].push_back(Hex(Msr));
  Out["notes"] = Dump.Notes;
  if (!Dump.HasCr0) {
    Out.erase("cr0");
    Out.erase("caching_enabled");
  }
  return Out;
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
    Out += fmt::format("  {:>2} {:<22} {:<46} {}", I + 1, CallLabel(*CallList[I]), DescribeOperation(*CallList[I]), Status);
    if (I < Result.CallStackBytes.size()) Out += fmt::format("  (stack {} bytes)", Result.CallStackBytes[I]);
    Out += "\n";
  }
  if (CallList.empty()) Out += "  (none)\n";
  for (uint32_t Msr : Result.AbsentMsrs) {
    Out += fmt::format("note: MSR {:#x} is refused here (reading it raised #GP: not modelled)\n", Msr);
  }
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
  // Registers the engine lacks: QEMU keeps no write to them, KVM refuses them (#GP).
  json NotModelled = json::array();
  for (uint32_t Msr : Result.UnmodelledMsrs) NotModelled.push_back(Hex(Msr));
  for (uint32_t Msr : Result.AbsentMsrs) NotModelled.push_back(Hex(Msr));
  Out["msrs_not_modelled"] = NotModelled;
  json Refused = json::array();
  for (const romrunner::SkippedAccess &Access : Result.Skipped) {
    Refused.push_back({{"access", Access.Write ? "wrmsr" : "rdmsr"}, {"msr", Hex(Access.Msr)}});
  }
  Out["refused_accesses"] = Refused;
  Out["self_test_hob"] = Result.SelfTestHob ? json(HobBytes(*Result.SelfTestHob)) : json(nullptr);
  if (Result.StackBytes) Out["stack_bytes"] = *Result.StackBytes;
  return Out;
}

}  // namespace cachectl
