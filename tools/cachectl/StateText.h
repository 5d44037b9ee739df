// The text form of a register state, in the one convention of every cachectl report: ranges as
// [begin, end) with their size in the largest exact unit, registers by their architectural
// names, each fixed-range register with the type of each of its sub-ranges, and nothing said to
// be in effect that the enables switch off.
#ifndef CACHECTL_STATE_TEXT_H_
#define CACHECTL_STATE_TEXT_H_

#include <string>
#include <vector>

#include "MtrrMap.h"
#include "RegisterDump.h"

namespace cachectl {

// The registers and their effective memory map. Without CR0 (HasCr0 false) the report says so.
std::string FormatState(const mtrrmap::MtrrState &State, bool HasCr0 = true);

// The same, saying whether the pair count is known (then a state with every pair in use says so)
// and, if IA32_MTRR_DEF_TYPE is an assumption, why (e.g. "not in /proc/mtrr").
std::string FormatStateAs(const mtrrmap::MtrrState &State, bool HasCr0, bool PairCountKnown,
                          const std::string &DefTypeAssumed);

// A decoded dump: what it lacked or the decoder assumed, then its state.
std::string FormatDump(const RegisterDump &Dump);

// The compact map, one entry a line, each line starting with Indent.
std::string FormatCompactMap(const std::vector<mtrrmap::MapEntry> &Map, const std::string &Indent);

// "warning: the dump lacks ..." lines for a dump's missing registers and notes; empty if none.
std::string FormatDumpNotes(const RegisterDump &Dump);

}  // namespace cachectl

#endif  // CACHECTL_STATE_TEXT_H_
