/*
 * Turns dump text in one of four formats into a RegisterDump. ParseDump refuses text containing a
 * NUL byte, strips a UTF-8 byte-order mark and rejects blank input. It then picks a reader, either
 * the one named or the one Detect guesses. The JSON reader and the rdmsr reader both build a map
 * from MSR to value and hand it to StateFromRegisters. That function infers the address width when
 * none is given, fills the state and records each needed register that the dump lacks.
 */
#include "RegisterDump.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "BootLog.h"
#include "ProcMtrr.h"

namespace cachectl {
namespace {

using nlohmann::json;

constexpr uint32_t kMiscEnableMsr = 0x1A0;
constexpr uint32_t kMsr2E0 = 0x2E0;

// Covers every base and mask MSR up to kMaxPairs pairs, whatever the processor's own pair count
// is.
bool IsPairMsr(uint64_t Msr) {
  return Msr >= mtrrmap::kPhysBase0Msr && Msr < mtrrmap::kPhysBase0Msr + 2 * mtrrmap::kMaxPairs;
}

// Gives kFixedMsrs.size() for an MSR that is not a fixed-range register, and callers test for
// that.
size_t FixedIndex(uint32_t Msr) {
  return static_cast<size_t>(std::find(mtrrmap::kFixedMsrs.begin(), mtrrmap::kFixedMsrs.end(), Msr) -
                             mtrrmap::kFixedMsrs.begin());
}

uint64_t NumberOrString(const json &Value, const std::string &Where) {
  // Only unsigned JSON numbers are taken directly; negative numbers and floats fall through to the
  // type error below.
  if (Value.is_number_unsigned()) return Value.get<uint64_t>();
  if (!Value.is_string()) throw InputError(fmt::format("{}: expected a number or a string, got {}", Where, Brief(Value)));
  try {
    return ParseSize(Value.get<std::string>());
  } catch (const InputError &Error) {
    throw InputError(fmt::format("{}: {}", Where, Error.what()));
  }
}

// Pair count: what IA32_MTRRCAP says, else 8 or as many as the dump names.
size_t PairCount(const std::map<uint32_t, uint64_t> &Values) {
  auto Cap = Values.find(mtrrmap::kMtrrCapMsr);
  size_t Highest = 0;
  // Highest is one more than the highest pair index named: a mask at kPhysBase0Msr + 17 is pair 8,
  // so Highest becomes 9.
  for (const auto &[Msr, Value] : Values) {
    if (IsPairMsr(Msr)) Highest = std::max<size_t>(Highest, (Msr - mtrrmap::kPhysBase0Msr) / 2 + 1);
  }
  // With no IA32_MTRRCAP, the count is at least 8 and grows to cover every pair the dump names.
  if (Cap == Values.end()) return std::max<size_t>(8, Highest);
  const size_t Count = Cap->second & mtrrmap::kCapPairCount;
  if (Count > mtrrmap::kMaxPairs) {
    throw InputError(fmt::format("IA32_MTRRCAP {:#x} gives {} pairs; the pairs' MSRs would run into the fixed-range "
                                 "registers at 0x250 (at most {})",
                                 Cap->second, Count, mtrrmap::kMaxPairs));
  }
  // Example: IA32_MTRRCAP giving 8 pairs while the dump names pair 8 is refused, and the message
  // cites pair 8's base MSR.
  if (Highest > Count) {
    throw InputError(fmt::format("MSR {:#x}: IA32_MTRRCAP {:#x} gives only {} pairs ({:#x}-{:#x})",
                                 mtrrmap::kPhysBase0Msr + 2 * (Highest - 1), Cap->second, Count, mtrrmap::kPhysBase0Msr,
                                 mtrrmap::kPhysBase0Msr + 2 * Count - 1));
  }
  return Count;
}

bool StartsWith(const std::string &Text, const char *Prefix) { return Text.rfind(Prefix, 0) == 0; }

// "regNN:" at the start of a message.
bool IsProcMtrrLine(const std::string &Message) {
  // At starts past "reg" even in a shorter message; the StartsWith test then rejects it. At > 3
  // requires at least one digit before the colon.
  size_t At = 3;
  while (At < Message.size() && std::isdigit(static_cast<unsigned char>(Message[At]))) ++At;
  return StartsWith(Message, "reg") && At > 3 && At < Message.size() && Message[At] == ':';
}

DumpFormat Detect(const std::string &Text) {
  const size_t First = Text.find_first_not_of(" \t\r\n");
  // A first non-blank "{" decides JSON without reading further.
  if (First != std::string::npos && Text[First] == '{') return DumpFormat::Json;
  bool ProcLines = false;
  for (const std::string &Line : SplitLines(Text)) {
    const std::string Message = MessageOf(Line);
    // A boot-log table line wins at once, even after /proc/mtrr-looking lines. Text with neither
    // kind of line is read as rdmsr output.
    if (IsBootLogTableLine(Message)) return DumpFormat::BootLog;
    ProcLines = ProcLines || IsProcMtrrLine(Message);
  }
  return ProcLines ? DumpFormat::ProcMtrr : DumpFormat::Rdmsr;
}

// Text that no reader could take one way only: a NUL byte (binary data, or a file cut short,
// whose bytes after it some tools would drop).
void RefuseAmbiguousText(const std::string &Text) {
  const size_t Nul = Text.find('\0');
  if (Nul == std::string::npos) return;
  const size_t LineStart = Text.rfind('\n', Nul);
  const size_t Line = static_cast<size_t>(std::count(Text.begin(), Text.begin() + static_cast<std::ptrdiff_t>(Nul), '\n')) + 1;
  throw InputError(fmt::format("line {}, column {}: a NUL byte: binary data or a file cut short, not a dump", Line,
                               LineStart == std::string::npos ? Nul + 1 : Nul - LineStart));
}

}  // namespace

std::optional<DumpFormat> DumpFormatNamed(const std::string &Name) {
  if (Name == "json") return DumpFormat::Json;
  if (Name == "rdmsr") return DumpFormat::Rdmsr;
  if (Name == "mtrr") return DumpFormat::ProcMtrr;
  if (Name == "log") return DumpFormat::BootLog;
  if (Name == "auto") return DumpFormat::Auto;
  return std::nullopt;
}

unsigned CheckAddressBits(uint64_t Bits) {
  // Applies to both given and inferred widths; each width reaches a state only through this check.
  if (Bits < mtrrmap::kMinAddressBits || Bits > mtrrmap::kMaxAddressBits) {
    throw InputError(fmt::format("a physical address width of {} bits: expected {} to {}", Bits,
                                 mtrrmap::kMinAddressBits, mtrrmap::kMaxAddressBits));
  }
  return static_cast<unsigned>(Bits);
}

std::string MsrName(uint32_t Msr) {
  if (Msr == mtrrmap::kMtrrCapMsr) return "IA32_MTRRCAP";
  if (Msr == mtrrmap::kSmrrPhysBaseMsr) return "IA32_SMRR_PHYSBASE";
  if (Msr == mtrrmap::kSmrrPhysMaskMsr) return "IA32_SMRR_PHYSMASK";
  if (Msr == mtrrmap::kDefTypeMsr) return "IA32_MTRR_DEF_TYPE";
  if (Msr == kMiscEnableMsr) return "IA32_MISC_ENABLE";
  if (Msr == mtrrmap::kAmdSyscfgMsr) return "SYSCFG";
  if (Msr == mtrrmap::kAmdTom2Msr) return "TOP_MEM2";
  // The fixed-range test comes before the pair test; any MSR that matches none of the checks gets
  // an empty name, which CheckDumpRegister reads as "not a dump register".
  if (FixedIndex(Msr) < mtrrmap::kFixedMsrs.size()) return mtrrmap::FixedMsrName(FixedIndex(Msr));
  if (IsPairMsr(Msr)) {
    return fmt::format("IA32_MTRR_PHYS{}{}", Msr % 2 ? "MASK" : "BASE", (Msr - mtrrmap::kPhysBase0Msr) / 2);
  }
  return "";
}

void CheckDumpRegister(uint64_t Msr) {
  // Values above 32 bits are refused before the cast, so a large number cannot wrap onto a known
  // MSR. kMsr2E0 is accepted even though it has no name.
  if (Msr > 0xFFFFFFFF || (MsrName(static_cast<uint32_t>(Msr)).empty() && Msr != kMsr2E0)) {
    throw InputError(fmt::format("MSR {:#x} is not a register a dump holds (MTRRs {:#x}-{:#x}, {:#x}-{:#x}, {:#x}, "
                                 "IA32_MTRRCAP {:#x}, SMRR {:#x}/{:#x}, AMD SYSCFG {:#x} and TOP_MEM2 {:#x})",
                                 Msr, mtrrmap::kPhysBase0Msr, mtrrmap::kPhysBase0Msr + 2 * mtrrmap::kMaxPairs - 1,
                                 mtrrmap::kFixedMsrs.front(), mtrrmap::kFixedMsrs.back(), mtrrmap::kDefTypeMsr,
                                 mtrrmap::kMtrrCapMsr, mtrrmap::kSmrrPhysBaseMsr, mtrrmap::kSmrrPhysMaskMsr,
                                 mtrrmap::kAmdSyscfgMsr, mtrrmap::kAmdTom2Msr));
  }
}

unsigned NarrowestAddressBits(uint64_t Highest) {
  unsigned Bits = mtrrmap::kDefaultAddressBits;
  while (Bits < mtrrmap::kMaxAddressBits && (Highest >> Bits) != 0) ++Bits;
  return Bits;
}

std::string InferredWidthNote(unsigned AddressBits) {
  return fmt::format("physical address width: {} bits, the narrowest that holds the dump's ranges (the dump does "
                     "not say; --phys-bits gives the processor's)",
                     AddressBits);
}

RegisterDump StateFromRegisters(const std::map<uint32_t, uint64_t> &Values, std::optional<unsigned> AddressBits) {
  RegisterDump Dump;
  mtrrmap::MtrrState &State = Dump.State;
  if (!AddressBits) {
    // The address bits of the valid pairs and TOP_MEM2 (an invalid pair may hold anything); bits
    // above 51 are reserved at any width.
    uint64_t Highest = 0;
    for (const auto &[Msr, Value] : Values) {
      // TOP_MEM2 counts whether or not SYSCFG enables it.
      if (Msr == mtrrmap::kAmdTom2Msr) Highest |= Value;
      if (!IsPairMsr(Msr)) continue;
      // A pair's values count only when its mask MSR is present with the valid bit set.
      const auto Mask = Values.find(Msr | 1);
      if (Mask != Values.end() && (Mask->second & mtrrmap::kPhysMaskValid) != 0) Highest |= Value;
    }
    // Keeps bits 12 to 51 only, so type bits, the valid bit and reserved high bits cannot widen
    // the inferred width.
    Highest &= 0x000FFFFFFFFFF000;
    AddressBits = NarrowestAddressBits(Highest);
    Dump.Notes.push_back(InferredWidthNote(*AddressBits));
  }
  State.AddressBits = CheckAddressBits(*AddressBits);
  // Each register the state needs: its value if the dump has it, else 0 and a note of its absence.
  auto Read = [&](uint32_t Msr) -> uint64_t {
    auto It = Values.find(Msr);
    if (It != Values.end()) return It->second;
    Dump.Missing.push_back(Msr);
    return 0;
  };
  if (auto Cap = Values.find(mtrrmap::kMtrrCapMsr); Cap != Values.end()) State.Cap = Cap->second;
  Dump.PairCountKnown = State.Cap.has_value();
  // IA32_MTRR_DEF_TYPE is always read, so a dump without it always lists it as missing and its
  // zero value stands in.
  State.DefType = Read(mtrrmap::kDefTypeMsr);
  // With the MTRRs switched off no range matters: only the pairs the dump gives are shown.
  const bool PairsNeeded = Values.count(mtrrmap::kDefTypeMsr) == 0 || mtrrmap::MtrrsEnabled(State);
  const size_t Pairs = PairCount(Values);
  State.PhysBase.assign(Pairs, 0);
  State.PhysMask.assign(Pairs, 0);
  for (size_t Pair = 0; Pair < Pairs; ++Pair) {
    const uint32_t Base = static_cast<uint32_t>(mtrrmap::kPhysBase0Msr + 2 * Pair);
    if (!PairsNeeded && Values.count(Base) == 0 && Values.count(Base + 1) == 0) continue;
    State.PhysBase[Pair] = Read(Base);
    State.PhysMask[Pair] = Read(Base + 1);
  }
  // Fixed-range registers matter only where the MTRRs and FE put them in effect.
  const bool FixedExist = !State.Cap || (*State.Cap & mtrrmap::kCapFixed) != 0;
  const bool FixedNeeded = FixedExist && mtrrmap::FixedRangesInEffect(State);
  for (size_t Index = 0; Index < mtrrmap::kFixedMsrs.size(); ++Index) {
    const bool Given = Values.count(mtrrmap::kFixedMsrs[Index]) != 0;
    // Fixed registers the dump gives are kept even when not in effect; missing ones are noted only
    // when they are in effect.
    if (FixedNeeded || Given) State.Fixed[Index] = Read(mtrrmap::kFixedMsrs[Index]);
  }
  // Either SMRR register alone brings in both, so the absent one is noted as missing and read as
  // 0.
  if (Values.count(mtrrmap::kSmrrPhysBaseMsr) || Values.count(mtrrmap::kSmrrPhysMaskMsr)) {
    State.Smrr = mtrrmap::SmrrPair{Read(mtrrmap::kSmrrPhysBaseMsr), Read(mtrrmap::kSmrrPhysMaskMsr)};
  }
  // AMD: TOP_MEM2 counts only with SYSCFG's MtrrTom2En, so each needs the other.
  if (Values.count(mtrrmap::kAmdSyscfgMsr) || Values.count(mtrrmap::kAmdTom2Msr)) {
    State.Syscfg = Read(mtrrmap::kAmdSyscfgMsr);
    if ((*State.Syscfg & mtrrmap::kSyscfgMtrrTom2En) != 0 || Values.count(mtrrmap::kAmdTom2Msr)) {
      State.Tom2 = Read(mtrrmap::kAmdTom2Msr);
    }
  }
  std::sort(Dump.Missing.begin(), Dump.Missing.end());
  return Dump;
}

RegisterDump ParseJsonDump(const json &Dump, std::optional<unsigned> AddressBits) {
  if (!Dump.is_object() || !Dump.contains("msrs") || !Dump["msrs"].is_object()) {
    throw InputError("a register dump is an object with \"msrs\": {\"0x2ff\": \"0xc06\", ...}");
  }
  // A dump has only these keys, and those that decode's JSON of an older form adds (read back and
  // ignored); a cachectl report (a run's, or a decode's with "schema") has many more, which a dump
  // ignores.
  static const char *const kKnown[] = {"msrs", "cr0", "phys_bits", "effective_map", "caching_enabled",
                                       "missing_registers", "notes"};
  // Run and decode reports carry "outcome" or "schema" with many other keys, so the key check
  // applies only to bare dumps.
  if (!Dump.contains("outcome") && !Dump.contains("schema")) {
    for (const auto &Item : Dump.items()) {
      if (std::find(std::begin(kKnown), std::end(kKnown), Item.key()) == std::end(kKnown)) {
        throw InputError(fmt::format("unknown key \"{}\" (a dump has \"msrs\", \"cr0\" and \"phys_bits\")", Item.key()));
      }
    }
  }
  if (Dump.contains("phys_bits")) {
    const unsigned Given = CheckAddressBits(NumberOrString(Dump["phys_bits"], "phys_bits"));
    // A width on the command line must agree with the dump's phys_bits; neither one overrides the
    // other.
    if (AddressBits && *AddressBits != Given) {
      throw InputError(fmt::format("phys_bits: the dump says {} bits, the command line {}", Given, *AddressBits));
    }
    AddressBits = Given;
  }
  std::map<uint32_t, uint64_t> Values;
  std::map<uint32_t, std::string> Keys;
  for (const auto &Item : Dump["msrs"].items()) {
    const std::string Where = "msrs." + Item.key();
    uint64_t Msr = 0;
    try {
      Msr = ParseNumber(Item.key());
      CheckDumpRegister(Msr);
    } catch (const InputError &Error) {
      throw InputError(fmt::format("{}: {}", Where, Error.what()));
    }
    // "0x200", "512" and "0x0200" are one register: which value would count is not for us to guess.
    if (auto [Other, New] = Keys.try_emplace(static_cast<uint32_t>(Msr), Item.key()); !New) {
      throw InputError(fmt::format("{}: MSR {:#x} is also given as \"{}\": name each register once", Where, Msr,
                                   Other->second));
    }
    // Registers given in both numeric and string form are read the same way, through
    // NumberOrString.
    Values[static_cast<uint32_t>(Msr)] = NumberOrString(Item.value(), Where);
  }
  if (Values.empty()) throw InputError("msrs: no registers: the dump holds nothing to decode");
  RegisterDump Result = StateFromRegisters(Values, AddressBits);
  // cr0 is read after the state is built because StateFromRegisters never sets it; HasCr0 tells
  // readers that the value was given.
  if (Dump.contains("cr0") && !Dump["cr0"].is_null()) {  // a decode report gives null for none
    Result.State.Cr0 = NumberOrString(Dump["cr0"], "cr0");
    Result.HasCr0 = true;
  }
  return Result;
}

RegisterDump ParseDump(const std::string &Given, DumpFormat Format, std::optional<unsigned> AddressBits) {
  // Runs before the mark is stripped, so the line and column it reports count the raw input.
  RefuseAmbiguousText(Given);
  // Removes a UTF-8 byte-order mark so that it cannot hide a leading "{" or "reg" from Detect and
  // the readers.
  const std::string Text = StartsWith(Given, "\xEF\xBB\xBF") ? Given.substr(3) : Given;
  if (Text.find_first_not_of(" \t\r\n") == std::string::npos) {
    throw InputError(fmt::format("{}: the dump holds no registers (an empty /proc/mtrr is what Linux shows when "
                                 "no variable range is set or there are no MTRRs, as in many virtual machines: "
                                 "it does not say which)",
                                 Text.empty() ? "empty" : "only blanks"));
  }
  switch (Format == DumpFormat::Auto ? Detect(Text) : Format) {
    case DumpFormat::Json: return ParseJsonDump(ParseJsonText(Text), AddressBits);
    case DumpFormat::ProcMtrr: return ParseProcMtrr(Text, AddressBits);
    case DumpFormat::BootLog: return ParseBootLog(Text, AddressBits);
    // Rdmsr, and Auto where it reaches this switch, both fall through to the rdmsr reader below.
    case DumpFormat::Rdmsr:
    case DumpFormat::Auto: break;
  }
  return ParseRdmsrDump(Text, AddressBits);
}

// No width is passed, so the dump's phys_bits is used, or the width is inferred and noted.
mtrrmap::MtrrState ParseRegisterDump(const json &Dump) { return ParseJsonDump(Dump, std::nullopt).State; }

}  // namespace cachectl
