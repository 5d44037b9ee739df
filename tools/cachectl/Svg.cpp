/*
 * Draws an MTRR state as an SVG document with two rows of coloured bands: the first MiB to scale,
 * and the whole address space with logarithmic widths. Both rows come from one compact map,
 * clipped by BandsOf and handed to a Panel, which fixes each band's width once and then maps
 * addresses to x positions. RenderSvg stacks the title, legend, headings, each row's Draw output
 * and warning marks, and the wrapped warning list. Only after that does it set the document
 * height, from the last y it used. Every piece of outside text passes through Escape before it
 * enters the markup. CheckSvgPath tests a destination before a run, and WriteSvgFile writes the
 * finished text.
 */
#include "Svg.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ScenarioFile.h"
#include "Utf8Text.h"

namespace cachectl {
namespace {

using mtrrmap::MapEntry;
using mtrrmap::MemoryType;

// The x of the left edge of both rows, the headings and every text line; the canvas is kLeft +
// kWidth + kRightMargin = 1270 wide.
constexpr double kLeft = 20;
// Panel scales its band widths so that each row adds up to exactly this.
constexpr double kWidth = 1160;
constexpr double kRightMargin = 90;  // room for the last address label, which slants right
constexpr double kBarHeight = 44;
// A label's drawn width is estimated as its byte count times this.
constexpr double kFontWidth = 6.6;  // average advance of the 11-pixel sans-serif text, for fitting
// The upper bound of the to-scale row, which shows [0, 1 MiB).
constexpr uint64_t kOneMiB = 0x100000;
// Wrap starts a new line before a line would pass this many bytes.
constexpr size_t kWrapColumns = 170;

// Text as XML character data: well-formed UTF-8 (see ValidUtf8), the markup characters escaped,
// and the characters XML 1.0 forbids (controls other than tab and newlines, U+FFFE, U+FFFF)
// replaced by U+FFFD as ill-formed bytes are.
std::string Escape(const std::string &Text) {
  // Validation comes first, so the byte tests below see only whole, well-formed sequences; a byte
  // below 0x20 is then always a single ASCII character.
  const std::string Valid = ValidUtf8(Text);
  std::string Out;
  for (size_t I = 0; I < Valid.size(); ++I) {
    const char C = Valid[I];
    const bool Control = static_cast<unsigned char>(C) < 0x20 && C != '\t' && C != '\n' && C != '\r';
    // Matches the three-byte sequences EF BF BE and EF BF BF (U+FFFE, U+FFFF); the I + 2 check
    // keeps a two-byte tail at the end from being read past.
    const bool NonCharacter = Valid.compare(I, 2, "\xEF\xBF") == 0 && I + 2 < Valid.size() &&
                              (Valid[I + 2] == '\xBE' || Valid[I + 2] == '\xBF');
    if (Control || NonCharacter) {
      Out += "\xEF\xBF\xBD";
      // Skip the two trailing bytes as well, so the whole noncharacter becomes a single U+FFFD.
      if (NonCharacter) I += 2;
      continue;
    }
    // Only these four are escaped: the outputs are used as element text and in titles, and
    // attributes are written with double quotes.
    switch (C) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      default: Out += C;
    }
  }
  return Out;
}

// Legend uses this same function, so the swatches always match the bands. Undefined, and any value
// outside the listed types, gets the dark grey.
const char *Fill(MemoryType Type) {
  switch (Type) {
    case MemoryType::Uncacheable: return "#d9534f";
    case MemoryType::WriteCombining: return "#9b59b6";
    case MemoryType::WriteThrough: return "#3a87c8";
    case MemoryType::WriteProtected: return "#f0ad4e";
    case MemoryType::WriteBack: return "#4cae4c";
    case MemoryType::Undefined: break;
  }
  return "#333333";
}

// One band: a stretch of one type, or what the compact map gives as a repeat or leaves mixed.
struct Band {
  // Begin and End are already clipped to the panel's range by BandsOf.
  uint64_t Begin;
  uint64_t End;
  std::string Name;  // "WB", "repeat", "mixed"
  std::string Fill;
  std::string Label;  // the text inside, when it fits
  // Plain bands keep the white default; repeat and mixed bands set black, because their fills are
  // light.
  const char *TextFill = "#ffffff";
};

// "UC, WB": the types a repeated pattern holds, in order of first appearance.
std::string PatternTypes(const std::vector<MapEntry> &Pattern) {
  // A name is skipped if Text already contains it, so the pattern UC, WB, UC gives "UC, WB".
  // Entries that are not plain count as "...".
  std::string Text;
  for (const MapEntry &Entry : Pattern) {
    const std::string Name = Entry.What == MapEntry::Kind::Plain ? mtrrmap::ShortName(Entry.Type) : "...";
    if (Text.find(Name) == std::string::npos) Text += (Text.empty() ? "" : ", ") + Name;
  }
  return Text;
}

// Each map entry is clipped to [Low, High), and entries with nothing left are dropped; bands keep
// the map's order. For example, an entry [0x80000, 0x200000) with High 0x100000 becomes the band
// [0x80000, 0x100000).
std::vector<Band> BandsOf(const std::vector<MapEntry> &Map, uint64_t Low, uint64_t High) {
  std::vector<Band> Bands;
  for (const MapEntry &Entry : Map) {
    const uint64_t Begin = std::max(Entry.Begin, Low);
    const uint64_t End = std::min(Entry.End, High);
    if (Begin >= End) continue;
    switch (Entry.What) {
      case MapEntry::Kind::Plain:
        Bands.push_back({Begin, End, mtrrmap::ShortName(Entry.Type), Fill(Entry.Type), mtrrmap::ShortName(Entry.Type)});
        break;
      case MapEntry::Kind::Repeat:
        Bands.push_back({Begin, End, "repeat", "url(#repeat)",
                         fmt::format("{} every {}", PatternTypes(Entry.Pattern), mtrrmap::HumanSize(Entry.Period)),
                         "#000000"});
        break;
      case MapEntry::Kind::Mixed:
        Bands.push_back({Begin, End, "mixed", "#999999", "mixed types", "#000000"});
        break;
    }
  }
  return Bands;
}

// A row of bands between Left and Left + Width, either to scale or with widths that grow with the
// logarithm of each band's size (a 4 KiB band weighs 1, each doubling adds 1).
class Panel {
 public:
  // Widths are computed once here; Low, High and X then read the first and last band, so a panel
  // needs at least one band.
  Panel(std::vector<Band> Bands, bool Logarithmic, double Top) : Bands_(std::move(Bands)), Top_(Top) {
    double Total = 0;
    for (const Band &Item : Bands_) {
      const double Size = static_cast<double>(Item.End - Item.Begin);
      // On the log scale a band of 2^n bytes weighs n - 11, with at least 1. So 4 KiB (2^12)
      // weighs 1, 8 KiB weighs 2, 1 GiB (2^30) weighs 19, and anything under 8 KiB weighs 1.
      Widths_.push_back(Logarithmic ? std::max(1.0, std::log2(Size) - 11) : Size);
      Total += Widths_.back();
    }
    // Normalise the widths so that the row spans exactly kWidth.
    for (double &Width : Widths_) Width *= kWidth / Total;
  }

