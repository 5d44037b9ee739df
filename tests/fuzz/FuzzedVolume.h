// How an input of the firmware_volume fuzz target becomes a volume, shared by the target and by
// volume_verdict, which replays the corpus for the comparison with fvtool. The first byte picks
// the input's form:
//   bit 0 clear: a volume built from fuzzer-chosen files (types, expressions, sections, with or
//         without a data checksum), so that the walk reaches dispatch, then damaged by
//         fuzzer-chosen byte flips; set: the rest of the input is the volume's bytes;
//   bit 1 set: the volume header's checksum is made to hold, so that damage to the header's
//         other fields reaches the checks behind the checksum.
#ifndef FUZZED_VOLUME_H_
#define FUZZED_VOLUME_H_

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "VolumeBuilder.h"

namespace fuzzed_volume {

using volume_builder::Depex;
using volume_builder::File;

inline EFI_GUID FileName(uint8_t Id) {
  return {0xA0000000u | Id, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, Id}};
}
inline EFI_GUID PpiName(uint8_t Id) {
  return {0xB0000000u | Id, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, Id}};
}

inline std::vector<uint8_t> Expression(FuzzedDataProvider &In) {
  Depex D;
  const size_t Steps = In.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t Step = 0; Step < Steps; ++Step) {
    const uint8_t Opcode = In.ConsumeIntegralInRange<uint8_t>(0, 10);
    if (Opcode == EFI_DEP_PUSH) {
      D.Push(PpiName(In.ConsumeIntegralInRange<uint8_t>(0, 7)));
    } else {
      D.Op(Opcode == 10 ? In.ConsumeIntegral<uint8_t>() : Opcode);
    }
  }
  std::vector<uint8_t> Bytes = D.Bytes();
  if (In.ConsumeIntegralInRange(0, 7) == 0) Bytes.pop_back();  // no END
  return Bytes;
}

inline File ChooseFile(FuzzedDataProvider &In) {
  constexpr EFI_FV_FILETYPE Types[] = {EFI_FV_FILETYPE_PEIM, EFI_FV_FILETYPE_PEIM, EFI_FV_FILETYPE_PEI_CORE,
                                       EFI_FV_FILETYPE_RAW};
  File F{FileName(In.ConsumeIntegralInRange<uint8_t>(0, 7)), In.PickValueInArray(Types), {}, In.ConsumeBool()};
  if (In.ConsumeIntegralInRange(0, 7) == 0) F.Type = In.ConsumeIntegral<EFI_FV_FILETYPE>();
  const size_t Sections = In.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t Index = 0; Index < Sections; ++Index) {
    constexpr EFI_SECTION_TYPE Kinds[] = {EFI_SECTION_PEI_DEPEX, EFI_SECTION_TE, EFI_SECTION_RAW};
    const EFI_SECTION_TYPE Kind = In.ConsumeBool() ? In.PickValueInArray(Kinds) : In.ConsumeIntegral<EFI_SECTION_TYPE>();
    F.Sections.push_back({Kind, Kind == EFI_SECTION_PEI_DEPEX
                                    ? Expression(In)
                                    : In.ConsumeBytes<uint8_t>(In.ConsumeIntegralInRange<size_t>(0, 96))});
  }
  return F;
}

inline std::vector<uint8_t> BuiltVolume(FuzzedDataProvider &In) {
  std::vector<File> Files(In.ConsumeIntegralInRange<size_t>(0, 10));
  for (File &F : Files) F = ChooseFile(In);
  size_t Needed = 72;
  for (const File &F : Files) Needed = (Needed + 7) / 8 * 8 + volume_builder::EncodeFile(F).size();
  std::vector<uint8_t> Bytes =
      volume_builder::BuildVolume(Files, Needed + In.ConsumeIntegralInRange<size_t>(0, 64)).Bytes;
  // Damage: flips at chosen places.
  const size_t Flips = In.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t Flip = 0; Flip < Flips; ++Flip) {
    Bytes[In.ConsumeIntegralInRange<size_t>(0, Bytes.size() - 1)] ^= In.ConsumeIntegralInRange<uint8_t>(1, 255);
  }
  return Bytes;
}

// The volume of a whole fuzz input (at least one byte).
inline std::vector<uint8_t> VolumeOfInput(const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Bytes;
  if (Data[0] % 2 == 0) {
    FuzzedDataProvider In(Data + 1, Size - 1);
    Bytes = BuiltVolume(In);
  } else {
    Bytes.assign(Data + 1, Data + Size);
  }
  if ((Data[0] & 2) != 0) volume_builder::ResealVolumeHeader(Bytes);
  return Bytes;
}

}  // namespace fuzzed_volume

#endif  // FUZZED_VOLUME_H_
