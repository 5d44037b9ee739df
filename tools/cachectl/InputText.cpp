/*
 * Turns files, pasted log lines, JSON text and number strings into values, reporting any problem
 * as an InputError whose message says what was wrong. ReadInputFile reads a path or standard input
 * up to kMaxInputBytes; SplitLines and MessageOf then cut text into lines and strip what pasting
 * puts around kernel messages. ParseJsonText parses through a callback that refuses deep nesting
 * and repeated keys while the document is being built. The number parsers all go through Digits,
 * which checks for overflow before every digit, so every accepted number fits in 64 bits. The
 * functions share no state.
 */
#include "InputText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>

namespace cachectl {
namespace {

using nlohmann::json;

bool HasHexPrefix(const std::string &Text) { return Text.size() >= 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X'); }

// Digits in Base (10 or 16), all of Digits and at least one; nullopt on anything else or on
// overflow (then *Overflow is set).
std::optional<uint64_t> Digits(const std::string &Digits, unsigned Base, bool *Overflow = nullptr) {
  // An empty digit string is refused rather than read as zero, so "" and a bare "0x" are not
  // numbers.
  if (Digits.empty()) return std::nullopt;
  uint64_t Value = 0;
  for (char C : Digits) {
    const unsigned char U = static_cast<unsigned char>(C);
    unsigned Digit;
    if (std::isdigit(U)) Digit = static_cast<unsigned>(C - '0');
    else if (Base == 16 && std::isxdigit(U)) Digit = static_cast<unsigned>(std::tolower(U) - 'a' + 10);
    else return std::nullopt;
    // Value * Base + Digit fits exactly when Value <= (max - Digit) / Base. In base 10 with Value
    // 1844674407370955161, Digit 5 passes and gives the maximum, while Digit 6 fails because (max
    // - 6) / 10 is 1844674407370955160.
    if (Value > (std::numeric_limits<uint64_t>::max() - Digit) / Base) {
      if (Overflow != nullptr) *Overflow = true;
      return std::nullopt;
    }
    Value = Value * Base + Digit;
  }
  return Value;
}

// A number without a unit: decimal, or hexadecimal after 0x.
std::optional<uint64_t> PlainNumber(const std::string &Text, bool *Overflow = nullptr) {
  // After a bare "0x", Digits gets an empty string, which returns nullopt without setting
  // *Overflow, so the error reads "not a number".
  return HasHexPrefix(Text) ? Digits(Text.substr(2), 16, Overflow) : Digits(Text, 10, Overflow);
}

// Closes the descriptor it holds when it goes out of scope, so every throw in ReadInputFile
// releases the file.
class FileDescriptor {
 public:
  explicit FileDescriptor(int Fd) : Fd_(Fd) {}
  ~FileDescriptor() {
    // Standard input (0) is never closed, and neither is a negative value from a failed open.
    if (Fd_ > STDIN_FILENO) close(Fd_);
  }
  int Get() const { return Fd_; }

 private:
  int Fd_;
};

}  // namespace

std::string Lowercase(std::string Text) {
  for (char &C : Text) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Text;
}

std::string ReadInputFile(const std::string &Path) {
  const FileDescriptor File(Path == "-" ? STDIN_FILENO : open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (File.Get() < 0) throw InputError(fmt::format("{}: cannot open: {}", Path, std::strerror(errno)));
  struct stat Info {};
  // A directory gets its own message. If fstat itself fails, reading goes ahead and any failure is
  // reported by read.
  if (fstat(File.Get(), &Info) == 0 && S_ISDIR(Info.st_mode)) throw InputError(fmt::format("{}: is a directory", Path));
  std::string Text;
  char Buffer[65536];
  for (;;) {
    const ssize_t Count = read(File.Get(), Buffer, sizeof Buffer);
    if (Count == 0) break;
    if (Count < 0) {
      if (errno == EINTR) continue;
      throw InputError(fmt::format("{}: cannot read: {}", Path, std::strerror(errno)));
    }
    // The size is checked before appending, so Text never grows past kMaxInputBytes, while a file
    // of exactly that size is accepted.
    if (Text.size() + static_cast<size_t>(Count) > kMaxInputBytes) {
      throw InputError(fmt::format("{}: larger than {} MiB", Path, kMaxInputBytes >> 20));
    }
    Text.append(Buffer, static_cast<size_t>(Count));
  }
  return Text;
}

// A final '\n' adds no empty last line and empty text gives no lines, but an empty line between
// two newlines is kept: "a\n\nb" gives "a", "", "b".
std::vector<std::string> SplitLines(const std::string &Text) {
  std::vector<std::string> Lines;
  for (size_t Start = 0; Start < Text.size();) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    Lines.push_back(Text.substr(Start, End - Start));
    if (!Lines.back().empty() && Lines.back().back() == '\r') Lines.back().pop_back();
    Start = End + 1;
  }
  return Lines;
}

std::string MessageOf(const std::string &Line) {
  // Skips blanks, tabs and mail quoting such as "> > " all at once.
  size_t At = Line.find_first_not_of(" \t>");
  if (At == std::string::npos) return "";
  // A syslog or journal line: the message follows "kernel: " after the date and host.
  if (const size_t Kernel = Line.find("kernel: ", At); Kernel != std::string::npos && Kernel < At + 64) {
    // Kernel + 7 is the blank after "kernel:"; this skips it and any further blanks.
    At = Line.find_first_not_of(' ', Kernel + 7);
    if (At == std::string::npos) return "";
  }
  if (Line[At] == '<') {  // a log level, "<6>"
    const size_t Close = Line.find('>', At);
    // Takes at most three characters between the brackets ("<6>" has Close - At == 2), so a longer
    // "<...>" stays part of the message.
    if (Close != std::string::npos && Close - At <= 4) At = Close + 1;
  }
  // After a log level, At can sit at the end of the line, so it is checked before indexing.
  if (At < Line.size() && Line[At] == '[') {  // a timestamp
    const size_t Close = Line.find(']', At);
    if (Close != std::string::npos && Close - At <= 40) At = Close + 1;
  }
  const size_t Begin = Line.find_first_not_of(" \t", At);
  if (Begin == std::string::npos) return "";
  // Begin was found, so find_last_not_of also finds a character and the length is at least one.
  return Line.substr(Begin, Line.find_last_not_of(" \t") - Begin + 1);
}

json ParseJsonText(const std::string &Text) {
  // The callback sees each value with its depth as the parser builds it, so that a deep document
  // is refused before anything walks it recursively; it also sees each key, so that an object
  // naming one twice is refused rather than read as its last.
  std::vector<std::set<std::string>> Keys;
  std::vector<std::string> Path;
  const json::parser_callback_t Check = [&](int Depth, json::parse_event_t Event, json &Parsed) {
    // InputError does not derive from json::exception, so this throw passes through the catch
    // clauses below unchanged.
    if (Depth > kMaxJsonDepth) throw InputError(fmt::format("not read: nested deeper than {} levels", kMaxJsonDepth));
    switch (Event) {
      case json::parse_event_t::object_start: Keys.emplace_back(); break;
      case json::parse_event_t::object_end:
        Keys.pop_back();
        // Trims the key path to the objects that are still open.
        Path.resize(std::min(Path.size(), Keys.size()));
        break;
      case json::parse_event_t::key: {
        const std::string &Key = Parsed.get_ref<const std::string &>();
        // Path.back() will hold the key in the innermost object, and the entries before it hold
        // the keys leading into that object.
        Path.resize(Keys.size());
        if (!Keys.back().insert(Key).second) {
          std::string Where;
          // Joins the keys of the enclosing objects only. For {"a":{"x":1,"x":2}}, Path is
          // ["a","x"] and Where is "a".
          for (size_t Level = 0; Level + 1 < Path.size(); ++Level) Where += (Where.empty() ? "" : ".") + Path[Level];
          // dump() quotes and escapes the key.
          throw InputError(fmt::format("not read: the key {} appears twice in {}", json(Key).dump(),
                                       Where.empty() ? "the document's object" : "\"" + Where + "\""));
        }
        Path.back() = Key;
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    return json::parse(Text, Check);
  } catch (const json::parse_error &Error) {
    throw InputError(fmt::format("not valid JSON (byte {})", Error.byte));
  } catch (const json::out_of_range &) {
    throw InputError("not read: a number too large for JSON (more than about 1.8e308)");
  } catch (const json::exception &Error) {
    throw InputError(fmt::format("not read: {}", Error.what()));
  }
}

std::string Brief(const json &Value) {
  if (Value.is_array()) return "an array";
  if (Value.is_object()) return "an object";
  if (Value.is_string() && Value.get_ref<const std::string &>().size() > 40) {
    return json(Value.get_ref<const std::string &>().substr(0, 40)).dump() + "...";
  }
  return Value.dump();
}

uint64_t ParseSize(const std::string &Text) {
  std::string Number = Text;
  unsigned Shift = 0;
  const std::string Lowered = Lowercase(Text);
  // The suffix is matched in any case on Lowered, while the digits are cut from Text itself.
  // Example: "0x10K" gives Number "0x10" = 16 and Shift 10, so the result is 16384.
  for (const auto &[Suffix, Bits] : {std::pair{"kib", 10u}, {"mib", 20u}, {"gib", 30u}, {"k", 10u}, {"m", 20u}, {"g", 30u}}) {
    const std::string S = Suffix;
    // At least one character must come before the suffix, so a bare "K" is tried as the number "K"
    // and refused.
    if (Lowered.size() > S.size() && Lowered.compare(Lowered.size() - S.size(), S.size(), S) == 0) {
      Number = Text.substr(0, Text.size() - S.size());
      Shift = Bits;
      break;
    }
  }
  bool Overflow = false;
  const std::optional<uint64_t> Value = PlainNumber(Number, &Overflow);
  if (!Value) {
    throw InputError(fmt::format("{}: \"{}\" (decimal, or 0x and hex digits, optionally with K, M or G)",
                                 Overflow ? "too large" : "not a number", Text));
  }
  // Refuses values whose shift would drop high bits, such as anything above max >> 30 with G.
  if (Shift != 0 && *Value > (std::numeric_limits<uint64_t>::max() >> Shift)) {
    throw InputError(fmt::format("too large: \"{}\"", Text));
  }
  return *Value << Shift;
}

uint64_t ParseNumber(const std::string &Text) {
  bool Overflow = false;
  const std::optional<uint64_t> Value = PlainNumber(Text, &Overflow);
  if (!Value) throw InputError(fmt::format("{}: \"{}\" (decimal, or 0x and hex digits)", Overflow ? "too large" : "not a number", Text));
  return *Value;
}

uint64_t ParseHexNumber(const std::string &Text) {
  // No overflow flag is passed, so a number that is too long gets the same message as a malformed
  // one.
  const std::optional<uint64_t> Value = Digits(HasHexPrefix(Text) ? Text.substr(2) : Text, 16);
  if (!Value) throw InputError(fmt::format("not a hexadecimal number of at most 64 bits: \"{}\"", Text));
  return *Value;
}

int64_t ParseSignedNumber(const std::string &Text) {
  const bool Negative = !Text.empty() && Text[0] == '-';
  const std::optional<uint64_t> Magnitude = PlainNumber(Negative ? Text.substr(1) : Text);
  // The negative limit is 2^63, so "-9223372036854775808" is accepted, but its positive
  // counterpart is not.
  const uint64_t Limit = Negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (!Magnitude || *Magnitude > Limit) throw InputError(fmt::format("not a number: \"{}\"", Text));
  // Negation is done in unsigned arithmetic and then converted: "-1" gives 0 - 1 =
  // 0xFFFFFFFFFFFFFFFF, which becomes -1.
  return Negative ? static_cast<int64_t>(0 - *Magnitude) : static_cast<int64_t>(*Magnitude);
}

}  // namespace cachectl
