// The input parsers of cachectl and of the firmware image under any bytes: a result or a clear
// error (cachectl::InputError), never a crash, another exception, or a hang. The first byte picks
// the parser, the rest is its input (other first bytes map onto these in turn):
//   's' scenario document (as `cachectl run FILE` reads it), then the image's encoding of it
//   'o' operation string (--op)          'n' the number, type, hex-byte and boot-mode fields
//   'd' register dump in any format, shown as `cachectl decode` shows it, in text and JSON
//   'r' rdmsr output    'm' Linux's /proc/mtrr    'l' a Linux boot log    'e' the image's encoded scenario
// A scenario the tool accepts and the image can hold must reach the image exactly: decoding its
// encoding gives the same boot mode, record and operations.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "InputText.h"
#include "JsonReport.h"
#include "RegisterDump.h"
#include "RomRunner.h"
#include "Scenario.h"
#include "ScenarioFile.h"
#include "StateText.h"

namespace {

[[noreturn]] void Breach(const char *Rule) {
  std::fprintf(stderr, "BREACH: %s\n", Rule);
  std::abort();
}

// Runs Parse; an InputError is the clear error every bad input must get.
template <typename PARSE>
void Clearly(PARSE Parse) {
  try {
    Parse();
  } catch (const cachectl::InputError &) {
  }
}

bool SameOperation(const romrunner::Operation &Op, const scenario::SCENARIO_OP &Decoded) {
  switch (Op.What) {
    case romrunner::Operation::Kind::Reset:
      return Decoded.Code == scenario::SCENARIO_OP_RESET;
    case romrunner::Operation::Kind::Set:
      return Decoded.Code == scenario::SCENARIO_OP_SET && Decoded.Base == Op.Base && Decoded.Length == Op.Length &&
             Decoded.CacheType == Op.CacheType;
    case romrunner::Operation::Kind::WriteMsr:
      return Decoded.Code == scenario::SCENARIO_OP_WRITE_MSR && Decoded.Msr == Op.Msr && Decoded.Value == Op.Value;
  }
  return false;
}

// What the image reads of a scenario the tool hands it: the same, or nothing.
void CheckEncoding(const romrunner::Scenario &S) {
  if (!romrunner::ScenarioLimitError(S).empty()) return;  // refused by the tool, with the limit named
  const std::vector<uint8_t> Bytes = romrunner::EncodeScenario(S);
  const scenario::SCENARIO_BOOT Boot = scenario::ReadScenarioBoot(Bytes.data(), static_cast<UINT32>(Bytes.size()));
  if (!Boot.Valid) Breach("the image refuses a scenario the tool accepted");
  if (Boot.BootMode != S.BootMode || Boot.HasSelfTestRecord != S.SelfTestRecord.has_value()) {
    Breach("the image reads other boot parameters than the tool wrote");
  }
  if (S.SelfTestRecord && (Boot.RecordSize != S.SelfTestRecord->size() ||
                           !std::equal(S.SelfTestRecord->begin(), S.SelfTestRecord->end(), Boot.Record))) {
    Breach("the image reads another self-test record than the tool wrote");
  }
  scenario::ScenarioReader Reader(Bytes.data(), static_cast<UINT32>(Bytes.size()));
  scenario::SCENARIO_OP Op;
  size_t Next = 0;
  while (Reader.Next(&Op)) {
    if (Op.Code == scenario::SCENARIO_OP_BOOT_MODE || Op.Code == scenario::SCENARIO_OP_SELF_TEST) continue;
    if (Next == S.Operations.size() || !SameOperation(S.Operations[Next++], Op)) {
      Breach("the image reads other operations than the tool wrote");
    }
  }
  if (Next != S.Operations.size()) Breach("the image reads fewer operations than the tool wrote");
}

void Scenario(const std::string &Text) {
  romrunner::Scenario S;
  try {
    S = cachectl::ParseScenarioText(Text);
  } catch (const cachectl::InputError &) {
    return;
  }
  CheckEncoding(S);
}

void Dump(const std::string &Text, cachectl::DumpFormat Format) {
  Clearly([&] {
    const cachectl::RegisterDump Dump = cachectl::ParseDump(Text, Format, std::nullopt);
    cachectl::FormatDump(Dump);                     // what decode shows
    cachectl::DumpToJson(Dump, "", Dump.Warnings).dump();  // and its JSON, which holds only UTF-8
  });
}

void Fields(const std::string &Text) {
  Clearly([&] { cachectl::ParseSize(Text); });
  Clearly([&] { cachectl::ParseNumber(Text); });
  Clearly([&] { cachectl::ParseSignedNumber(Text); });
  Clearly([&] { cachectl::ParseCacheType(Text); });
  Clearly([&] { cachectl::ParseHexBytes(Text); });
  Clearly([&] { cachectl::ParseBootMode(Text); });
}

// The image walks the scenario it reads from fw_cfg; a copy of exactly the input's size lets
// AddressSanitizer see a read past its end. The walk must end within one step per byte.
void EncodedScenario(const uint8_t *Data, size_t Size) {
  std::unique_ptr<uint8_t[]> Bytes(new uint8_t[Size == 0 ? 1 : Size]);
  std::copy(Data, Data + Size, Bytes.get());
  scenario::ScenarioReader Reader(Bytes.get(), static_cast<UINT32>(Size));
  scenario::SCENARIO_OP Op;
  for (size_t Steps = 0; Reader.Next(&Op); ++Steps) {
    if (Steps > Size) Breach("the image's scenario walk does not end");
  }
  scenario::ReadScenarioBoot(Bytes.get(), static_cast<UINT32>(Size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0) return 0;
  const std::string Text(reinterpret_cast<const char *>(Data) + 1, Size - 1);
  constexpr char Kinds[] = "sodnrmle";
  const void *Named = std::memchr(Kinds, Data[0], sizeof Kinds - 1);
  switch (Named != nullptr ? static_cast<const char *>(Named) - Kinds : Data[0] % (sizeof Kinds - 1)) {
    case 0: Scenario(Text); break;
    case 1: Clearly([&] { cachectl::ParseOperation(Text); }); break;
    case 2: Dump(Text, cachectl::DumpFormat::Auto); break;
    case 3: Fields(Text); break;
    case 4: Dump(Text, cachectl::DumpFormat::Rdmsr); break;
    case 5: Dump(Text, cachectl::DumpFormat::ProcMtrr); break;
    case 6: Dump(Text, cachectl::DumpFormat::BootLog); break;
    default: EncodedScenario(Data + 1, Size - 1);
  }
  return 0;
}
