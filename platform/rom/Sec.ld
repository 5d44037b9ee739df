/* SEC: the reset vector and everything before the PEI core, linked to end at 4 GiB and executed in
 * place. The firmware volume builder wraps these bytes into the Volume Top File so that they land
 * at their link addresses. Code and constant data only; the assertions below reject any writable
 * section, since writes to ROM are lost. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(ResetVector)

MEMORY
{
  SEC (rx) : ORIGIN = 0xFFFFE000, LENGTH = 8K
}

SECTIONS
{
  .text 0xFFFFE000 : {
    *(.text .text.*)
  } > SEC
  .rodata : {
    *(.rodata .rodata.*)
    __SecUsedEnd = .;
  } > SEC
  .data : { *(.data .data.*) } > SEC
  .bss : { *(.bss .bss.* COMMON) } > SEC
  /* The real-mode path and the GDT sit next to the reset vector, within reach of its 16-bit
   * jump; ResetVector.S counts on this address (REALMODE_OFFSET). */
  .realmode 0xFFFFFF00 : {
    *(.realmode.text)
  } > SEC
  .resetvector 0xFFFFFFF0 : {
    KEEP(*(.resetvector))
  } > SEC
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*) }
}

ASSERT(SIZEOF(.data) == 0, "SEC must hold no writable data (.data)")
ASSERT(SIZEOF(.bss) == 0, "SEC must hold no writable data (.bss)")
ASSERT(__SecUsedEnd <= 0xFFFFFF00, "SEC's code and constants run into the real-mode path")
ASSERT(SIZEOF(.resetvector) == 16, "the reset vector fills the last 16 bytes")
