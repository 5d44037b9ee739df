// Register dumps as cachectl reads them: its own JSON (what 'run --json' writes), the output of
// rdmsr from msr-tools, and Linux's /proc/mtrr. Each parser takes the text and gives the state
// with what the dump lacked, or an InputError naming the place.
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

namespace cachectl {

struct RegisterDump {
  mtrrmap::MtrrState State;
  std::vector<uint32_t> Missing;   // registers the state needs that the dump lacks; they read as 0
  std::vector<std::string> Notes;  // what the decoder assumed in their place, if not 0
  bool HasCr0 = false;             // else CR0 reads as 0 (caching enabled)
};

enum class DumpFormat { Auto, Json, Rdmsr, ProcMtrr };

// "json", "rdmsr", "mtrr" (Linux's /proc/mtrr) to a format; nullopt for anything else.
std::optional<DumpFormat> DumpFormatNamed(const std::string &Name);

// A dump in Format; Auto takes JSON if the text starts with '{', /proc/mtrr if its first line
// starts with "reg", and rdmsr output otherwise. AddressBits (the processor's physical address
// width) defaults to the dump's own "phys_bits", else 36.
RegisterDump ParseDump(const std::string &Text, DumpFormat Format, std::optional<unsigned> AddressBits);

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

// Whether a dump may hold MSR Msr: an MTRR, IA32_MTRRCAP, the SMRR pair, or a register a run
// reports (IA32_MISC_ENABLE, 0x2E0); throws an InputError naming it otherwise.
void CheckDumpRegister(uint64_t Msr);

// The state from register values by MSR number: the pair count from IA32_MTRRCAP when given
// (else 8, or more if the dump has higher pairs), and the registers that are missing.
RegisterDump StateFromRegisters(const std::map<uint32_t, uint64_t> &Values, unsigned AddressBits);

// A physical address width given by a user or a dump; throws unless 32 to 52.
unsigned CheckAddressBits(uint64_t Bits);

// The architectural name of an MSR a dump holds, e.g. "IA32_MTRR_PHYSMASK3"; empty if unknown.
std::string MsrName(uint32_t Msr);

}  // namespace cachectl

#endif  // CACHECTL_REGISTER_DUMP_H_
