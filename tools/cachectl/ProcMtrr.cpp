/*
 * Reads and writes Linux's /proc/mtrr text for the variable MTRR pairs. FormatProcMtrr prints each
 * valid pair in the kernel's layout. ParseProcMtrr first scans every "regN" line with LineScanner
 * and ParseLine, in either layout, and records the highest address used. It then picks the address
 * width, writes the pairs' base and mask values, and lets AssumeDefaultType choose and explain the
 * default type that the text leaves out. Lines that are not register lines are kept only to be
 * named in a note.
 */
#include "ProcMtrr.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace cachectl {
namespace {

// The kernel's names of the memory types, "uncachable" spelt as it spells it.
constexpr std::pair<int, const char *> kTypeNames[] = {
    {0, "uncachable"}, {1, "write-combining"}, {4, "write-through"}, {5, "write-protect"}, {6, "write-back"}};

// Matches only the low byte of a PhysBase value, its type field, so the address bits above it
// never matter; an encoding with no kernel name prints as "?".
const char *KernelTypeName(uint64_t Encoding) {
  for (const auto &[Type, Name] : kTypeNames) {
    if (static_cast<uint64_t>(Type) == (Encoding & 0xFF)) return Name;
  }
  return "?";
}

// Reads one /proc/mtrr line left to right; any mismatch throws an InputError.
class LineScanner {
 public:
  // Holds a reference, not a copy, so the string passed in must outlive the scanner; At_ is the
  // next unread byte.
  explicit LineScanner(const std::string &Line) : Line_(Line) {}

  // Compares the text at the cursor and steps past it only on a match; compare with a count that
  // runs past the end just sees a shorter string and fails.
  void Literal(const char *Text) {
    const std::string Expected = Text;
    if (Line_.compare(At_, Expected.size(), Expected) != 0) Fail(fmt::format("expected \"{}\"", Expected));
    At_ += Expected.size();
  }
  void Spaces() {
    while (At_ < Line_.size() && Line_[At_] == ' ') ++At_;
  }
  // The digit limits keep stoull in range: 13 hex digits are at most 52 bits and 19 decimal digits
  // stay below 2^64, so a longer run fails here instead of overflowing.
  uint64_t Number(unsigned Base) {
    const size_t Begin = At_;
    while (At_ < Line_.size() && (Base == 16 ? std::isxdigit(static_cast<unsigned char>(Line_[At_]))
                                             : std::isdigit(static_cast<unsigned char>(Line_[At_])))) {
      ++At_;
    }
    if (At_ == Begin || At_ - Begin > (Base == 16 ? 13u : 19u)) Fail("expected a number");
    return std::stoull(Line_.substr(Begin, At_ - Begin), nullptr, static_cast<int>(Base));
  }
  // Consumes and returns exactly one byte, which must be one of Choices; at the end of the line it
  // fails.
  char OneOf(const char *Choices) {
    if (At_ >= Line_.size() || std::string(Choices).find(Line_[At_]) == std::string::npos) {
      Fail(fmt::format("expected one of \"{}\"", Choices));
    }
    return Line_[At_++];
  }
  // Everything from the cursor to the end, unchecked; callers treat it as the type name or the
  // count.
  std::string Rest() { return Line_.substr(At_); }