  // Adds up widths until it reaches the band holding Address, then interpolates linearly inside
  // that band, even on the log scale. An address before a band's Begin (in a gap) maps to that
  // band's left edge, and one past the last End maps to the right edge.
  double X(uint64_t Address) const {
    double X = kLeft;
    for (size_t I = 0; I < Bands_.size(); ++I) {
      if (Address < Bands_[I].End) {
        const double Part = Address <= Bands_[I].Begin ? 0
                                                       : static_cast<double>(Address - Bands_[I].Begin) /
                                                             static_cast<double>(Bands_[I].End - Bands_[I].Begin);
        return X + Part * Widths_[I];
      }
      X += Widths_[I];
    }
    return X;
  }

  uint64_t Low() const { return Bands_.front().Begin; }
  uint64_t High() const { return Bands_.back().End; }
  double Top() const { return Top_; }

  // The bands, the type inside each that is wide enough, and the address of every edge below,
  // leaving out an edge's label where it would overlap the one before.
  std::string Draw() const {
    std::string Out;
    double X = kLeft;
    // Starts far to the left, so the first edge always gets its label.
    double LastLabel = -100;
    for (size_t I = 0; I < Bands_.size(); ++I) {
      const Band &Item = Bands_[I];
      Out += fmt::format(
          "<rect class=\"band\" data-type=\"{}\" data-begin=\"{:#x}\" data-end=\"{:#x}\" x=\"{:.2f}\" y=\"{:.1f}\" "
          "width=\"{:.2f}\" height=\"{}\" fill=\"{}\" stroke=\"#ffffff\" stroke-width=\"0.5\"><title>{} {}</title></rect>\n",
          Item.Name, Item.Begin, Item.End, X, Top_, Widths_[I], kBarHeight, Item.Fill,
          Escape(mtrrmap::FormatRange(Item.Begin, Item.End)), Item.Name);
      const std::string Size = mtrrmap::HumanSize(Item.End - Item.Begin);
      const double Middle = X + Widths_[I] / 2;
      // Two lines (type at +19, size at +34) need room for the longer text plus 4 px; otherwise
      // the type alone, centred at +26, needs its length plus 2 px; otherwise the band stays
      // blank. For "WB" sized "4 KiB", that means more than 37 px for two lines, or more than 15.2
      // px for one.
      if (Widths_[I] > kFontWidth * static_cast<double>(std::max(Item.Label.size(), Size.size())) + 4) {
        Out += fmt::format("<text class=\"type\" x=\"{:.2f}\" y=\"{:.1f}\" text-anchor=\"middle\" fill=\"{}\" "
                           "font-weight=\"bold\">{}</text>\n",
                           Middle, Top_ + 19, Item.TextFill, Escape(Item.Label));
        Out += fmt::format("<text class=\"size\" x=\"{:.2f}\" y=\"{:.1f}\" text-anchor=\"middle\" fill=\"{}\">{}</text>\n",
                           Middle, Top_ + 34, Item.TextFill, Size);
      } else if (Widths_[I] > kFontWidth * static_cast<double>(Item.Label.size()) + 2) {
        Out += fmt::format("<text class=\"type\" x=\"{:.2f}\" y=\"{:.1f}\" text-anchor=\"middle\" fill=\"{}\" "
                           "font-weight=\"bold\">{}</text>\n",
                           Middle, Top_ + 26, Item.TextFill, Escape(Item.Label));
      }
      // Edge labels stay at least 12 px apart. A skipped label leaves LastLabel alone, so the gap
      // is measured from the last label drawn.
      if (X - LastLabel >= 12) {
        Out += AddressLabel(X, Item.Begin);
        LastLabel = X;
      }
      X += Widths_[I];
    }
    // The right edge of the last band, labelled with High() under the same spacing rule.
    if (X - LastLabel >= 12) Out += AddressLabel(X, High());
    return Out;
  }

