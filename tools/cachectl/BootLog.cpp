/*
 * Reads the MTRR tables Linux prints at boot out of a pasted log and turns them into a
 * RegisterDump. ParseBootLog splits the text into lines, takes each line's kernel message and
 * feeds every non-empty one to TableReader::Read with its 1-based line number. It prefixes any
 * InputError with that line. TableReader is a small state machine: a heading selects which rows it
 * accepts next, rows are parsed only in their section, and any other line ends the section and is
 * counted as skipped. State, called once after the last line, checks that the headings it needs
 * were seen. It then packs the default type, enables, pairs, fixed ranges and TOM2 into registers.
 */
#include "BootLog.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "ProcMtrr.h"

namespace cachectl {
namespace {

constexpr uint64_t kLowBits = 0xFFF;  // below the address field of PhysBase and PhysMask

// rfind starting at position 0 can only match at the start, so this tests for a prefix without
// searching the rest of the text.
bool StartsWith(const std::string &Text, const std::string &Prefix) { return Text.rfind(Prefix, 0) == 0; }

// A message without the prefix some kernels give their MTRR messages.
std::string WithoutMtrrPrefix(const std::string &Message) {
  // At most one prefix is removed; a message with neither prefix comes back unchanged.
  for (const char *Prefix : {"x86/mtrr: ", "mtrr: "}) {
    if (StartsWith(Message, Prefix)) return Message.substr(std::string(Prefix).size());
  }
  return Message;
}

// Splits on any run of whitespace, so repeated or leading spaces give no empty words; blank text
// gives an empty vector.
std::vector<std::string> Words(const std::string &Text) {
  std::istringstream Stream(Text);
  std::vector<std::string> Out;
  for (std::string Word; Stream >> Word;) Out.push_back(Word);
  return Out;
}

// The 16-digit limit keeps any accepted value within 64 bits.
bool AllHex(const std::string &Text) {
  return !Text.empty() && Text.size() <= 16 &&
         std::all_of(Text.begin(), Text.end(), [](char C) { return std::isxdigit(static_cast<unsigned char>(C)); });
}

// The 3-digit limit keeps std::stoul on a pair number within range; the pair bound itself is
// checked in ReadVariable.
bool AllDigits(const std::string &Text) {
  return !Text.empty() && Text.size() <= 3 &&
         std::all_of(Text.begin(), Text.end(), [](char C) { return std::isdigit(static_cast<unsigned char>(C)); });
}

// "enabled:" or "disabled:" after a heading.
bool Enabled(const std::string &Rest) {
  // The match is exact, colon included, so a heading with extra words after it is an error rather
  // than a skipped line.
  if (Rest == "enabled:") return true;
  if (Rest == "disabled:") return false;
  throw InputError(fmt::format("expected \"enabled:\" or \"disabled:\", got \"{}\"", Rest));
}

// Begin and End are byte addresses below the first MiB; ReadFixed stores End one past the
// inclusive last address the log prints.
struct FixedLine {
  uint64_t Begin, End;  // [Begin, End)
  int Type;
};

// Valid is false for a "N disabled" row, whose other fields are then zero.
struct VariableLine {
  uint64_t Base, Mask;
  int Type;
  bool Valid;
};

// What the tables say, line by line.
class TableReader {
 public:
  // Headings are tested before rows, so a heading always switches section even while a table is
  // being read. The substr offsets are the lengths of the heading texts: 19, 18, 21 and 6
  // characters.
  void Read(const std::string &Message, size_t Line) {
    const std::string Text = WithoutMtrrPrefix(Message);
    if (StartsWith(Text, "MTRR default type: ")) {
      // DefaultLine_ stays 0 until the first heading, because line numbers start at 1; a second
      // heading means two boots were pasted together.
      if (DefaultLine_ != 0) {
        throw InputError(fmt::format("a second MTRR table (the first begins on line {}): give the log of one boot",
                                     DefaultLine_));
      }
      DefaultType_ = KernelTypeNamed(Text.substr(19));
      DefaultLine_ = Line;
      return Mark(Line, Section::None);
    }
    if (StartsWith(Text, "MTRR fixed ranges ")) {
      FixedOn_ = Enabled(Text.substr(18));
      return Mark(Line, Section::Fixed);
    }
    if (StartsWith(Text, "MTRR variable ranges ")) {
      if (VariableLine_ != 0) {
        throw InputError(fmt::format("a second table of variable ranges (the first on line {}): give the log of one "
                                     "boot",
                                     VariableLine_));
      }
      MtrrsOn_ = Enabled(Text.substr(21));
      VariableLine_ = Line;
      return Mark(Line, Section::Variable);
    }
    if (StartsWith(Text, "TOM2: ")) {
      const std::vector<std::string> Parts = Words(Text.substr(6));
      // Only the first word is read, so the "aka 9216M" that follows the hex value is ignored.
      if (Parts.empty() || !AllHex(Parts[0])) throw InputError("TOM2: expected 16 hex digits, as \"TOM2: 0000000240000000\"");
      Tom2_ = ParseHexNumber(Parts[0]);
      // TOM2 keeps the current section, so table rows after it are still taken.
      return Mark(Line, In_);
    }
    // A line that does not parse as a row of the current section falls through, ends the section
    // and is skipped. Rows after it are then skipped too, until the next heading.
    if (In_ == Section::Fixed && ReadFixed(Text)) return Mark(Line, Section::Fixed);
    if (In_ == Section::Variable && ReadVariable(Text)) return Mark(Line, Section::Variable);
    In_ = Section::None;
    ++Skipped_;
  }

