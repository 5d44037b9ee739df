#include "ProcMtrr.h"

#include <fmt/format.h>

#include <cctype>

namespace cachectl {
namespace {

constexpr uint64_t kAssumedDefType = 0x800;  // E, default UC

// The kernel's names of the memory types, "uncachable" spelt as it spells it.
constexpr std::pair<int, const char *> kTypeNames[] = {
    {0, "uncachable"}, {1, "write-combining"}, {4, "write-through"}, {5, "write-protect"}, {6, "write-back"}};

const char *KernelTypeName(uint64_t Encoding) {
  for (const auto &[Type, Name] : kTypeNames) {
    if (static_cast<uint64_t>(Type) == (Encoding & 0xFF)) return Name;
  }
  return "?";
}

// Reads one /proc/mtrr line left to right; any mismatch throws an InputError.
class LineScanner {
 public:
  explicit LineScanner(const std::string &Line) : Line_(Line) {}

  void Literal(const char *Text) {
    const std::string Expected = Text;
    if (Line_.compare(At_, Expected.size(), Expected) != 0) Fail(fmt::format("expected \"{}\"", Expected));
    At_ += Expected.size();
  }
  void Spaces() {
    while (At_ < Line_.size() && Line_[At_] == ' ') ++At_;
  }
  uint64_t Number(unsigned Base) {
    const size_t Begin = At_;
    while (At_ < Line_.size() && (Base == 16 ? std::isxdigit(static_cast<unsigned char>(Line_[At_]))
                                             : std::isdigit(static_cast<unsigned char>(Line_[At_])))) {
      ++At_;
    }
    if (At_ == Begin || At_ - Begin > (Base == 16 ? 13u : 19u)) Fail("expected a number");
    return std::stoull(Line_.substr(Begin, At_ - Begin), nullptr, static_cast<int>(Base));
  }
  char OneOf(const char *Choices) {
    if (At_ >= Line_.size() || std::string(Choices).find(Line_[At_]) == std::string::npos) {
      Fail(fmt::format("expected one of \"{}\"", Choices));
    }
    return Line_[At_++];
  }
  std::string Rest() { return Line_.substr(At_); }

 private:
  [[noreturn]] void Fail(const std::string &What) const {
    throw InputError(fmt::format("column {}: {} (a /proc/mtrr line is \"reg00: base=0x000000000 (    0MB), "
                                 "size= 2048MB, count=1: write-back\")",
                                 At_ + 1, What));
  }

