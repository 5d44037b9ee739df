// rdmsr output (msr-tools) as a register dump: see ParseRdmsrDump in RegisterDump.h.
#include <fmt/format.h>

#include <cctype>

#include "RegisterDump.h"

namespace cachectl {
namespace {

std::string Trim(const std::string &Text) {
  const size_t Begin = Text.find_first_not_of(" \t\r");
  if (Begin == std::string::npos) return "";
  return Text.substr(Begin, Text.find_last_not_of(" \t\r") - Begin + 1);
}

uint32_t RegisterNumber(const std::string &Text) {
  const uint64_t Msr = ParseNumber(Text);
  CheckDumpRegister(Msr);
  return static_cast<uint32_t>(Msr);
}

// The values read so far, with the line each came from, so that a second value for the same
// register (another CPU's, from rdmsr -a) is checked against the first.
class Values {
 public:
  void Set(uint32_t Msr, uint64_t Value, size_t Line) {
    auto [It, Inserted] = Values_.try_emplace(Msr, Value);
    if (Inserted) {
      Lines_[Msr] = Line;
    } else if (It->second != Value) {
      throw InputError(fmt::format("line {}: MSR {:#x} is {:#x} here but {:#x} on line {}: the CPUs disagree "
                                   "(dump one CPU with rdmsr -p CPU)",
                                   Line, Msr, Value, It->second, Lines_[Msr]));
    }
  }
  const std::map<uint32_t, uint64_t> &All() const { return Values_; }

 private:
  std::map<uint32_t, uint64_t> Values_;
  std::map<uint32_t, size_t> Lines_;
};

}  // namespace

RegisterDump ParseRdmsrDump(const std::string &Text, std::optional<unsigned> AddressBits) {
  Values Read;
  bool HaveHeader = false;
  uint32_t Current = 0;  // the register of the last header
  size_t LineNumber = 0;
  for (size_t Start = 0; Start < Text.size(); ++LineNumber) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = Trim(Text.substr(Start, End - Start));
    Start = End + 1;
    const size_t Number = LineNumber + 1;
    auto AtLine = [&](auto Parse) {
      try {
        return Parse();
      } catch (const InputError &Error) {
        throw InputError(fmt::format("line {}: {}", Number, Error.what()));
      }
    };
    if (Line.empty()) continue;
    if (Line[0] == '#') {
      const std::string Rest = Trim(Line.substr(1));
      const std::string First = Rest.substr(0, Rest.find_first_of(" \t"));
      // A header names a register by number; any other '#' line is a comment.
      if (!First.empty() && std::isdigit(static_cast<unsigned char>(First[0]))) {
        Current = AtLine([&] { return RegisterNumber(First); });
        HaveHeader = true;
      }
      continue;
    }
    const size_t Colon = Line.find(':');
    if (Colon != std::string::npos) {
      const uint32_t Msr = AtLine([&] { return RegisterNumber(Trim(Line.substr(0, Colon))); });
      Read.Set(Msr, AtLine([&] { return ParseHexNumber(Trim(Line.substr(Colon + 1))); }), Number);
      HaveHeader = false;
      continue;
    }
    if (!HaveHeader) {
      throw InputError(fmt::format("line {}: a value with no register: put a header line \"# MSR\" before it, or "
                                   "write \"MSR: VALUE\"",
                                   Number));
    }
    Read.Set(Current, AtLine([&] { return ParseHexNumber(Line); }), Number);
  }
  if (Read.All().empty()) throw InputError("no register: every line is blank or a comment");
  return StateFromRegisters(Read.All(), AddressBits);
}

}  // namespace cachectl
