// A SEC Platform Information PPI that answers from a script, for the self-test record's tests and
// fuzz target: each call takes the next answer, writes its record into the buffer it is given as
// far as the buffer goes, and reports the answer's size and status. Calls are logged in the
// current PEI Foundation harness, e.g. "PlatformInformation(buffer, 8)".
#ifndef SCRIPTED_SEC_PLATFORM_INFORMATION_H_
#define SCRIPTED_SEC_PLATFORM_INFORMATION_H_

#include <algorithm>
#include <string>
#include <vector>

#include "PeiFoundationHarness.h"
#include "SecPlatformInformationPpi.h"

// One answer of the scripted PlatformInformation.
struct PlatformAnswer {
  EFI_STATUS Status;
  UINT64 Size;                // reported in StructureSize
  std::vector<UINT8> Record;  // written into a buffer it is given, as far as the buffer goes
};

struct PlatformScript {
  std::vector<PlatformAnswer> Answers;
  size_t Next = 0;
  bool Overrun = false;  // called once more than there are answers (answered EFI_DEVICE_ERROR)
};

// The script the PPI answers from: one at a time, set before the module runs.
inline PlatformScript &CurrentPlatformScript() {
  static PlatformScript Script;
  return Script;
}

inline EFI_STATUS EFIAPI ScriptedPlatformInformation(CONST EFI_PEI_SERVICES **, UINT64 *StructureSize, VOID *Buffer) {
  PeiFoundationHarness::Current()->Calls.push_back(std::string("PlatformInformation(") +
                                                   (Buffer ? "buffer, " : "no buffer, ") +
                                                   std::to_string(*StructureSize) + ")");
  PlatformScript &Script = CurrentPlatformScript();
  if (Script.Next == Script.Answers.size()) {
    Script.Overrun = true;
    return EFI_DEVICE_ERROR;
  }
  const PlatformAnswer &Answer = Script.Answers[Script.Next++];
  if (Buffer != nullptr) {
    const size_t Fits = static_cast<size_t>(std::min<UINT64>(Answer.Record.size(), *StructureSize));
    std::copy_n(Answer.Record.begin(), Fits, static_cast<UINT8 *>(Buffer));
  }
  *StructureSize = Answer.Size;
  return Answer.Status;
}

inline const EFI_SEC_PLATFORM_INFORMATION_PPI ScriptedSecPpi = {ScriptedPlatformInformation};
inline const EFI_PEI_PPI_DESCRIPTOR ScriptedSecDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&EFI_SEC_PLATFORM_INFORMATION_GUID),
    const_cast<EFI_SEC_PLATFORM_INFORMATION_PPI *>(&ScriptedSecPpi)};

#endif  // SCRIPTED_SEC_PLATFORM_INFORMATION_H_
