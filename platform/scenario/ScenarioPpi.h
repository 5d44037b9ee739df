// What the platform driver PEIM sees of a scenario boot: SCENARIO_PPI, which SEC installs, and the
// scenario's operations as the driver walks them. Valid C99 and C++, since the driver is a C PEIM
// as a platform's own would be; the C++ side (Scenario.h, ScenarioBoot.h) builds on it.
#ifndef SCENARIO_PPI_H_
#define SCENARIO_PPI_H_

#include "EfiTypes.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Operation codes of the encoded scenario (Scenario.h).
enum {
  SCENARIO_OP_END = 0x00,
  SCENARIO_OP_BOOT_MODE = 0x01,
  SCENARIO_OP_SELF_TEST = 0x02,
  SCENARIO_OP_WRITE_MSR = 0x03,
  SCENARIO_OP_RESET = 0x10,
  SCENARIO_OP_SET = 0x11
};

// One decoded operation. Record points into the encoded scenario.
typedef struct {
  UINT8 Code;
  UINT32 Msr;          // SCENARIO_OP_WRITE_MSR
  UINT64 Value;        // SCENARIO_OP_WRITE_MSR; SCENARIO_OP_BOOT_MODE (low 32 bits)
  UINT64 Base;         // SCENARIO_OP_SET
  UINT64 Length;       // SCENARIO_OP_SET
  INT32 CacheType;     // SCENARIO_OP_SET
  const UINT8 *Record; // SCENARIO_OP_SELF_TEST
  UINT32 RecordSize;   // SCENARIO_OP_SELF_TEST
} SCENARIO_OP;

// What the side running the scenario observes. Any hook may be null. EFIAPI: the platform driver
// calls them from its own image.
typedef struct {
  VOID *Context;
  // Around each call into the module, for the firmware image to measure its stack.
  void(EFIAPI *BeforeCall)(VOID *Context);
  void(EFIAPI *AfterCall)(VOID *Context, UINT32 Index);
  // The status of call number Index (counted from 0 over reset and set operations).
  void(EFIAPI *CallDone)(VOID *Context, UINT32 Index, EFI_STATUS Status);
} SCENARIO_HOOKS;

#define SCENARIO_MAX_REPORTED_FILES 8

// Where the boot ended and what it left behind.
typedef struct {
  bool ScenarioValid;           // false: nothing was run
  const char *ScenarioError;    // else why the scenario does not decode, at byte ScenarioErrorOffset
  UINT32 ScenarioErrorOffset;
  bool CoreFinished;            // the PEI core ran and returned
  EFI_STATUS VolumeStatus;      // the core's walk of the boot firmware volume
  EFI_STATUS EntryStatus;       // CacheControlModuleEntry; EFI_NOT_FOUND when the module did not run
  EFI_STATUS SecPpiStatus;      // the core installing SEC's PPIs (SEC Platform Information among them)
  EFI_STATUS BootModePpiStatus; // installing the Master Boot Mode PPI (the notification runs in it)
  EFI_STATUS LocateStatus;      // locating CACHE_CONTROL_PPI; no call is made unless it succeeds
  UINT32 CallsMade;
  const UINT8 *SelfTestData;    // the self-test HOB's data, or null when there is no such HOB
  UINT32 SelfTestSize;
  // The dispatch, as the core reports it (the counts may exceed what the arrays keep).
  UINT32 DispatchedCount;
  struct { EFI_GUID Name; EFI_STATUS Status; } Dispatched[SCENARIO_MAX_REPORTED_FILES];
  UINT32 SkippedCount;
  struct { UINT32 Offset; EFI_GUID Name; UINT32 Problem; } Skipped[SCENARIO_MAX_REPORTED_FILES];
  UINT32 NotDispatchedCount;
  EFI_GUID NotDispatched[SCENARIO_MAX_REPORTED_FILES];
} SCENARIO_RUN;

// 2F8D6A13-5C47-4B90-A3E1-9D7C0B4E8F25: SEC's scenario, for the platform driver.
EFI_GUID_DEFINITION SCENARIO_PPI_GUID = {
    0x2F8D6A13, 0x5C47, 0x4B90, {0xA3, 0xE1, 0x9D, 0x7C, 0x0B, 0x4E, 0x8F, 0x25}};

typedef struct {
  const UINT8 *Scenario;
  UINT32 ScenarioSize;
  SCENARIO_HOOKS Hooks;
  SCENARIO_RUN *Run;
} SCENARIO_PPI;

// Calls Visit(Context, Op) for each operation of the encoded scenario [Scenario, Scenario + Size)
// in order, until its end or the first malformed byte.
typedef void (*SCENARIO_VISIT)(VOID *Context, const SCENARIO_OP *Op);
void ScenarioForEachOperation(const UINT8 *Scenario, UINT32 Size, SCENARIO_VISIT Visit, VOID *Context);

// The boot mode the scenario asks for (BOOT_WITH_FULL_CONFIGURATION unless it names one).
UINT32 ScenarioBootMode(const UINT8 *Scenario, UINT32 Size);

#ifdef __cplusplus
}
#endif

#endif  // SCENARIO_PPI_H_