  // Both the default-type heading and the variable-range heading must have been read; the
  // fixed-range table and TOM2 are optional.
  RegisterDump State(std::optional<unsigned> AddressBits) const {
    if (DefaultLine_ == 0) throw InputError("no \"MTRR default type:\" line: paste the whole table Linux prints");
    if (VariableLine_ == 0) {
      throw InputError(fmt::format("line {}: no table of variable ranges (\"MTRR variable ranges enabled:\") follows",
                                   DefaultLine_));
    }
    RegisterDump Dump;
    mtrrmap::MtrrState &State = Dump.State;
    // Highest ORs TOM2 with every pair's base and mask, and the mask drops bits outside 12-51
    // before the narrowest width is chosen. By the header's rule, a mask of FFFF80000000 has bit
    // 47 set and so needs at least 48 bits.
    uint64_t Highest = Tom2_.value_or(0);
    for (const VariableLine &Pair : Variable_) Highest |= Pair.Base | Pair.Mask;
    State.AddressBits = CheckAddressBits(AddressBits.value_or(NarrowestAddressBits(Highest & 0x000FFFFFFFFFF000)));
    if (!AddressBits) Dump.Notes.push_back(InferredWidthNote(State.AddressBits));
    // The default type goes in the low bits, alongside the MTRR enable bit and the fixed-range
    // enable bit.
    State.DefType = (MtrrsOn_ ? mtrrmap::kDefTypeEnable : 0) | (FixedOn_ ? mtrrmap::kDefTypeFixedEnable : 0) | static_cast<uint64_t>(DefaultType_);
    // One register per listed row, left at 0 for disabled rows, so their valid bit stays clear.
    State.PhysBase.assign(Variable_.size(), 0);
    State.PhysMask.assign(Variable_.size(), 0);
    for (const VariableLine &Pair : Variable_) {
      if (!Pair.Valid) continue;
      // The position in Variable_ equals the pair number, because ReadVariable accepts pairs only
      // in order from 0.
      const size_t Index = static_cast<size_t>(&Pair - Variable_.data());
      // ReadVariable rejected bases and masks with any of the low 12 bits set, so the type and the
      // valid bit can be ORed in without clashing.
      State.PhysBase[Index] = Pair.Base | static_cast<uint64_t>(Pair.Type);
      State.PhysMask[Index] = Pair.Mask | mtrrmap::kPhysMaskValid;
    }
    Dump.PairCountKnown = true;
    // This must follow the DefType assignment: FixedRangesInEffect reads State to decide whether
    // missing fixed registers matter.
    SetFixed(Dump);
    State.Tom2 = Tom2_;
    Dump.Notes.push_back(fmt::format("read Linux's MTRR tables on lines {}-{}; skipped {} other line{}", FirstLine_,
                                     LastLine_, Skipped_, Skipped_ == 1 ? "" : "s"));
    return Dump;
  }

