// Reading what people hand to cachectl: files, JSON documents and numbers. Every function turns
// bytes or text into a value or an InputError that says what was wrong (callers add where), so
// that the parsers can be driven directly, by tests and fuzzers alike.
#ifndef CACHECTL_INPUT_TEXT_H_
#define CACHECTL_INPUT_TEXT_H_

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace cachectl {

// Bad input; the message says what and where.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text in lower case (ASCII), for names read in any case.
std::string Lowercase(std::string Text);

// The largest input file cachectl reads.
constexpr size_t kMaxInputBytes = 16 << 20;

// The whole file at Path ("-": standard input); errors name the path.
std::string ReadInputFile(const std::string &Path);

// Text as lines, without their '\n' or a '\r' before it.
std::vector<std::string> SplitLines(const std::string &Text);

// What a kernel message line says, without what pasting adds around it: blanks, mail quoting
// ("> > "), a syslog or journal prefix ("Dec 15 01:00:00 host kernel: "), a log level ("<6>") and
// a timestamp ("[    0.000000] ", or dmesg -T's "[Tue Dec 15 01:00:00 2026] ").
std::string MessageOf(const std::string &Line);

// The deepest nesting a JSON document may have.
constexpr int kMaxJsonDepth = 64;

// A JSON document; errors give the byte where parsing stopped, or the object that names a key
// twice (which JSON leaves ambiguous: some readers take the first, some the last).
nlohmann::json ParseJsonText(const std::string &Text);

// A JSON value as a short phrase for an error message: a scalar as written (strings cut short),
// "an array" or "an object".
std::string Brief(const nlohmann::json &Value);

// The one number format of scenarios, --op and dumps: decimal digits, or 0x (or 0X) and
// hexadecimal digits in any case; either optionally followed by K, M or G (or KiB, MiB, GiB).
// A leading 0 is just a zero: "0640K" is 640 KiB.
uint64_t ParseSize(const std::string &Text);

// A number in the same format without a unit, e.g. an MSR number.
uint64_t ParseNumber(const std::string &Text);

// Hexadecimal digits, with or without 0x, as rdmsr prints them: "c06", "0000000000000c06", "0xC06".
uint64_t ParseHexNumber(const std::string &Text);

// A signed number in the ParseSize format without a unit, e.g. a cache type "-1" or "0x7".
int64_t ParseSignedNumber(const std::string &Text);

}  // namespace cachectl

#endif  // CACHECTL_INPUT_TEXT_H_