 private:
  // A 5-px tick below the bar, and the address text starting 9 px below the bar, rotated 60
  // degrees so it slants right into kRightMargin.
  std::string AddressLabel(double X, uint64_t Address) const {
    return fmt::format("<line x1=\"{0:.2f}\" y1=\"{1:.1f}\" x2=\"{0:.2f}\" y2=\"{2:.1f}\" stroke=\"#444444\"/>\n"
                       "<text class=\"address\" transform=\"translate({0:.2f},{3:.1f}) rotate(60)\">{4:#x}</text>\n",
                       X, Top_ + kBarHeight, Top_ + kBarHeight + 5, Top_ + kBarHeight + 9, Address);
  }

  std::vector<Band> Bands_;
  std::vector<double> Widths_;
  double Top_;
};

// Marks above Panel the memory each warning concerns, with the warning's number.
std::string WarningMarks(const Panel &Row, const std::vector<Warning> &Warnings) {
  std::string Out;
  for (size_t Index = 0; Index < Warnings.size(); ++Index) {
    // The bar above the band sits 6, 15 or 24 px above the row, chosen by Index mod 3, so marks of
    // neighbouring warnings do not share a line.
    const double Y = Row.Top() - 6 - 9 * static_cast<double>(Index % 3);
    for (const mtrrmap::Interval &Range : Warnings[Index].Ranges) {
      const uint64_t Begin = std::max(Range.Begin, Row.Low());
      const uint64_t End = std::min(Range.End, Row.High());
      if (Begin >= End) continue;
      // At least 2 px wide, so a tiny range on the log row still shows.
      const double X1 = Row.X(Begin), X2 = std::max(Row.X(End), X1 + 2);
      Out += fmt::format(
          "<g class=\"warning-mark\" data-warning=\"{0}\"><rect x=\"{1:.2f}\" y=\"{2:.1f}\" width=\"{3:.2f}\" height=\"{4:.1f}\" "
          "fill=\"none\" stroke=\"#b00000\" stroke-width=\"2\" stroke-dasharray=\"4 2\"/>"
          "<line x1=\"{1:.2f}\" y1=\"{5:.1f}\" x2=\"{6:.2f}\" y2=\"{5:.1f}\" stroke=\"#b00000\" stroke-width=\"3\"/>"
          "<text x=\"{1:.2f}\" y=\"{7:.1f}\" fill=\"#b00000\" font-weight=\"bold\">{0}</text></g>\n",
          Index + 1, X1, Row.Top(), X2 - X1, kBarHeight, Y, X2, Y - 2);
    }
  }
  return Out;
}

// Splits on single spaces. Continuation lines start with four spaces, and a word longer than
// kWrapColumns stays whole on its own line.
std::vector<std::string> Wrap(const std::string &Text) {
  std::vector<std::string> Lines;
  std::string Line;
  size_t At = 0;
  while (At < Text.size()) {
    size_t Space = Text.find(' ', At);
    if (Space == std::string::npos) Space = Text.size();
    const std::string Word = Text.substr(At, Space - At);
    if (!Line.empty() && Line.size() + 1 + Word.size() > kWrapColumns) {
      Lines.push_back(Line);
      Line = "    ";
    }
    // No separator at the start of the first line or right after the continuation indent.
    Line += (Line.empty() || Line == "    " ? "" : " ") + Word;
    // When no space is left, At passes the end of the text and the loop ends.
    At = Space + 1;
  }
  if (!Line.empty()) Lines.push_back(Line);
  return Lines;
}

// Six swatches, 90 px apart, with the text baseline at Y and each swatch 11 px above it.
std::string Legend(double Y) {
  std::string Out;
  double X = kLeft;
  for (MemoryType Type : {MemoryType::Uncacheable, MemoryType::WriteCombining, MemoryType::WriteThrough,
                          MemoryType::WriteProtected, MemoryType::WriteBack, MemoryType::Undefined}) {
    Out += fmt::format("<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"14\" height=\"14\" fill=\"{}\"/>"
                       "<text x=\"{:.1f}\" y=\"{:.1f}\">{}</text>\n",
                       X, Y - 11, Fill(Type), X + 18, Y, mtrrmap::ShortName(Type));
    X += 90;
  }
  return Out;
}

std::string Heading(double Y, const std::string &Text) {
  return fmt::format("<text class=\"heading\" x=\"{}\" y=\"{:.1f}\" font-weight=\"bold\">{}</text>\n", kLeft, Y,
                     Escape(Text));
}

}  // namespace

