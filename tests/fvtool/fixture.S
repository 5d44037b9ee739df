/* A small IA-32 image for fvtool's tests: code and a table holding absolute addresses, so that
   the image carries base relocations in both (four HIGHLOW fix-ups). */
  .text
  .globl entry
entry:
  movl $table, %eax
  movl table + 4, %ecx
  ret

  .section .rodata
  .p2align 2
table:
  .long entry
  .long table + 8
  .long 0x12345678
