/* The firmware image: 64 KiB at the top of the 4 GiB space, executed in place. Code and constant
 * data only; the assertions below reject any writable section, since writes to ROM are lost. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(ResetVector)

MEMORY
{
  ROM (rx) : ORIGIN = 0xFFFF0000, LENGTH = 64K
}

SECTIONS
{
  .text 0xFFFF0000 : {
    *(.text .text.*)
  } > ROM
  .rodata : {
    *(.rodata .rodata.*)
    __RomUsedEnd = .;
  } > ROM
  .data : { *(.data .data.*) } > ROM
  .bss : { *(.bss .bss.* COMMON) } > ROM
  /* The real-mode path and the GDT sit next to the reset vector, within reach of its 16-bit
   * jump; ResetVector.S counts on this address (REALMODE_OFFSET). */
  .realmode 0xFFFFFF00 : {
    *(.realmode.text)
  } > ROM
  .resetvector 0xFFFFFFF0 : {
    KEEP(*(.resetvector))
  } > ROM
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*) }
}

ASSERT(SIZEOF(.data) == 0, "the ROM must hold no writable data (.data)")
ASSERT(SIZEOF(.bss) == 0, "the ROM must hold no writable data (.bss)")
ASSERT(SIZEOF(.resetvector) == 16, "the reset vector fills the last 16 bytes")
