/* Layout of a freestanding IA-32 PE32 image of the firmware build, executed in place from flash.
   Code and constants share one read-only section, so that a small module carries one section
   header and one alignment pad instead of two. The section alignment equals the file alignment
   (see Pe32Image.cmake): file offsets equal RVAs, which is what lets a TE image made from it run
   in place once rebased. Anything writable is left to the linker's orphan placement on purpose,
   so that it shows up as a section of its own and the image's check rejects it. */
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + . :
  {
    *(.text) *(.text.*)
    *(.rodata) *(.rodata.*)
  }
  .reloc BLOCK(__section_alignment__) : { *(.reloc) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
