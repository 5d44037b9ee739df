// The narrow processor backend: one function per instruction the module needs, nothing more.
// Which backend stands behind it is chosen when the module is built: the firmware build defines
// CPU_BACKEND_IA32 and gets the IA-32 instructions inline (Ia32CpuBackend.h); host builds link a
// simulated processor that implements the same functions. All logic, including the CD/NW test and
// the flush-before-CR0 ordering, lives above this line, the same for both.
#ifndef CPU_BACKEND_H_
#define CPU_BACKEND_H_

#include "EfiTypes.h"

typedef struct {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
} CPUID_REGISTERS;

#if defined(CPU_BACKEND_IA32)
#include "Ia32CpuBackend.h"
#else
#ifdef __cplusplus
extern "C" {
#endif
// RDMSR: the 64-bit value of model-specific register Msr.
UINT64 CpuReadMsr(UINT32 Msr);
// WRMSR: writes all 64 bits of Value to model-specific register Msr.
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
#endif

#endif  // CPU_BACKEND_H_
