#include "RegisterDump.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ProcMtrr.h"

namespace cachectl {
namespace {

using nlohmann::json;

constexpr uint32_t kMiscEnableMsr = 0x1A0;
constexpr uint32_t kMsr2E0 = 0x2E0;

bool IsPairMsr(uint64_t Msr) {
  return Msr >= mtrrmap::kPhysBase0Msr && Msr < mtrrmap::kPhysBase0Msr + 2 * mtrrmap::kMaxPairs;
}

size_t FixedIndex(uint32_t Msr) {
  return static_cast<size_t>(std::find(mtrrmap::kFixedMsrs.begin(), mtrrmap::kFixedMsrs.end(), Msr) -
                             mtrrmap::kFixedMsrs.begin());
}

uint64_t NumberOrString(const json &Value, const std::string &Where) {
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
  for (const auto &[Msr, Value] : Values) {
    if (IsPairMsr(Msr)) Highest = std::max<size_t>(Highest, (Msr - mtrrmap::kPhysBase0Msr) / 2 + 1);
  }
  if (Cap == Values.end()) return std::max<size_t>(8, Highest);
  const size_t Count = Cap->second & mtrrmap::kCapPairCount;
  if (Count > mtrrmap::kMaxPairs) {
    throw InputError(fmt::format("IA32_MTRRCAP {:#x} gives {} pairs; the pairs' MSRs would run into the fixed-range "
                                 "registers at 0x250 (at most {})",
                                 Cap->second, Count, mtrrmap::kMaxPairs));
  }
  if (Highest > Count) {
    throw InputError(fmt::format("MSR {:#x}: IA32_MTRRCAP {:#x} gives only {} pairs ({:#x}-{:#x})",
                                 mtrrmap::kPhysBase0Msr + 2 * (Highest - 1), Cap->second, Count, mtrrmap::kPhysBase0Msr,
                                 mtrrmap::kPhysBase0Msr + 2 * Count - 1));
  }
  return Count;
}

DumpFormat Detect(const std::string &Text) {
  const size_t First = Text.find_first_not_of(" \t\r\n");
  if (First == std::string::npos) return DumpFormat::Rdmsr;
  if (Text[First] == '{') return DumpFormat::Json;
  if (Text.compare(First, 3, "reg") == 0) return DumpFormat::ProcMtrr;
  return DumpFormat::Rdmsr;
}

}  // namespace

std::optional<DumpFormat> DumpFormatNamed(const std::string &Name) {
  if (Name == "json") return DumpFormat::Json;
  if (Name == "rdmsr") return DumpFormat::Rdmsr;
  if (Name == "mtrr") return DumpFormat::ProcMtrr;
  if (Name == "auto") return DumpFormat::Auto;
  return std::nullopt;
}

unsigned CheckAddressBits(uint64_t Bits) {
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
  if (FixedIndex(Msr) < mtrrmap::kFixedMsrs.size()) return mtrrmap::FixedMsrName(FixedIndex(Msr));
  if (IsPairMsr(Msr)) {
    return fmt::format("IA32_MTRR_PHYS{}{}", Msr % 2 ? "MASK" : "BASE", (Msr - mtrrmap::kPhysBase0Msr) / 2);
  }
  return "";
}

void CheckDumpRegister(uint64_t Msr) {
  if (Msr > 0xFFFFFFFF || (MsrName(static_cast<uint32_t>(Msr)).empty() && Msr != kMsr2E0)) {
    throw InputError(fmt::format("MSR {:#x} is not a register a dump holds (MTRRs {:#x}-{:#x}, {:#x}-{:#x}, {:#x}, "
                                 "IA32_MTRRCAP {:#x}, SMRR {:#x}/{:#x})",
                                 Msr, mtrrmap::kPhysBase0Msr, mtrrmap::kPhysBase0Msr + 2 * mtrrmap::kMaxPairs - 1,
                                 mtrrmap::kFixedMsrs.front(), mtrrmap::kFixedMsrs.back(), mtrrmap::kDefTypeMsr,
                                 mtrrmap::kMtrrCapMsr, mtrrmap::kSmrrPhysBaseMsr, mtrrmap::kSmrrPhysMaskMsr));
  }
}

RegisterDump StateFromRegisters(const std::map<uint32_t, uint64_t> &Values, unsigned AddressBits) {
  RegisterDump Dump;
  mtrrmap::MtrrState &State = Dump.State;
  State.AddressBits = CheckAddressBits(AddressBits);
  // Each register the state needs: its value if the dump has it, else 0 and a note of its absence.
  auto Read = [&](uint32_t Msr) -> uint64_t {
    auto It = Values.find(Msr);
    if (It != Values.end()) return It->second;
    Dump.Missing.push_back(Msr);
    return 0;
  };
  if (auto Cap = Values.find(mtrrmap::kMtrrCapMsr); Cap != Values.end()) State.Cap = Cap->second;
  const size_t Pairs = PairCount(Values);
  State.PhysBase.assign(Pairs, 0);
  State.PhysMask.assign(Pairs, 0);
  for (size_t Pair = 0; Pair < Pairs; ++Pair) {
    State.PhysBase[Pair] = Read(static_cast<uint32_t>(mtrrmap::kPhysBase0Msr + 2 * Pair));
    State.PhysMask[Pair] = Read(static_cast<uint32_t>(mtrrmap::kPhysBase0Msr + 2 * Pair + 1));
  }
  const bool FixedExist = !State.Cap || (*State.Cap & mtrrmap::kCapFixed) != 0;
  for (size_t Index = 0; Index < mtrrmap::kFixedMsrs.size(); ++Index) {
    const bool Given = Values.count(mtrrmap::kFixedMsrs[Index]) != 0;
    if (FixedExist || Given) State.Fixed[Index] = Read(mtrrmap::kFixedMsrs[Index]);
  }
  State.DefType = Read(mtrrmap::kDefTypeMsr);
  if (Values.count(mtrrmap::kSmrrPhysBaseMsr) || Values.count(mtrrmap::kSmrrPhysMaskMsr)) {
    State.Smrr = mtrrmap::SmrrPair{Read(mtrrmap::kSmrrPhysBaseMsr), Read(mtrrmap::kSmrrPhysMaskMsr)};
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
  if (!Dump.contains("outcome") && !Dump.contains("schema")) {
    for (const auto &Item : Dump.items()) {
      if (std::find(std::begin(kKnown), std::end(kKnown), Item.key()) == std::end(kKnown)) {
        throw InputError(fmt::format("unknown key \"{}\" (a dump has \"msrs\", \"cr0\" and \"phys_bits\")", Item.key()));
      }
    }
  }
  if (Dump.contains("phys_bits")) {
    const unsigned Given = CheckAddressBits(NumberOrString(Dump["phys_bits"], "phys_bits"));
    if (AddressBits && *AddressBits != Given) {
      throw InputError(fmt::format("phys_bits: the dump says {} bits, the command line {}", Given, *AddressBits));
    }
    AddressBits = Given;
  }
  std::map<uint32_t, uint64_t> Values;
  for (const auto &Item : Dump["msrs"].items()) {
    const std::string Where = "msrs." + Item.key();
    uint64_t Msr = 0;
    try {
      Msr = ParseNumber(Item.key());
      CheckDumpRegister(Msr);
    } catch (const InputError &Error) {
      throw InputError(fmt::format("{}: {}", Where, Error.what()));
    }
    Values[static_cast<uint32_t>(Msr)] = NumberOrString(Item.value(), Where);
  }
  RegisterDump Result = StateFromRegisters(Values, AddressBits.value_or(mtrrmap::kDefaultAddressBits));
  if (Dump.contains("cr0") && !Dump["cr0"].is_null()) {  // a decode report gives null for none
    Result.State.Cr0 = NumberOrString(Dump["cr0"], "cr0");
    Result.HasCr0 = true;
  }
  return Result;
}

RegisterDump ParseDump(const std::string &Text, DumpFormat Format, std::optional<unsigned> AddressBits) {
  switch (Format == DumpFormat::Auto ? Detect(Text) : Format) {
    case DumpFormat::Json: return ParseJsonDump(ParseJsonText(Text), AddressBits);
    case DumpFormat::ProcMtrr: return ParseProcMtrr(Text, AddressBits.value_or(mtrrmap::kDefaultAddressBits));
    case DumpFormat::Rdmsr:
    case DumpFormat::Auto: break;
  }
  return ParseRdmsrDump(Text, AddressBits);
}

mtrrmap::MtrrState ParseRegisterDump(const json &Dump) { return ParseJsonDump(Dump, std::nullopt).State; }

}  // namespace cachectl
