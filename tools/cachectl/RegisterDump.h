// Register dumps as cachectl reads them: its own JSON (what 'run --json' writes), the output of
// rdmsr from msr-tools, Linux's /proc/mtrr and the MTRR tables of a Linux boot log. Each parser
// takes the text and gives the state with what the dump lacked, or an InputError naming the place.
#ifndef CACHECTL_REGISTER_DUMP_H_
#define CACHECTL_REGISTER_DUMP_H_

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "InputText.h"
#include "MtrrMap.h"
#include "Warning.h"

namespace cachectl {

struct RegisterDump {
  mtrrmap::MtrrState State;
  std::vector<uint32_t> Missing;   // registers the state needs that the dump lacks; they read as 0
  std::vector<std::string> Notes;  // what the decoder assumed or skipped, and the width it chose
  std::vector<Warning> Warnings;   // what the dump cannot tell that the map depends on
  bool HasCr0 = false;             // else CR0 reads as 0 (caching enabled)
  bool PairCountKnown = false;     // from IA32_MTRRCAP, or a boot log that lists every pair
  std::string DefTypeAssumed;      // why IA32_MTRR_DEF_TYPE is an assumption, when it is
};

enum class DumpFormat { Auto, Json, Rdmsr, ProcMtrr, BootLog };

// "json", "rdmsr", "mtrr" (Linux's /proc/mtrr), "log" (a Linux boot log) to a format; nullopt for
// anything else.
std::optional<DumpFormat> DumpFormatNamed(const std::string &Name);

// A dump in Format; Auto takes JSON if the text starts with '{', a boot log if a line has Linux's
// "MTRR default type:" or "MTRR variable ranges", /proc/mtrr if a line starts with "regNN:", and
// rdmsr output otherwise. A UTF-8 byte-order mark at the start is skipped (editors add it; it
// cannot be part of any dump); a NUL byte, or text with no register at all, is refused.
// AddressBits (the processor's physical address width) defaults to the dump's own "phys_bits",
// else the narrowest its ranges need (see NarrowestAddressBits), said in a note.
RegisterDump ParseDump(const std::string &Text, DumpFormat Format, std::optional<unsigned> AddressBits);

// The narrowest physical address width, from the module's 36 bits up to 52, that holds Highest
// (an address or a register's address bits): what a dump that does not state its width needs.
unsigned NarrowestAddressBits(uint64_t Highest);

// The note that says a width was inferred.
std::string InferredWidthNote(unsigned AddressBits);

// {"msrs": {"0x2ff": "0xc06", ...}, "cr0": "0x11", "phys_bits": 36}, or a run's whole JSON.
RegisterDump ParseJsonDump(const nlohmann::json &Dump, std::optional<unsigned> AddressBits);

// rdmsr output, one value a line in hex (rdmsr's default, -X, -0 or -c), each register named
// either by a header line "# MSR" before its value(s) or on the same line as "MSR: VALUE". Lines
// that are empty or start with '#' and no number are comments. Several values after one header
// (rdmsr -a) must agree.
RegisterDump ParseRdmsrDump(const std::string &Text, std::optional<unsigned> AddressBits);

// The state a register dump describes, checking its registers; for compatibility with callers
// that only want the state.
mtrrmap::MtrrState ParseRegisterDump(const nlohmann::json &Dump);

// Whether a dump may hold MSR Msr: an MTRR, IA32_MTRRCAP, the SMRR pair, AMD's SYSCFG and
// TOP_MEM2, or a register a run reports (IA32_MISC_ENABLE, 0x2E0); throws an InputError naming it
// otherwise.
void CheckDumpRegister(uint64_t Msr);

// The state from register values by MSR number: the pair count from IA32_MTRRCAP when given
// (else 8, or more if the dump has higher pairs), and the registers that are missing (the fixed
// ranges only where IA32_MTRR_DEF_TYPE puts them in effect). Without AddressBits, the narrowest
// width the pairs need, said in a note.
RegisterDump StateFromRegisters(const std::map<uint32_t, uint64_t> &Values, std::optional<unsigned> AddressBits);

// A physical address width given by a user or a dump; throws unless 32 to 52.
unsigned CheckAddressBits(uint64_t Bits);

// The architectural name of an MSR a dump holds, e.g. "IA32_MTRR_PHYSMASK3"; empty if unknown.
std::string MsrName(uint32_t Msr);

}  // namespace cachectl

#endif  // CACHECTL_REGISTER_DUMP_H_
