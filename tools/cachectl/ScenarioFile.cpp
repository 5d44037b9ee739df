/*
 * Parses cache-control scenarios, written either as JSON documents or as colon-separated strings,
 * into romrunner::Scenario. Every failure is an InputError. Each parse step runs inside At, which
 * prefixes the message with where the fault was, so errors read like "operations[2].set.base:
 * ...", and LoadScenario adds the file path in front. An operation may be a string, handled by
 * ParseOperation, or a single-key object, handled by ParseOperationObject. Both reduce their
 * fields to text and hand them to the same ParseSize, ParseNumber and ParseCacheType, so a value
 * is read the same way in either form. Unknown keys are rejected at each level.
 */
#include "ScenarioFile.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace cachectl {
namespace {

using nlohmann::json;

std::vector<std::string> Split(const std::string &Text, char Separator) {
  // std::getline drops a trailing empty field, so one is appended when Text ends in Separator.
  // "set:0:3G:" therefore gives four parts and is parsed as a set with an empty type, rather than
  // as three parts. Empty Text gives no parts.
  std::vector<std::string> Parts;
  std::istringstream In(Text);
  for (std::string Part; std::getline(In, Part, Separator);) Parts.push_back(Part);
  if (!Text.empty() && Text.back() == Separator) Parts.emplace_back();
  return Parts;
}

// A JSON value that may be a number or a string, as text for the string parsers.
std::string AsText(const json &Value, const std::string &Where) {
  // JSON integers are turned back into decimal text, so the parsers see a single form. Unsigned is
  // tested first, so values above INT64_MAX keep their value. Floats, booleans, null, arrays and
  // objects are refused.
  if (Value.is_string()) return Value.get<std::string>();
  if (Value.is_number_unsigned()) return std::to_string(Value.get<uint64_t>());
  if (Value.is_number_integer()) return std::to_string(Value.get<int64_t>());
  throw InputError(fmt::format("{}: expected a number or a string, got {}", Where, Brief(Value)));
}

// Runs Parse on Text, prefixing any error with Where.
template <typename Parser>
auto At(const std::string &Where, Parser Parse) -> decltype(Parse()) {
  // Nested calls stack their prefixes, e.g. "operations[0]: base: ..." when ParseOperation fails
  // inside the outer At. Only InputError is caught; other exceptions pass through unchanged.
  try {
    return Parse();
  } catch (const InputError &Error) {
    throw InputError(fmt::format("{}: {}", Where, Error.what()));
  }
}

void RejectUnknownKeys(const json &Object, std::initializer_list<const char *> Known, const std::string &Where) {
  // The first unknown key, in the object's iteration order, is the one reported.
  for (const auto &Item : Object.items()) {
    bool Found = false;
    for (const char *Key : Known) Found = Found || Item.key() == Key;
    if (!Found) throw InputError(fmt::format("{}: unknown key \"{}\"", Where, Item.key()));
  }
}

const json &Member(const json &Object, const char *Key, const std::string &Where) {
  if (!Object.contains(Key)) throw InputError(fmt::format("{}: missing \"{}\"", Where, Key));
  return Object.at(Key);
}

romrunner::Operation ParseOperationObject(const json &Object, const std::string &Where) {
  // Exactly one key names the kind, so {} and {"set": ..., "reset": null} are both refused.
  if (Object.size() != 1) {
    throw InputError(fmt::format("{}: an operation object has one key: reset, set or write_msr", Where));
  }
  const std::string Kind = Object.begin().key();
  const json &Body = Object.begin().value();
  const std::string Inner = Where + "." + Kind;
  if (Kind == "reset") {
    // reset accepts only null or an empty object as its body.
    if (!Body.is_null() && !(Body.is_object() && Body.empty())) {
      throw InputError(fmt::format("{}: reset takes no arguments", Inner));
    }
    return romrunner::Reset();
  }
  if (!Body.is_object()) throw InputError(fmt::format("{}: expected an object", Inner));
  if (Kind == "set") {
    RejectUnknownKeys(Body, {"base", "length", "type"}, Inner);
    const uint64_t Base = At(Inner + ".base", [&] { return ParseSize(AsText(Member(Body, "base", Inner), Inner + ".base")); });
    const uint64_t Length =
        At(Inner + ".length", [&] { return ParseSize(AsText(Member(Body, "length", Inner), Inner + ".length")); });
    const int32_t Type =
        At(Inner + ".type", [&] { return ParseCacheType(AsText(Member(Body, "type", Inner), Inner + ".type")); });
    return romrunner::Set(Base, Length, Type);
  }
  if (Kind == "write_msr") {
    RejectUnknownKeys(Body, {"msr", "value"}, Inner);
    const uint64_t Msr = At(Inner + ".msr", [&] { return ParseNumber(AsText(Member(Body, "msr", Inner), Inner + ".msr")); });
    // MSR numbers are 32-bit; a larger value is refused before the narrowing cast. The value
    // itself goes through ParseSize, so it may use size suffixes.
    if (Msr > std::numeric_limits<uint32_t>::max()) throw InputError(fmt::format("{}.msr: not an MSR number", Inner));
    const uint64_t Value =
        At(Inner + ".value", [&] { return ParseSize(AsText(Member(Body, "value", Inner), Inner + ".value")); });
    return romrunner::WriteMsr(static_cast<uint32_t>(Msr), Value);
  }
  throw InputError(fmt::format("{}: unknown operation \"{}\" (reset, set or write_msr)", Where, Kind));
}

}  // namespace