 private:
  enum class Section { None, Fixed, Variable };

  // FirstLine_ and LastLine_ bound the lines read as tables, for the note State adds.
  void Mark(size_t Line, Section Now) {
    In_ = Now;
    if (FirstLine_ == 0) FirstLine_ = Line;
    LastLine_ = Line;
  }

  // "00000-9FFFF write-back".
  bool ReadFixed(const std::string &Text) {
    // Only the exact form "XXXXX-YYYYY TYPE" is a row; anything else returns false so Read ends
    // the section. A well-formed but reversed range throws instead.
    const std::vector<std::string> Parts = Words(Text);
    if (Parts.size() != 2 || Parts[0].size() != 11 || Parts[0][5] != '-' || !AllHex(Parts[0].substr(0, 5)) ||
        !AllHex(Parts[0].substr(6))) {
      return false;
    }
    const uint64_t Begin = ParseHexNumber(Parts[0].substr(0, 5)), Last = ParseHexNumber(Parts[0].substr(6));
    if (Last < Begin) throw InputError(fmt::format("fixed range {}: ends before it begins", Parts[0]));
    // "00000-9FFFF" becomes Begin 0x00000 and End 0xA0000.
    Fixed_.push_back({Begin, Last + 1, KernelTypeNamed(Parts[1])});
    return true;
  }

  // "0 base 000000000000 mask FFFF80000000 write-back", or "2 disabled".
  bool ReadVariable(const std::string &Text) {
    const std::vector<std::string> Parts = Words(Text);
    if (Parts.empty() || !AllDigits(Parts[0])) return false;
    // A disabled row has exactly two words; any other row needs six: number, "base", hex, "mask",
    // hex, type.
    const bool Disabled = Parts.size() == 2 && Parts[1] == "disabled";
    if (!Disabled && (Parts.size() != 6 || Parts[1] != "base" || Parts[3] != "mask")) return false;
    const size_t Number = std::stoul(Parts[0]);
    // Requiring the number to equal the count so far rejects gaps and repeats, which lets State
    // use positions as pair numbers.
    if (Number != Variable_.size()) {
      throw InputError(fmt::format("pair {} where pair {} comes next: the table lists each pair once, in order", Number,
                                   Variable_.size()));
    }
    if (Number >= mtrrmap::kMaxPairs) throw InputError(fmt::format("pair {}: no such pair", Number));
    if (Disabled) {
      Variable_.push_back({0, 0, 0, false});
      return true;
    }
    if (!AllHex(Parts[2]) || !AllHex(Parts[4])) {
      throw InputError(fmt::format("pair {}: expected hex digits for the base and mask", Number));
    }
    const uint64_t Base = ParseHexNumber(Parts[2]), Mask = ParseHexNumber(Parts[4]);
    // Bits 0-11 are reserved for the type and valid bit added in State, so nonzero values there
    // are refused here.
    if (((Base | Mask) & kLowBits) != 0) {
      throw InputError(fmt::format("pair {}: base {} and mask {} are addresses of 4 KiB pages (ending in 000)", Number,
                                   Parts[2], Parts[4]));
    }
    Variable_.push_back({Base, Mask, KernelTypeNamed(Parts[5]), true});
    return true;
  }

