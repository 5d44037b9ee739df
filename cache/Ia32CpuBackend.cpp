// The IA-32 backend: the only place in the module with processor instructions.
#include "CpuBackend.h"

extern "C" {

UINT64 CpuReadMsr(UINT32 Msr) {
  UINT32 Low = Msr;
  UINT32 High;
  // Msr arrives in EAX under the firmware's register convention; a one-byte exchange moves it to
  // ECX for RDMSR.
  __asm__ __volatile__("xchg %%eax, %%ecx\n\trdmsr" : "+a"(Low), "=d"(High) : : "ecx");
  return (static_cast<UINT64>(High) << 32) | Low;
}

void CpuWriteMsr(UINT64 Value, UINT32 Msr) {
  // The firmware's register convention hands Value over in EDX:EAX and Msr in ECX, as WRMSR wants.
  __asm__ __volatile__("wrmsr" : : "A"(Value), "c"(Msr) : "memory");
}

void CpuCpuid(UINT32 Leaf, CPUID_REGISTERS *Registers) {
  static_assert(sizeof(CPUID_REGISTERS) == 16, "EAX, EBX, ECX and EDX in that order");
  UINT32 *Next = &Registers->Eax;
  UINT32 SubLeaf = 0;
  // STOSL stores EAX and steps EDI (the direction flag is clear on entry): exchanging each result
  // into EAX stores all four in fewer bytes than four moves.
  __asm__ __volatile__(
      "cpuid\n\t"
      "stosl\n\t"
      "xchg %%ebx, %%eax\n\t"
      "stosl\n\t"
      "xchg %%ecx, %%eax\n\t"
      "stosl\n\t"
      "xchg %%edx, %%eax\n\t"
      "stosl"
      : "+D"(Next), "+a"(Leaf), "+c"(SubLeaf)
      :
      : "ebx", "edx", "memory");
}

UINTN CpuReadCr0(void) {
  UINTN Value;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Value));
  return Value;
}

// "memory" keeps the compiler from moving memory accesses across a change of caching mode.
void CpuWriteCr0(UINTN Value) { __asm__ __volatile__("mov %0, %%cr0" : : "r"(Value) : "memory"); }

void CpuWriteBackInvalidateCaches(void) { __asm__ __volatile__("wbinvd" : : : "memory"); }

}  // extern "C"
