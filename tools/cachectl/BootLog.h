// The MTRR tables of a Linux boot log (dmesg, journalctl -k, /var/log/kern.log, or pasted into a
// mail), as Linux prints them at boot:
//   MTRR default type: uncachable
//   MTRR fixed ranges enabled:
//     00000-9FFFF write-back
//   MTRR variable ranges enabled:
//     0 base 000000000000 mask FFFF80000000 write-back
//     1 disabled
//   TOM2: 0000000240000000 aka 9216M
// with whatever pasting and logging put around each line (see MessageOf).
#ifndef CACHECTL_BOOT_LOG_H_
#define CACHECTL_BOOT_LOG_H_

#include <optional>
#include <string>

#include "RegisterDump.h"

namespace cachectl {

// Whether a kernel message is a heading of Linux's MTRR tables ("MTRR default type: ...",
// "MTRR fixed ranges ...", "MTRR variable ranges ...").
bool IsBootLogTableLine(const std::string &Message);

// The state the tables give: IA32_MTRR_DEF_TYPE from the default type and the two enables, the
// fixed-range registers from the fixed ranges (when listed), every pair, and AMD's TOP_MEM2 from
// the TOM2 line (which Linux prints only when SYSCFG's MtrrTom2En is set). The other lines of the
// log are skipped; a note says where the tables were. Without AddressBits, the narrowest width
// that holds the pairs' registers (a mask's top bit is the processor's width less one).
RegisterDump ParseBootLog(const std::string &Text, std::optional<unsigned> AddressBits);

}  // namespace cachectl

#endif  // CACHECTL_BOOT_LOG_H_
