/*
 * Splits a call's list of simulated processor events into blocks, each either ordinary events or
 * one change-protocol bracket, and renders them as indented text or JSON. GroupTrace is the only
 * splitter: FormatTrace (through AppendBlocks) and TraceToJson both walk its blocks, so text and
 * JSON bracket the same events. A bracket is found from a write that clears the enable bit of
 * IA32_MTRR_DEF_TYPE. It reaches back to the read of that register and forward to the CR0 write
 * that clears CD.
 */
#include "Trace.h"

#include <fmt/format.h>

#include "RunReport.h"

namespace cachectl {
namespace {

using nlohmann::json;
using sim::CpuEvent;
using sim::CpuOp;

// CR0 bit 30 is CD, cache disable.
constexpr uint64_t kCr0CacheDisable = 1ull << 30;

bool TurnsMtrrsOff(const CpuEvent &Event) {
  // Only a write that clears the enable bit opens a bracket; a write that sets it is an ordinary
  // event.
  return Event.Op == CpuOp::WriteMsr && Event.Index == mtrrmap::kDefTypeMsr && (Event.Value & mtrrmap::kDefTypeEnable) == 0;
}

bool TurnsCachingOn(const CpuEvent &Event) {
  // Any CR0 write with CD clear closes a bracket, whatever its other bits.
  return Event.Op == CpuOp::WriteCr0 && (Event.Value & kCr0CacheDisable) == 0;
}

const char *OpName(CpuOp Op) {
  switch (Op) {
    case CpuOp::ReadMsr: return "rdmsr";
    case CpuOp::WriteMsr: return "wrmsr";
    case CpuOp::Cpuid: return "cpuid";
    case CpuOp::ReadCr0: return "read_cr0";
    case CpuOp::WriteCr0: return "write_cr0";
    case CpuOp::Wbinvd: return "wbinvd";
  }
  return "?";
}

json EventToJson(const CpuEvent &Event) {
  json Out = {{"op", OpName(Event.Op)}};
  if (Event.Op == CpuOp::ReadMsr || Event.Op == CpuOp::WriteMsr) Out["msr"] = Event.Index;
  if (Event.Op == CpuOp::Cpuid) Out["leaf"] = Event.Index;
  // The register or leaf number is given only for the ops that have one, and every op but wbinvd
  // carries a value.
  if (Event.Op != CpuOp::Wbinvd) Out["value"] = Event.Value;
  return Out;
}

void AppendBlocks(std::string &Out, const std::vector<sim::CpuEvent> &Trace) {
  for (const TraceBlock &Block : GroupTrace(Trace)) {
    const char *Indent = "    ";
    if (Block.Bracket) {
      Out += Block.Closed ? "    change bracket {\n" : "    change bracket (left open) {\n";
      Indent = "      ";
    }
    for (const CpuEvent &Event : Block.Events) Out += fmt::format("{}{}\n", Indent, sim::ToString(Event));
    if (Block.Bracket) Out += "    }\n";
  }
  if (Trace.empty()) Out += "    (no register access)\n";
}

}  // namespace

// For example, [rdmsr DEF_TYPE, wrmsr DEF_TYPE off, wrmsr, write_cr0 CD clear, cpuid] gives a
// closed bracket of the first four events, then a plain block holding cpuid.
std::vector<TraceBlock> GroupTrace(const std::vector<CpuEvent> &Trace) {
  std::vector<TraceBlock> Blocks;
  auto Plain = [&](size_t From, size_t To) {
    if (From < To) Blocks.push_back({false, true, {Trace.begin() + From, Trace.begin() + To}});
  };
  size_t Done = 0;
  for (size_t I = 0; I < Trace.size(); ++I) {
    if (!TurnsMtrrsOff(Trace[I])) continue;
    // The bracket opens with the read of the default type that the MTRRs-off write is made from.
    size_t Start = I;
    while (Start > Done && !(Trace[Start].Op == CpuOp::ReadMsr && Trace[Start].Index == mtrrmap::kDefTypeMsr)) --Start;
    // The backward search stops at Done, so a bracket never reaches into the previous one. If no
    // read is found, the bracket starts at the MTRRs-off write itself.
    if (!(Trace[Start].Op == CpuOp::ReadMsr && Trace[Start].Index == mtrrmap::kDefTypeMsr)) Start = I;
    size_t End = I + 1;
    while (End < Trace.size() && !TurnsCachingOn(Trace[End])) ++End;
    // With no closing CR0 write, the bracket runs to the end of the trace and is marked open.
    const bool Closed = End < Trace.size();
    if (Closed) ++End;
    Plain(Done, Start);
    Blocks.push_back({true, Closed, {Trace.begin() + Start, Trace.begin() + End}});
    Done = End;
    // Resume scanning right after the bracket.
    I = End - 1;
  }
  Plain(Done, Trace.size());
  return Blocks;
}

std::string FormatTrace(const romrunner::Scenario &Scenario, const romrunner::RunResult &Result) {
  std::string Out = "trace (simulated processor):\n";
  size_t Call = 0;
  for (const romrunner::Operation &Op : Scenario.Operations) {
    // Platform MSR writes are printed without a call number; each other operation takes the next
    // call record, and listing stops when the records run out.
    if (Call >= Result.CallRecords.size()) break;
    if (Op.What == romrunner::Operation::Kind::WriteMsr) {
      Out += fmt::format("  platform: {}\n", sim::ToString(sim::Wrmsr(Op.Msr, Op.Value)));
      continue;
    }
    Out += fmt::format("  call {} ({}):\n", Call + 1, DescribeOperation(Op));
    AppendBlocks(Out, Result.CallRecords[Call].Trace);
    ++Call;
  }
  return Out;
}

json TraceToJson(const std::vector<CpuEvent> &Trace) {
  json Out = json::array();
  for (const TraceBlock &Block : GroupTrace(Trace)) {
    json Events = json::array();
    for (const CpuEvent &Event : Block.Events) Events.push_back(EventToJson(Event));
    if (Block.Bracket) {
      Out.push_back({{"bracket", Events}, {"closed", Block.Closed}});
    } else {
      // Events outside brackets are flattened into the top-level array.
      for (json &Event : Events) Out.push_back(std::move(Event));
    }
  }
  return Out;
}

}  // namespace cachectl