 private:
  // Columns are 1-based: a mismatch at the first byte reports column 1.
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

// Every field is read strictly in order. Range rules are checked only after the whole line has
// matched, so a malformed line reports its column before any value error.
ProcLine ParseLine(const std::string &Line) {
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
  // The decimal MB figure is read only to cross-check the hex base below; it is never stored.
  const uint64_t BaseMiB = Scan.Number(10);
  Scan.Literal("MB),");
  Scan.Spaces();
  Scan.Literal("size=");
  Scan.Spaces();
  const uint64_t SizeInUnits = Scan.Number(10);
  const char Unit = Scan.OneOf("KM");
  // The unit picks the shift: 512KB becomes 512 << 10 and 2048MB becomes 2048 << 20 = 0x80000000.
  const unsigned Shift = Unit == 'K' ? 10 : 20;
  Scan.Literal("B");
  // Today's layout gives the count, then the type; the older one the type, then the count.
  if (Scan.OneOf(",:") == ',') {
    Scan.Spaces();
    Scan.Literal("count=");
    Scan.Number(10);
    Scan.Literal(":");
    Scan.Spaces();
    Parsed.Type = KernelTypeNamed(Scan.Rest());
  } else {
    Scan.Spaces();
    const std::string Rest = Scan.Rest();
    const size_t Comma = Rest.find(',');
    // Takes the type from the text before the first comma. When there is no comma, CountText below
    // is empty and its Literal(",") rejects the line.
    Parsed.Type = KernelTypeNamed(Rest.substr(0, Comma));
    const std::string CountText = Rest.substr(Comma == std::string::npos ? Rest.size() : Comma);
    LineScanner Count(CountText);
    Count.Literal(",");
    Count.Spaces();
    Count.Literal("count=");
    Count.Number(10);
    if (!Count.Rest().empty()) throw InputError(fmt::format("text after the count: \"{}\"", Count.Rest()));
  }
  // Register indexes LineOf and the pair vectors in ParseProcMtrr, so this bound must hold before
  // the line is accepted.
  if (Parsed.Register >= mtrrmap::kMaxPairs) throw InputError(fmt::format("reg{:02}: no such pair", Parsed.Register));
  if ((Parsed.Base & 0xFFF) != 0) throw InputError(fmt::format("base {:#x} is not a multiple of 4 KiB", Parsed.Base));
  // Example: base=0x80000000 must say 2048MB, because 0x80000000 >> 20 = 2048.
  if (Parsed.Base >> 20 != BaseMiB) {
    throw InputError(fmt::format("base {:#x} is {} MB, not {}", Parsed.Base, Parsed.Base >> 20, BaseMiB));
  }
  Parsed.Size = SizeInUnits << Shift;
  // The first test catches bits lost by the shift. The last one keeps sizes a power of two, so the
  // mask ~(Size-1) in ParseProcMtrr has no holes.
  if ((Parsed.Size >> Shift) != SizeInUnits || Parsed.Size < 0x1000 || (Parsed.Size & (Parsed.Size - 1)) != 0) {
    throw InputError(fmt::format("size {}{}B: expected a power of two of at least 4 KiB", SizeInUnits, Unit));
  }
  return Parsed;
}

// A line's start as printable ASCII, other bytes as \xNN: a note goes into JSON reports, which
// hold only valid UTF-8, and onto terminals.
std::string Printable(const std::string &Line) {
  // Only the first 40 bytes are shown, with "..." when the line is longer; quotes and backslashes
  // are escaped too, so the note's quoting stays unambiguous.
  std::string Out;
  for (char C : Line.substr(0, 40)) {
    const unsigned char Byte = static_cast<unsigned char>(C);
    Out += Byte >= 0x20 && Byte < 0x7F && C != '"' && C != '\\' ? std::string(1, C) : fmt::format("\\x{:02x}", Byte);
  }
  return Line.size() > 40 ? Out + "..." : Out;
}

// Up to three of the lines skipped, by number and text, for a note.
std::string SkippedLines(const std::vector<std::pair<size_t, std::string>> &Skipped) {
  // Example: five skipped lines give three quoted entries followed by " and 2 more".
  std::string Text;
  for (size_t Index = 0; Index < Skipped.size() && Index < 3; ++Index) {
    Text += fmt::format("{}line {} \"{}\"", Index == 0 ? "" : ", ", Skipped[Index].first, Printable(Skipped[Index].second));
  }
  if (Skipped.size() > 3) Text += fmt::format(" and {} more", Skipped.size() - 3);
  return Text;
}

// The default type /proc/mtrr does not show, and the warning that says what was assumed for it
// and which memory that decides.
Warning AssumeDefaultType(mtrrmap::MtrrState &State) {
  // Only valid pairs vote: an invalid pair's base can hold any type bits.
  bool AnyWriteBack = false;
  for (size_t Pair = 0; Pair < State.PhysBase.size(); ++Pair) {
    AnyWriteBack = AnyWriteBack || (mtrrmap::PairValid(State, Pair) &&
                                    mtrrmap::FromEncoding(State.PhysBase[Pair]) == mtrrmap::MemoryType::WriteBack);
  }
  const mtrrmap::MemoryType Assumed = AnyWriteBack ? mtrrmap::MemoryType::Uncacheable : mtrrmap::MemoryType::WriteBack;
  State.DefType = mtrrmap::kDefTypeEnable | static_cast<uint64_t>(Assumed);
  // The memory no listed range governs: where a state of UC pairs and a WB default is WB.
  mtrrmap::MtrrState Probe = State;
  // Clearing each base's type bits turns every listed range into UC (encoding 0), and the default
  // is set to WB. The WB parts of the probe's map are therefore exactly the memory that no listed
  // range covers.
  for (uint64_t &Base : Probe.PhysBase) Base &= ~0xFFull;
  Probe.DefType = mtrrmap::kDefTypeEnable | static_cast<uint64_t>(mtrrmap::MemoryType::WriteBack);
  Warning Result{"default-type-unknown", std::nullopt, "", {}, {mtrrmap::kDefTypeMsr}};
  std::string Where;
  // Expand gives nothing when the map would exceed kCompactMapLimit intervals; then the memory is
  // described instead of listed. All ranges still go into Result.Ranges, but only the first three
  // are named in the message.
  if (const auto Map = mtrrmap::Expand(mtrrmap::CompactMap(Probe), mtrrmap::kCompactMapLimit)) {
    for (const mtrrmap::Interval &Range : *Map) {
      if (Range.Type != mtrrmap::MemoryType::WriteBack) continue;
      Result.Ranges.push_back({Range.Begin, Range.End, Assumed});
      if (Result.Ranges.size() <= 3) Where += (Where.empty() ? "" : ", ") + mtrrmap::FormatRange(Range.Begin, Range.End);
    }
    if (Result.Ranges.size() > 3) Where += fmt::format(" and {} more", Result.Ranges.size() - 3);
  } else {
    Where = "too fragmented to list (masks with holes)";
  }
  Result.Message = fmt::format(
      "/proc/mtrr does not show the default type; decoded as {}: {}. The memory no listed range governs "
      "has the default type: {}",
      mtrrmap::ShortName(Assumed),
      AnyWriteBack ? "a listed range is WB, so the default is most likely UC, but it may be WB"
                   : "almost certainly right, since no listed range is WB (firmware that sets default WB lists "
                     "only the exceptions)",
      Where.empty() ? "none" : Where);
  return Result;
}

}  // namespace

// The match must be exact, so "write-back " with a trailing blank, or "Write-back", is an unknown
// type.
int KernelTypeNamed(const std::string &Name) {
  for (const auto &[Type, Known] : kTypeNames) {
    if (Name == Known) return Type;
  }
  throw InputError(fmt::format("unknown memory type \"{}\"", Name));
}

std::string FormatProcMtrr(const mtrrmap::MtrrState &State) {
  std::string Out;
  // Masks and bases are cut to the address field so that the type bits and the valid bit never
  // enter the size or the base.
  const uint64_t Field = mtrrmap::AddressField(State);
  for (size_t Pair = 0; Pair < State.PhysBase.size() && Pair < State.PhysMask.size(); ++Pair) {
    if (!mtrrmap::PairValid(State, Pair)) continue;
    const uint64_t Mask = State.PhysMask[Pair] & Field;
    // The lowest bit of the mask extended with ones above the width: 2^AddressBits for no bits.
    const uint64_t Size = Mask != 0 ? (Mask & (~Mask + 1)) : mtrrmap::AddressLimit(State);
    const uint64_t Base = State.PhysBase[Pair] & Field;
    const bool InKiB = Size < (1ull << 20);
    // Base >> 12 is printed with "0x" in a width of 8 and then "000", so base 0 prints as
    // 0x000000000, matching the kernel's nine digits.
    Out += fmt::format("reg{:02}: base={:#08x}000 ({:5}MB), size={:5}{}B, count=1: {}\n", Pair, Base >> 12, Base >> 20,
                       InKiB ? Size >> 10 : Size >> 20, InKiB ? 'K' : 'M', KernelTypeName(State.PhysBase[Pair]));
  }
  return Out;
}

RegisterDump ParseProcMtrr(const std::string &Text, std::optional<unsigned> AddressBits) {
  // The lines are parsed in a first pass because the width must be known, from the highest address
  // of all ranges, before any mask can be built.
  std::vector<std::pair<size_t, ProcLine>> Read;  // with their line numbers
  std::vector<std::pair<size_t, std::string>> Skipped;
  // Line numbers start at 1, so 0 here means the register has not been seen yet.
  std::vector<size_t> LineOf(mtrrmap::kMaxPairs, 0);
  uint64_t Highest = 0;
  const std::vector<std::string> Lines = SplitLines(Text);
  for (size_t Index = 0; Index < Lines.size(); ++Index) {
    const size_t LineNumber = Index + 1;
    const std::string Message = MessageOf(Lines[Index]);
    if (Message.empty()) continue;
    // Only lines that start "reg" followed by a digit are taken as register lines; such a line
    // that then fails to parse is an error, not a skipped line.
    if (Message.rfind("reg", 0) != 0 || Message.size() < 4 || !std::isdigit(static_cast<unsigned char>(Message[3]))) {
      Skipped.emplace_back(LineNumber, Message);
      continue;
    }
    ProcLine Parsed{};
    try {
      Parsed = ParseLine(Message);
    } catch (const InputError &Error) {
      throw InputError(fmt::format("line {}: {}", LineNumber, Error.what()));
    }
    if (LineOf[Parsed.Register] != 0) {
      throw InputError(fmt::format("line {}: reg{:02} appears twice (also on line {})", LineNumber, Parsed.Register,
                                   LineOf[Parsed.Register]));
    }
    LineOf[Parsed.Register] = LineNumber;
    // The last byte of the range wrapping below its base means Base + Size passed 2^64.
    if (Parsed.Base + Parsed.Size - 1 < Parsed.Base) {
      throw InputError(fmt::format("line {}: the range at {:#x} of {} runs past 2^64", LineNumber, Parsed.Base,
                                   mtrrmap::HumanSize(Parsed.Size)));
    }
    Highest = std::max(Highest, Parsed.Base + Parsed.Size - 1);
    Read.emplace_back(LineNumber, Parsed);
  }
  if (Read.empty()) throw InputError("no /proc/mtrr line (\"reg00: base=...\"): the dump holds no registers");
  RegisterDump Dump;
  mtrrmap::MtrrState &State = Dump.State;
  // An explicit width is used as given; otherwise the narrowest that holds Highest is used, and a
  // note says it was inferred.
  State.AddressBits = CheckAddressBits(AddressBits.value_or(NarrowestAddressBits(Highest)));
  if (!AddressBits) Dump.Notes.push_back(InferredWidthNote(State.AddressBits));
  for (const auto &[LineNumber, Parsed] : Read) {
    // This check runs even for an inferred width, because NarrowestAddressBits stops at
    // kMaxAddressBits.
    if (Parsed.Base + Parsed.Size - 1 >= mtrrmap::AddressLimit(State)) {
      throw InputError(fmt::format("line {}: [{:#x}, {:#x}) lies above the {}-bit physical address width (see "
                                   "--phys-bits)",
                                   LineNumber, Parsed.Base, Parsed.Base + Parsed.Size, State.AddressBits));
    }
    // The vectors grow only to the highest listed register. Gaps stay zero, so pairs that are not
    // listed have no valid bit.
    if (Parsed.Register >= State.PhysBase.size()) {
      State.PhysBase.resize(Parsed.Register + 1);
      State.PhysMask.resize(Parsed.Register + 1);
    }
    State.PhysBase[Parsed.Register] = Parsed.Base | static_cast<uint64_t>(Parsed.Type);
    // Example: a 2 GiB range gives ~0x7FFFFFFF cut to the address field, which keeps bits 31 and
    // up to the width, plus the valid bit.
    State.PhysMask[Parsed.Register] = (~(Parsed.Size - 1) & mtrrmap::AddressField(State)) | mtrrmap::kPhysMaskValid;
  }
  // This must run after every pair is written, because the assumed default depends on whether any
  // valid pair is WB.
  Dump.Warnings.push_back(AssumeDefaultType(State));
  Dump.DefTypeAssumed = "not in /proc/mtrr";
  Dump.Notes.push_back("/proc/mtrr shows only the variable ranges: the fixed ranges are taken as off");
  if (!Skipped.empty()) {
    Dump.Notes.push_back(fmt::format("skipped {}: {}",
                                     Skipped.size() == 1 ? "1 line that is not a /proc/mtrr line"
                                                         : fmt::format("{} lines that are not /proc/mtrr lines", Skipped.size()),
                                     SkippedLines(Skipped)));
  }
  return Dump;
}

}  // namespace cachectl