std::string RenderSvg(const std::string &Title, const mtrrmap::MtrrState &State, const std::vector<Warning> &Warnings) {
  const std::vector<MapEntry> Map = mtrrmap::CompactMap(State);
  const uint64_t Limit = mtrrmap::AddressLimit(State);
  // The two rows sit at tops 110 and 270, and each heading is placed 36 px above its row.
  const Panel Low(BandsOf(Map, 0, kOneMiB), false, 110);
  const Panel Whole(BandsOf(Map, 0, Limit), true, 270);

  std::string Body;
  Body += fmt::format("<text class=\"title\" x=\"{}\" y=\"24\" font-size=\"15\" font-weight=\"bold\">{}</text>\n", kLeft,
                      Escape(Title));
  Body += Legend(48);
  Body += Heading(Low.Top() - 36, fmt::format("the first MiB, to scale{}", mtrrmap::FixedRangesInEffect(State)
                                                                         ? " (the fixed-range MTRRs govern it)"
                                                                         : ""));
  Body += Low.Draw() + WarningMarks(Low, Warnings);
  Body += Heading(Whole.Top() - 36,
                  fmt::format("the whole physical address space, [0, {}) ({}-bit): band widths grow with the "
                              "logarithm of the size",
                              mtrrmap::HumanSize(Limit), State.AddressBits));
  Body += Whole.Draw() + WarningMarks(Whole, Warnings);

  // Y tracks the baseline of the last text. Starting 95 px below the whole-space bar leaves room
  // for its slanted address labels.
  double Y = Whole.Top() + kBarHeight + 95;
  if (!Warnings.empty()) {
    Body += Heading(Y, "warnings (marked above the bands by number):");
    for (size_t Index = 0; Index < Warnings.size(); ++Index) {
      for (const std::string &Line : Wrap(fmt::format("{}. {}", Index + 1, Warnings[Index].Message))) {
        Y += 15;
        Body += fmt::format("<text class=\"warning\" x=\"{}\" y=\"{:.1f}\" fill=\"#b00000\">{}</text>\n", kLeft, Y,
                            Escape(Line));
      }
    }
  }
  // With no warnings, Y stays 270 + 44 + 95 = 409, so Height is 429; each wrapped warning line
  // adds 15.
  const double Height = Y + 20;
  // The viewBox equals the pixel size, so one unit is one pixel. The defs hold the striped
  // "repeat" pattern used by repeat bands, and a white rectangle forms the background.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0:.0f}\" height=\"{1:.0f}\" viewBox=\"0 0 {0:.0f} {1:.0f}\" "
      "font-family=\"sans-serif\" font-size=\"11\">\n"
      "<defs><pattern id=\"repeat\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\" "
      "patternTransform=\"rotate(45)\"><rect width=\"8\" height=\"8\" fill=\"#f4f4f4\"/>"
      "<rect width=\"3\" height=\"8\" fill=\"#dddddd\"/></pattern></defs>\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n{2}</svg>\n",
      kLeft + kWidth + kRightMargin, Height, Body);
}

