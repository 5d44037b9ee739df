// Linux's /proc/mtrr format, both ways: cachectl prints the variable ranges as Linux does, so
// that a run or a dump compares line by line with a running system, and reads that text back.
//   reg00: base=0x000000000 (    0MB), size= 2048MB, count=1: write-back
#ifndef CACHECTL_PROC_MTRR_H_
#define CACHECTL_PROC_MTRR_H_

#include <string>

#include "MtrrMap.h"
#include "RegisterDump.h"

namespace cachectl {

// One line per valid variable pair, in the kernel's format (count=1, as for ranges firmware set).
// Like the kernel, the size is the lowest bit the mask holds, which is the range's size when
// the mask has no holes.
std::string FormatProcMtrr(const mtrrmap::MtrrState &State);

// /proc/mtrr text as a state: the pairs it lists (unlisted pairs are invalid), IA32_MTRR_DEF_TYPE
// taken as MTRRs on, fixed ranges off, default UC, since the text shows neither (said in Notes).
RegisterDump ParseProcMtrr(const std::string &Text, unsigned AddressBits);

}  // namespace cachectl

#endif  // CACHECTL_PROC_MTRR_H_
