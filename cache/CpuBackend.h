// The narrow processor backend: one function per instruction the module needs, nothing more.
// The firmware links the IA-32 implementation (inline assembly); host builds link a simulated
// processor. All logic, including the CD/NW test and the flush-before-CR0 ordering, lives above.
#ifndef CPU_BACKEND_H_
#define CPU_BACKEND_H_

#include "EfiTypes.h"

typedef struct {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
} CPUID_REGISTERS;

#ifdef __cplusplus
extern "C" {
#endif
// RDMSR: the 64-bit value of model-specific register Msr (EDX:EAX).
UINT64 CpuReadMsr(UINT32 Msr);
// WRMSR: writes all 64 bits of Value to model-specific register Msr. Value first: under the
// firmware's register convention it then arrives in EDX:EAX and Msr in ECX, where WRMSR wants
// them, and a value just read by CpuReadMsr is already in place.
void CpuWriteMsr(UINT64 Value, UINT32 Msr);
// CPUID with EAX = Leaf and ECX = 0; all four result registers.
void CpuCpuid(UINT32 Leaf, CPUID_REGISTERS *Registers);
// MOV from CR0.
UINTN CpuReadCr0(void);
// MOV to CR0.
void CpuWriteCr0(UINTN Value);
// WBINVD: writes back and invalidates all caches.
void CpuWriteBackInvalidateCaches(void);
#ifdef __cplusplus
}
#endif

#endif  // CPU_BACKEND_H_
