// The IA-32 backend, included by CpuBackend.h in the firmware build: the only place in the module
// with processor instructions. Each function is the instruction itself, inline where it is used.
// Plain C as well as C++: a platform PEIM in C writes MSRs through it too.
#ifndef IA32_CPU_BACKEND_H_
#define IA32_CPU_BACKEND_H_

#if !defined(__i386__)
#error "the IA-32 backend is for the 32-bit firmware build; host builds link the simulated processor"
#endif

// RDMSR: the 64-bit value of model-specific register Msr (ECX in, EDX:EAX out).
static inline UINT64 CpuReadMsr(UINT32 Msr) {
  UINT64 Value;
  __asm__ __volatile__("rdmsr" : "=A"(Value) : "c"(Msr));
  return Value;
}

// WRMSR: writes all 64 bits of Value to model-specific register Msr (ECX), the high half from EDX
// and the low half from EAX. "memory" keeps memory accesses on their side of a change to the
// memory types.
static inline void CpuWriteMsr(UINT64 Value, UINT32 Msr) {
  __asm__ __volatile__("wrmsr" : : "a"((UINT32)Value), "d"((UINT32)(Value >> 32)), "c"(Msr) : "memory");
}

// CPUID with EAX = Leaf and ECX = 0; all four result registers.
static inline void CpuCpuid(UINT32 Leaf, CPUID_REGISTERS *Registers) {
  __asm__ __volatile__("cpuid"
                       : "=a"(Registers->Eax), "=b"(Registers->Ebx), "=c"(Registers->Ecx), "=d"(Registers->Edx)
                       : "a"(Leaf), "c"(0));
}

// MOV from CR0.
static inline UINTN CpuReadCr0(void) {
  UINTN Value;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Value));
  return Value;
}

// MOV to CR0. "memory" keeps memory accesses on their side of a change of caching mode.
static inline void CpuWriteCr0(UINTN Value) { __asm__ __volatile__("mov %0, %%cr0" : : "r"(Value) : "memory"); }

// WBINVD: writes back and invalidates all caches (never INVD, which would drop dirty lines).
static inline void CpuWriteBackInvalidateCaches(void) { __asm__ __volatile__("wbinvd" : : : "memory"); }

#endif  // IA32_CPU_BACKEND_H_