  // The fixed-range registers from the listed ranges, which must fall on sub-range edges and
  // cover the first MiB; none listed leaves the registers missing where they are in effect.
  void SetFixed(RegisterDump &Dump) const {
    mtrrmap::MtrrState &State = Dump.State;
    // With no fixed rows, the fixed registers stay zero and are listed as missing only when
    // DefType puts them in effect.
    if (Fixed_.empty()) {
      if (mtrrmap::FixedRangesInEffect(State)) Dump.Missing.assign(mtrrmap::kFixedMsrs.begin(), mtrrmap::kFixedMsrs.end());
      return;
    }
    // Covered is the first address not yet filled; each range must begin exactly there, so the
    // ranges run in order with no gap or overlap.
    uint64_t Covered = 0;
    for (const FixedLine &Range : Fixed_) {
      if (Range.Begin != Covered) {
        throw InputError(fmt::format("fixed ranges: {:05X}-{:05X} follows {:05X}: they must cover the first MiB in order",
                                     Range.Begin, Range.End - 1, Covered));
      }
      // Walks the range one fixed-register field at a time. Each field gets the range's type in
      // its byte of its register, and the walk advances to the field's end. A range that ends
      // inside a field, or runs past the first MiB, is refused.
      for (uint64_t Address = Range.Begin; Address < Range.End;) {
        const mtrrmap::FixedField Field = mtrrmap::FixedFieldAt(Address);
        if (Field.Begin + Field.Size > Range.End || Address >= mtrrmap::kFixedLimit) {
          throw InputError(fmt::format("fixed range {:05X}-{:05X}: does not end on a sub-range's edge", Range.Begin,
                                       Range.End - 1));
        }
        State.Fixed[Field.Register] |= static_cast<uint64_t>(Range.Type) << (8 * Field.Field);
        Address = Field.Begin + Field.Size;
      }
      Covered = Range.End;
    }
    // The last range must end exactly at kFixedLimit, so the whole first MiB is covered.
    if (Covered != mtrrmap::kFixedLimit) {
      throw InputError(fmt::format("fixed ranges end at {:05X}: they must cover the first MiB", Covered));
    }
  }

  // Line-number fields use 0 for "not seen", since real lines start at 1.
  Section In_ = Section::None;
  size_t DefaultLine_ = 0, VariableLine_ = 0, FirstLine_ = 0, LastLine_ = 0, Skipped_ = 0;
  int DefaultType_ = 0;
  bool FixedOn_ = false, MtrrsOn_ = false;
  std::vector<FixedLine> Fixed_;
  std::vector<VariableLine> Variable_;
  std::optional<uint64_t> Tom2_;
};

}  // namespace

// Tests only for the three table headings; rows and the TOM2 line do not count.
bool IsBootLogTableLine(const std::string &Message) {
  const std::string Text = WithoutMtrrPrefix(Message);
  return StartsWith(Text, "MTRR default type:") || StartsWith(Text, "MTRR variable ranges ") ||
         StartsWith(Text, "MTRR fixed ranges ");
}

// Line numbers in errors and notes are 1-based positions in Text. Lines whose message is empty are
// not passed to Read, so they are not counted as skipped.
RegisterDump ParseBootLog(const std::string &Text, std::optional<unsigned> AddressBits) {
  TableReader Tables;
  const std::vector<std::string> Lines = SplitLines(Text);
  for (size_t Index = 0; Index < Lines.size(); ++Index) {
    const std::string Message = MessageOf(Lines[Index]);
    if (Message.empty()) continue;
    try {
      Tables.Read(Message, Index + 1);
    } catch (const InputError &Error) {
      throw InputError(fmt::format("line {}: {}", Index + 1, Error.what()));
    }
  }
  return Tables.State(AddressBits);
}

}  // namespace cachectl
