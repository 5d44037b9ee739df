/*
 * Builds the JSON reports for run and decode, plus the pieces that diff reuses. ReportHeader
 * stamps every report with schema, version and kind. StateToJson renders an MTRR state twice: as
 * raw MSR values keyed by hexadecimal number, and as decoded default type, variable pairs, fixed
 * rows and the compact effective map. RunToJson adds a run's outcome, boot statuses, dispatch,
 * operations and register notes on top of that state, and DumpToJson does the same for a decoded
 * dump. JsonText serialises any of them.
 */
#include "JsonReport.h"

#include <fmt/format.h>

#include "Trace.h"
#include "Utf8Text.h"

namespace cachectl {
namespace {

using nlohmann::json;

// Lower-case hexadecimal with 0x, e.g. 255 gives "0xff"; used as the keys of the "msrs" object.
std::string Hex(uint64_t Value) { return fmt::format("{:#x}", Value); }

json Status(uint32_t Value) { return {{"status", Value}, {"name", StatusName(Value)}}; }

// A type field as a number and a name; the name is "undefined" for encodings the MTRRs do not have.
json TypeFields(int64_t Type) {
  // The number is always kept, so a value outside the MTRR encodings can still be seen as written.
  return {{"type", Type},
          {"type_name", IsMemoryType(Type) ? mtrrmap::ShortName(static_cast<mtrrmap::MemoryType>(Type)) : "undefined"}};
}

json IntervalToJson(const mtrrmap::Interval &Range) {
  json Out = {{"begin", Range.Begin}, {"end", Range.End}};
  Out.update(TypeFields(static_cast<int64_t>(Range.Type)));  // -1: undefined
  return Out;
}

// One entry of the compact map; a repeat carries its period and the pattern each period holds.
json MapEntryToJson(const mtrrmap::MapEntry &Entry) {
  // A Mixed entry carries only begin, end and kind. A repeat's pattern recurses, so the JSON nests
  // as deeply as the map does.
  json Out = {{"begin", Entry.Begin}, {"end", Entry.End}};
  switch (Entry.What) {
    case mtrrmap::MapEntry::Kind::Plain:
      Out["kind"] = "plain";
      Out.update(TypeFields(static_cast<int64_t>(Entry.Type)));  // -1: undefined
      break;
    case mtrrmap::MapEntry::Kind::Repeat: {
      Out["kind"] = "repeat";
      Out["period"] = Entry.Period;
      json Pattern = json::array();
      for (const mtrrmap::MapEntry &Inner : Entry.Pattern) Pattern.push_back(MapEntryToJson(Inner));
      Out["pattern"] = Pattern;
      break;
    }
    case mtrrmap::MapEntry::Kind::Mixed:
      Out["kind"] = "mixed";
      break;
  }
  return Out;
}

json VariableRangesToJson(const mtrrmap::MtrrState &State) {
  json Pairs = json::array();
  // PhysMask is read at every index of PhysBase, so it must have at least as many entries.
  for (size_t Pair = 0; Pair < State.PhysBase.size(); ++Pair) {
    json Entry = {{"pair", Pair}, {"base", State.PhysBase[Pair]}, {"mask", State.PhysMask[Pair]},
                  {"valid", mtrrmap::PairValid(State, Pair)}};
    // A pair's type is the low byte of its base register.
    Entry.update(TypeFields(static_cast<int64_t>(State.PhysBase[Pair] & 0xFF)));
    Pairs.push_back(Entry);
  }
  return Pairs;
}

json OperationToJson(const romrunner::Operation &Op) {
  switch (Op.What) {
    case romrunner::Operation::Kind::Reset:
      return {{"kind", "reset"}};
    case romrunner::Operation::Kind::Set: {
      json Out = {{"kind", "set"}, {"base", Op.Base}, {"length", Op.Length}};
      Out.update(TypeFields(Op.CacheType));
      return Out;
    }
    case romrunner::Operation::Kind::WriteMsr:
      return {{"kind", "write_msr"}, {"msr", Op.Msr}, {"value", Op.Value}};
  }
  // Reached only for a Kind outside the enum, and yields JSON null.
  return {};
}

json OperationsToJson(const RunReport &Report) {
  const romrunner::RunResult &Result = Report.Result;
  json Operations = json::array();
  // Counts only the operations that make a call (not WriteMsr), so Call lines up with Statuses,
  // CallStackBytes and CallRecords.
  size_t Call = 0;
  for (const romrunner::Operation &Op : Report.Scenario.Operations) {
    json Entry = OperationToJson(Op);
    Entry["text"] = DescribeOperation(Op);
    if (Op.What != romrunner::Operation::Kind::WriteMsr) {
      // Shown counting from one.
      Entry["call"] = Call + 1;
      const bool Made = Call < Result.Statuses.size();
      // If the run stopped before this call, there is no status, and status and status_name are
      // null.
      Entry["status"] = Made ? json(Result.Statuses[Call]) : json(nullptr);
      Entry["status_name"] = Made ? json(StatusName(Result.Statuses[Call])) : json(nullptr);
      Entry["stack_bytes"] = Call < Result.CallStackBytes.size() ? json(Result.CallStackBytes[Call]) : json(nullptr);
      // A trace is added only when the report asks for it and a record exists for this call.
      if (Report.ShowTrace && Call < Result.CallRecords.size()) Entry["trace"] = TraceToJson(Result.CallRecords[Call].Trace);
      ++Call;
    }
    Operations.push_back(Entry);
  }
  return Operations;
}

// What the PEI core did with the boot firmware volume's files.
json DispatchToJson(const romrunner::RunResult &Result) {
  json Dispatched = json::array(), Skipped = json::array();
  for (const romrunner::DispatchedPeim &Peim : Result.Dispatched) {
    Dispatched.push_back({{"file", Peim.Name}, {"name", romrunner::BootFileLabel(Peim.Name)}, {"status", Peim.Status},
                          {"status_name", StatusName(Peim.Status)}});
  }
  for (const romrunner::SkippedFile &File : Result.SkippedFiles) {
    Skipped.push_back({{"file", File.Name}, {"offset", File.Offset}, {"problem", File.Problem},
                       {"problem_name", romrunner::FileProblemName(File.Problem)}});
  }
  return {{"dispatched", Dispatched}, {"skipped_files", Skipped}, {"not_dispatched", Result.NotDispatched}};
}

json RegisterNotesToJson(const romrunner::RunResult &Result) {
  json Skipped = json::array();
  for (const romrunner::SkippedAccess &Access : Result.Skipped) {
    Skipped.push_back({{"access", Access.Write ? "write" : "read"}, {"msr", Access.Msr}});
  }
  return {{"absent_msrs", Result.AbsentMsrs}, {"unmodelled_msrs", Result.UnmodelledMsrs}, {"skipped_accesses", Skipped}};
}

// What the module reads of the processor, and what it makes of it.
json ProcessorToJson(const romrunner::RunResult &Result) {
  return {{"max_extended_leaf", Result.MaxExtendedLeaf},
          {"address_sizes", Result.AddressSizes ? json(*Result.AddressSizes) : json(nullptr)},
          {"phys_bits", romrunner::PhysBitsOf(Result)},
          {"variable_pairs", romrunner::VariablePairsOf(Result)}};
}

}  // namespace

json ReportHeader(const char *Kind) {
  // Every report starts with these three keys, which RunToJson and DumpToJson then extend with
  // update().
  return {{"schema", "cachectl-report"}, {"version", kJsonReportVersion}, {"kind", Kind}};
}

json TypeToJson(mtrrmap::MemoryType Type) { return TypeFields(static_cast<int64_t>(Type)); }

json StateToJson(const mtrrmap::MtrrState &State) {
  json Msrs = json::object();
  // nlohmann::json keeps object keys in string order, so the MSRs come out sorted by their hex
  // text, not by their numeric value.
  Msrs[Hex(mtrrmap::kDefTypeMsr)] = State.DefType;
  for (size_t Pair = 0; Pair < State.PhysBase.size(); ++Pair) {
    Msrs[Hex(mtrrmap::kPhysBase0Msr + 2 * Pair)] = State.PhysBase[Pair];
    Msrs[Hex(mtrrmap::kPhysBase0Msr + 2 * Pair + 1)] = State.PhysMask[Pair];
  }
  json Fixed = json::array();
  for (size_t Row = 0; Row < State.Fixed.size(); ++Row) {
    Msrs[Hex(mtrrmap::kFixedMsrs[Row])] = State.Fixed[Row];
    Fixed.push_back({{"msr", mtrrmap::kFixedMsrs[Row]}, {"name", mtrrmap::FixedMsrName(Row)}, {"value", State.Fixed[Row]}});
  }
  json DefType = {{"value", State.DefType}, {"enabled", (State.DefType & mtrrmap::kDefTypeEnable) != 0},
                  {"fixed_enabled", (State.DefType & mtrrmap::kDefTypeFixedEnable) != 0}};
  // The default type is the low byte of the default-type register; the enable bits are shown
  // separately above.
  DefType.update(TypeFields(static_cast<int64_t>(State.DefType & 0xFF)));
  if (State.Cap) Msrs[Hex(mtrrmap::kMtrrCapMsr)] = *State.Cap;
  if (State.Smrr) {
    Msrs[Hex(mtrrmap::kSmrrPhysBaseMsr)] = State.Smrr->PhysBase;
    Msrs[Hex(mtrrmap::kSmrrPhysMaskMsr)] = State.Smrr->PhysMask;
  }
  if (State.Syscfg) Msrs[Hex(mtrrmap::kAmdSyscfgMsr)] = *State.Syscfg;
  if (State.Tom2) Msrs[Hex(mtrrmap::kAmdTom2Msr)] = *State.Tom2;
  json Map = json::array();
  for (const mtrrmap::MapEntry &Entry : mtrrmap::CompactMap(State)) Map.push_back(MapEntryToJson(Entry));
  // The top-level keys here are merged straight into the run and decode reports, so changing one
  // changes both.
  return {{"msrs", Msrs},
          {"phys_bits", State.AddressBits},
          {"mtrrcap", State.Cap ? json(*State.Cap) : json(nullptr)},
          {"smrr", State.Smrr ? json{{"base", State.Smrr->PhysBase}, {"mask", State.Smrr->PhysMask}} : json(nullptr)},
          {"cr0", State.Cr0},
          {"caching_enabled", mtrrmap::CachingEnabled(State)},
          {"def_type", DefType},
          {"variable_ranges", VariableRangesToJson(State)},
          {"fixed_ranges", Fixed},
          {"effective_map", Map}};
}

json WarningsToJson(const std::vector<Warning> &Warnings) {
  json Out = json::array();
  for (const Warning &Item : Warnings) {
    json Ranges = json::array();
    for (const mtrrmap::Interval &Range : Item.Ranges) Ranges.push_back(IntervalToJson(Range));
    Out.push_back({{"kind", Item.Kind},
                   {"call", Item.Call ? json(*Item.Call) : json(nullptr)},
                   {"message", Item.Message},
                   {"ranges", Ranges},
                   {"msrs", Item.Msrs}});
  }
  return Out;
}

namespace {

// Why the run did not complete: the boot's error, or why the module never ran in a boot that
// completed; null when it did complete.
json RunError(const romrunner::RunResult &Result) {
  const std::string Why =
      Result.Outcome == romrunner::RunOutcome::Completed ? WhyTheModuleDidNotRun(Result) : Result.Error;
  return Why.empty() ? json(nullptr) : json(ValidUtf8(Why));
}

}  // namespace

json RunToJson(const RunReport &Report) {
  const romrunner::RunResult &Result = Report.Result;
  json Out = ReportHeader("run");
  Out.update({{"source", ValidUtf8(Report.Source)},
              {"target", Report.Engine},
              {"cpu", Report.Engine == "kvm" ? "host" : romrunner::CpuModelName(Report.Model)},
              {"emulator", Report.Engine == "simulator" ? json(nullptr) : json(romrunner::QemuEmulator(Report.Model))},
              {"outcome", romrunner::RunOutcomeName(Result.Outcome)},
              {"error", RunError(Result)},
              {"boot_mode", Report.Scenario.BootMode},
              {"warnings", WarningsToJson(Report.Warnings)}});
  // A run that did not complete reports only the header, the outcome, the error and the warnings.
  if (Result.Outcome != romrunner::RunOutcome::Completed) return Out;
  Out["cpuid_signature"] = Result.CpuidSignature;
  Out["processor"] = ProcessorToJson(Result);
  Out["boot"] = {{"entry", Status(Result.EntryStatus)},
                 {"sec_platform_information", Status(Result.SecPpiStatus)},
                 {"master_boot_mode", Status(Result.BootModePpiStatus)},
                 {"locate", Status(Result.LocateStatus)}};
  Out["dispatch"] = DispatchToJson(Result);
  Out["operations"] = OperationsToJson(Report);
  Out["register_notes"] = RegisterNotesToJson(Result);
  json State = StateToJson(StateOf(Result));
  // Adds these two MSRs to the raw "msrs" object when the run read them. They are inserted into
  // State before the merge, because the update below replaces "msrs" as a whole.
  for (uint32_t Msr : {0x1A0u, 0x2E0u}) {
    auto It = Result.Msrs.find(Msr);
    if (It != Result.Msrs.end()) State["msrs"][Hex(Msr)] = It->second;
  }
  // update() copies State's top-level keys into Out and replaces any key of the same name.
  Out.update(State);
  auto MiscEnable = Result.Msrs.find(0x1A0);
  Out["misc_enable"] = MiscEnable == Result.Msrs.end()
                           ? json(nullptr)
                           : json{{"value", MiscEnable->second}, {"fast_strings", (MiscEnable->second & 1) != 0}};
  Out["self_test_hob"] = Result.SelfTestHob ? json(*Result.SelfTestHob) : json(nullptr);
  Out["stack_bytes"] = Result.StackBytes ? json(*Result.StackBytes) : json(nullptr);
  return Out;
}

std::string JsonText(const json &Report) {
  // Indents by two, keeps non-ASCII text as is, and replaces invalid UTF-8 with U+FFFD instead of
  // throwing.
  return Report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

json DumpToJson(const RegisterDump &Dump, const std::string &Source, const std::vector<Warning> &Warnings) {
  json Out = ReportHeader("decode");
  Out["source"] = ValidUtf8(Source);
  Out.update(StateToJson(Dump.State));
  // Overrides the cr0 value from StateToJson with null when the dump gave none.
  if (!Dump.HasCr0) Out["cr0"] = nullptr;
  Out["missing_registers"] = Dump.Missing;
  Out["notes"] = Dump.Notes;
  Out["warnings"] = WarningsToJson(Warnings);
  return Out;
}

}  // namespace cachectl