int32_t ParseCacheType(const std::string &Text) {
  static const std::pair<const char *, int32_t> Names[] = {
      {"uc", 0}, {"wc", 1}, {"wt", 4}, {"wp", 5}, {"wb", 6}};
  // Names match in any case and are tried first.
  for (const auto &[Name, Type] : Names) {
    if (Lowercase(Text) == Name) return Type;
  }
  // Any number that fits int32 is kept, including non-types such as 2 or -1, so a scenario can
  // test rejection.
  int64_t Value = 0;
  try {
    Value = ParseSignedNumber(Text);
  } catch (const InputError &) {
    // Text that is not a number becomes an out-of-range value, so it gets the same message as a
    // number too large for int32.
    Value = std::numeric_limits<int64_t>::max();
  }
  if (Value < std::numeric_limits<int32_t>::min() || Value > std::numeric_limits<int32_t>::max()) {
    throw InputError(fmt::format("not a cache type: \"{}\" (UC, WC, WT, WP, WB or a number)", Text));
  }
  return static_cast<int32_t>(Value);
}

romrunner::Operation ParseOperation(const std::string &Text) {
  const std::vector<std::string> Parts = Split(Text, ':');
  // The kind word is case-insensitive, and the part count must match the form: "reset:x" and
  // "set:0:3G" both fall through to the error.
  if (Parts.size() == 1 && Lowercase(Parts[0]) == "reset") return romrunner::Reset();
  if (Parts.size() == 4 && Lowercase(Parts[0]) == "set") {
    return romrunner::Set(At("base", [&] { return ParseSize(Parts[1]); }),
                          At("length", [&] { return ParseSize(Parts[2]); }),
                          At("type", [&] { return ParseCacheType(Parts[3]); }));
  }
  if (Parts.size() == 3 && Lowercase(Parts[0]) == "msr") {
    const uint64_t Msr = At("msr", [&] { return ParseNumber(Parts[1]); });
    if (Msr > std::numeric_limits<uint32_t>::max()) throw InputError("msr: not an MSR number");
    return romrunner::WriteMsr(static_cast<uint32_t>(Msr), At("value", [&] { return ParseSize(Parts[2]); }));
  }
  throw InputError(fmt::format("not an operation: \"{}\" (reset, set:BASE:LENGTH:TYPE or msr:NUMBER:VALUE)", Text));
}

std::vector<uint8_t> ParseHexBytes(const std::string &Text) {
  std::string Digits;
  for (char C : Text) {
    // Whitespace anywhere is skipped, so "d e ad" gives the bytes de ad; text that is empty or
    // only spaces gives no bytes.
    if (std::isspace(static_cast<unsigned char>(C))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(C))) throw InputError(fmt::format("not a hex digit: '{}'", C));
    Digits += C;
  }
  if (Digits.size() % 2 != 0) throw InputError("an odd number of hex digits");
  std::vector<uint8_t> Bytes;
  for (size_t I = 0; I < Digits.size(); I += 2) {
    Bytes.push_back(static_cast<uint8_t>(std::stoul(Digits.substr(I, 2), nullptr, 16)));
  }
  return Bytes;
}

uint32_t ParseBootMode(const std::string &Text) {
  // "s3" in any case maps to 0x11; anything else must be a number that fits in 32 bits.
  if (Lowercase(Text) == "s3") return 0x11;
  const uint64_t Mode = ParseNumber(Text);
  if (Mode > std::numeric_limits<uint32_t>::max()) throw InputError(fmt::format("not a boot mode: \"{}\"", Text));
  return static_cast<uint32_t>(Mode);
}

romrunner::Scenario ParseScenario(const json &Document) {
  if (!Document.is_object()) throw InputError("a scenario is a JSON object");
  // Only "operations" is required; without boot_mode or self_test_record, the Scenario keeps its
  // own defaults.
  RejectUnknownKeys(Document, {"boot_mode", "self_test_record", "operations"}, "scenario");
  romrunner::Scenario Scenario;
  if (Document.contains("boot_mode")) {
    Scenario.BootMode = At("boot_mode", [&] { return ParseBootMode(AsText(Document["boot_mode"], "boot_mode")); });
  }
  if (Document.contains("self_test_record")) {
    const json &Record = Document["self_test_record"];
    // A number here is refused rather than turned into text, unlike the other fields.
    if (!Record.is_string()) throw InputError("self_test_record: expected a string of hex bytes");
    Scenario.SelfTestRecord = At("self_test_record", [&] { return ParseHexBytes(Record.get<std::string>()); });
  }
  const json &Operations = Member(Document, "operations", "scenario");
  if (!Operations.is_array()) throw InputError("operations: expected an array");
  for (size_t I = 0; I < Operations.size(); ++I) {
    const std::string Where = fmt::format("operations[{}]", I);
    const json &Op = Operations[I];
    if (Op.is_string()) {
      Scenario.Operations.push_back(At(Where, [&] { return ParseOperation(Op.get<std::string>()); }));
    } else if (Op.is_object()) {
      Scenario.Operations.push_back(ParseOperationObject(Op, Where));
    } else {
      throw InputError(fmt::format("{}: expected a string or an object", Where));
    }
  }
  return Scenario;
}

romrunner::Scenario ParseScenarioText(const std::string &Text) { return ParseScenario(ParseJsonText(Text)); }

romrunner::Scenario LoadScenario(const std::string &Path) {
  const std::string Text = ReadInputFile(Path);
  // The JSON parse runs inside At, so syntax errors also start with the path; a failure in
  // ReadInputFile happens before this and gets no prefix here.
  return At(Path, [&] { return ParseScenarioText(Text); });
}

}  // namespace cachectl
