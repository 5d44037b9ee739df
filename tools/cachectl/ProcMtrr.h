// Linux's /proc/mtrr format, both ways: cachectl prints the variable ranges as Linux does, so
// that a run or a dump compares line by line with a running system, and reads that text back,
// in today's layout and in the one before (type before count, base in 8 digits):
//   reg00: base=0x000000000 (    0MB), size= 2048MB, count=1: write-back
//   reg00: base=0x00000000 (   0MB), size=2048MB: write-back, count=1
#ifndef CACHECTL_PROC_MTRR_H_
#define CACHECTL_PROC_MTRR_H_

#include <optional>
#include <string>

#include "MtrrMap.h"
#include "RegisterDump.h"

namespace cachectl {

// A memory type by the kernel's name ("uncachable", "write-combining", "write-through",
// "write-protect", "write-back"); an InputError for any other.
int KernelTypeNamed(const std::string &Name);

// One line per valid variable pair, in the kernel's format (count=1, as for ranges firmware set).
// Like the kernel, the size is the lowest bit the mask holds, which is the range's size when
// the mask has no holes.
std::string FormatProcMtrr(const mtrrmap::MtrrState &State);

// /proc/mtrr text as a state: the pairs it lists (unlisted pairs are invalid), from the lines
// that start "regNN:" once pasting's prefixes are gone (other lines are skipped and named in a
// note). The text shows neither the default type nor the fixed ranges: IA32_MTRR_DEF_TYPE is taken
// as MTRRs on, fixed ranges off, and default WB when no listed range is WB (firmware that sets
// default WB lists only the exceptions), else UC; a warning names the assumption and the memory
// it decides. Without AddressBits, the narrowest width that holds the ranges.
RegisterDump ParseProcMtrr(const std::string &Text, std::optional<unsigned> AddressBits);

}  // namespace cachectl

#endif  // CACHECTL_PROC_MTRR_H_