// Checks in order: an empty name, a directory, then (for a new file) whether its directory exists,
// then write permission. The error_code overloads keep filesystem failures from throwing; a query
// that fails reads as false.
void CheckSvgPath(const std::string &Path) {
  namespace fs = std::filesystem;
  if (Path.empty()) throw InputError("--svg: the file name is empty");
  std::error_code Error;
  const fs::path File(Path);
  if (fs::is_directory(File, Error)) throw InputError(fmt::format("--svg {}: is a directory", Path));
  const bool Exists = fs::exists(File, Error);
  // A bare file name such as "out.svg" is checked against the current directory.
  const fs::path Directory = File.has_parent_path() ? File.parent_path() : fs::path(".");
  if (!Exists && !fs::is_directory(Directory, Error)) {
    throw InputError(fmt::format("--svg {}: cannot write the file: no directory {}", Path, Directory.string()));
  }
  // An existing file must itself be writable; a new one needs a writable directory. The message
  // carries access's errno text.
  if (access(Exists ? Path.c_str() : Directory.c_str(), W_OK) != 0) {
    throw InputError(fmt::format("--svg {}: cannot write the file: {}", Path, std::strerror(errno)));
  }
}

void WriteSvgFile(const std::string &Path, const std::string &Svg) {
  // A file that fails to open leaves the stream failed, so the same check below reports it.
  std::ofstream Out(Path, std::ios::binary);
  Out << Svg;
  // Closing before the test makes a failed flush of the buffered text show in the stream state.
  Out.close();
  if (!Out) throw InputError(fmt::format("--svg {}: cannot write the file", Path));
}

}  // namespace cachectl
