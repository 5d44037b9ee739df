/* A stand-in SEC for the test volume: sixteen bytes that end at 4 GiB, whose first instruction,
   at the reset vector 0xFFFFFFF0, stops the processor there. */
  .code16
  .text
reset_vector:
  jmp reset_vector
  .fill 14, 1, 0xF4   /* hlt */
