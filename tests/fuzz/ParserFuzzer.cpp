// The input parsers of cachectl and of the firmware image under any bytes: a result or a clear
// error (cachectl::InputError, or the JSON parse error the tool reports), never a crash, another
// exception, or a hang. The first byte picks the parser, the rest is its input:
//   's' scenario document (as `cachectl run FILE` reads it)    'o' operation string (--op)
//   'd' register dump (as `cachectl decode` reads and shows it) 'n' the number, type, hex-byte and
//   boot-mode fields                                          'e' the image's encoded scenario
// Other first bytes map onto these in turn.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "RunReport.h"
#include "Scenario.h"
#include "ScenarioFile.h"

namespace {

using nlohmann::json;

// The document, or nothing when the text is not JSON: the tool reports that as bad input.
bool ParseJson(const std::string &Text, json &Document) {
  try {
    Document = json::parse(Text);
    return true;
  } catch (const json::parse_error &) {
    return false;
  }
}

void Scenario(const std::string &Text) {
  json Document;
  if (!ParseJson(Text, Document)) return;
  try {
    cachectl::ParseScenario(Document);
  } catch (const cachectl::InputError &) {
  }
}

void Dump(const std::string &Text) {
  json Document;
  if (!ParseJson(Text, Document)) return;
  mtrrmap::MtrrState State;
  try {
    State = cachectl::ParseRegisterDump(Document);
  } catch (const cachectl::InputError &) {
    return;
  }
  // What decode shows: the registers and their effective map, as text and as JSON.
  cachectl::FormatState(State);
  cachectl::StateToJson(State).dump();
}

void Fields(const std::string &Text) {
  for (auto Parse : {+[](const std::string &T) { cachectl::ParseSize(T); },
                     +[](const std::string &T) { cachectl::ParseCacheType(T); },
                     +[](const std::string &T) { cachectl::ParseHexBytes(T); },
                     +[](const std::string &T) { cachectl::ParseBootMode(T); }}) {
    try {
      Parse(Text);
    } catch (const cachectl::InputError &) {
    }
  }
}

void Operation(const std::string &Text) {
  try {
    cachectl::ParseOperation(Text);
  } catch (const cachectl::InputError &) {
  }
}

// The image walks the scenario it reads from fw_cfg; a copy of exactly the input's size lets
// AddressSanitizer see a read past its end. The walk must end within one step per byte.
void EncodedScenario(const uint8_t *Data, size_t Size) {
  std::unique_ptr<uint8_t[]> Bytes(new uint8_t[Size == 0 ? 1 : Size]);
  std::memcpy(Bytes.get(), Data, Size);
  scenario::ScenarioReader Reader(Bytes.get(), static_cast<UINT32>(Size));
  scenario::SCENARIO_OP Op;
  for (size_t Steps = 0; Reader.Next(&Op); ++Steps) {
    if (Steps > Size) std::abort();
  }
  scenario::ReadScenarioBoot(Bytes.get(), static_cast<UINT32>(Size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  const std::string Text(reinterpret_cast<const char *>(Data) + 1, Size - 1);
  constexpr char Kinds[] = "sodne";
  const char *Named = std::memchr(Kinds, Data[0], 5) ? std::strchr(Kinds, Data[0]) : nullptr;
  switch (Named != nullptr ? Named - Kinds : Data[0] % 5) {
    case 0: Scenario(Text); break;
    case 1: Operation(Text); break;
    case 2: Dump(Text); break;
    case 3: Fields(Text); break;
    default: EncodedScenario(Data + 1, Size - 1);
  }
  return 0;
}