  const std::string &Line_;
  size_t At_ = 0;
};

struct ProcLine {
  size_t Register;
  uint64_t Base;
  uint64_t Size;
  int Type;
};

ProcLine ParseLine(const std::string &Line, unsigned AddressBits) {
  LineScanner Scan(Line);
  ProcLine Parsed{};
  Scan.Literal("reg");
  Parsed.Register = Scan.Number(10);
  Scan.Literal(":");
  Scan.Spaces();
  Scan.Literal("base=0x");
  Parsed.Base = Scan.Number(16);
  Scan.Spaces();
  Scan.Literal("(");
  Scan.Spaces();
  const uint64_t BaseMiB = Scan.Number(10);
  Scan.Literal("MB),");
  Scan.Spaces();
  Scan.Literal("size=");
  Scan.Spaces();
  const uint64_t SizeInUnits = Scan.Number(10);
  const unsigned Shift = Scan.OneOf("KM") == 'K' ? 10 : 20;
  Scan.Literal("B,");
  Scan.Spaces();
  Scan.Literal("count=");
  Scan.Number(10);
  Scan.Literal(":");
  Scan.Spaces();
  const std::string TypeName = Scan.Rest();
  Parsed.Type = -1;
  for (const auto &[Type, Name] : kTypeNames) {
    if (TypeName == Name) Parsed.Type = Type;
  }
  if (Parsed.Type < 0) throw InputError(fmt::format("unknown memory type \"{}\"", TypeName));
  const uint64_t Limit = 1ull << AddressBits;
  if (Parsed.Register >= mtrrmap::kMaxPairs) throw InputError(fmt::format("reg{:02}: no such pair", Parsed.Register));
  if (Parsed.Base >= Limit) {
    throw InputError(fmt::format("base {:#x} lies above the {}-bit physical address width (see --phys-bits)", Parsed.Base,
                                 AddressBits));
  }
  if ((Parsed.Base & 0xFFF) != 0) throw InputError(fmt::format("base {:#x} is not a multiple of 4 KiB", Parsed.Base));
  if (Parsed.Base >> 20 != BaseMiB) {
    throw InputError(fmt::format("base {:#x} is {} MB, not {}", Parsed.Base, Parsed.Base >> 20, BaseMiB));
  }
  Parsed.Size = SizeInUnits > (Limit >> Shift) ? 0 : SizeInUnits << Shift;
  if (Parsed.Size < 0x1000 || (Parsed.Size & (Parsed.Size - 1)) != 0) {
    throw InputError(fmt::format("size {}{}B: expected a power of two from 4 KiB to 2^{}", SizeInUnits,
                                 Shift == 10 ? 'K' : 'M', AddressBits));
  }
  return Parsed;
}

}  // namespace

std::string FormatProcMtrr(const mtrrmap::MtrrState &State) {
  std::string Out;
  const uint64_t Field = mtrrmap::AddressField(State);
  for (size_t Pair = 0; Pair < State.PhysBase.size() && Pair < State.PhysMask.size(); ++Pair) {
    if (!mtrrmap::PairValid(State, Pair)) continue;
    const uint64_t Mask = State.PhysMask[Pair] & Field;
    // The lowest bit of the mask extended with ones above the width: 2^AddressBits for no bits.
    const uint64_t Size = Mask != 0 ? (Mask & (~Mask + 1)) : mtrrmap::AddressLimit(State);
    const uint64_t Base = State.PhysBase[Pair] & Field;
    const bool InKiB = Size < (1ull << 20);
    Out += fmt::format("reg{:02}: base={:#08x}000 ({:5}MB), size={:5}{}B, count=1: {}\n", Pair, Base >> 12, Base >> 20,
                       InKiB ? Size >> 10 : Size >> 20, InKiB ? 'K' : 'M', KernelTypeName(State.PhysBase[Pair]));
  }
  return Out;
}

RegisterDump ParseProcMtrr(const std::string &Text, unsigned AddressBits) {
  RegisterDump Dump;
  mtrrmap::MtrrState &State = Dump.State;
  State.AddressBits = CheckAddressBits(AddressBits);
  State.DefType = kAssumedDefType;
  std::vector<bool> Seen;
  size_t LineNumber = 0;
  for (size_t Start = 0; Start < Text.size();) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Text.substr(Start, End - Start);
    Start = End + 1;
    ++LineNumber;
    if (Line.find_first_not_of(" \t\r") == std::string::npos) continue;
    ProcLine Parsed{};
    try {
      Parsed = ParseLine(Line.back() == '\r' ? Line.substr(0, Line.size() - 1) : Line, AddressBits);
    } catch (const InputError &Error) {
      throw InputError(fmt::format("line {}: {}", LineNumber, Error.what()));
    }
    if (Parsed.Register >= State.PhysBase.size()) {
      State.PhysBase.resize(Parsed.Register + 1);
      State.PhysMask.resize(Parsed.Register + 1);
    }
    if (Parsed.Register < Seen.size() && Seen[Parsed.Register]) {
      throw InputError(fmt::format("line {}: reg{:02} appears twice", LineNumber, Parsed.Register));
    }
    Seen.resize(std::max(Seen.size(), Parsed.Register + 1));
    Seen[Parsed.Register] = true;
    State.PhysBase[Parsed.Register] = Parsed.Base | static_cast<uint64_t>(Parsed.Type);
    State.PhysMask[Parsed.Register] = (~(Parsed.Size - 1) & mtrrmap::AddressField(State)) | mtrrmap::kPhysMaskValid;
  }
  Dump.Notes.push_back(fmt::format("/proc/mtrr shows only the variable ranges: IA32_MTRR_DEF_TYPE taken as {:#x} "
                                   "(MTRRs on, fixed ranges off, default UC)",
                                   kAssumedDefType));
  return Dump;
}

}  // namespace cachectl
