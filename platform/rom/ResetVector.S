/*
 * The first instructions: the reset vector, the switch from real mode to flat 32-bit protected
 * mode, and the exception entry stubs. Everything here executes in place from ROM.
 *
 * At reset the processor runs in real mode with CS based at 0xFFFF0000 and IP 0xFFF0, so the
 * whole 64 KiB image is addressable through CS; EAX holds the built-in self-test result, which
 * is kept in EBP across the mode switch and handed to SecStartup as the self-test record.
 */

#define STACK_TOP 0x80000   /* rom::kStackTop */
/* Where Rom.ld places the .realmode section: its offset in the CS segment of reset is known
 * when assembling, so that LGDT can name its operand by a 16-bit offset. */
#define REALMODE_OFFSET 0xFF00
#define CODE_SELECTOR 0x08
#define DATA_SELECTOR 0x10

        .section .realmode.text, "ax"
        .code16
RealModeStart:
        movl    %eax, %ebp                      /* the BIST result */
        cli
        cld
        /* LGDT takes a CS-relative 16-bit offset in real mode. */
        lgdtl   %cs:(REALMODE_OFFSET + GdtDescriptor - RealModeStart)
        movl    %cr0, %eax
        orl     $1, %eax                        /* PE; CD and NW stay as reset left them */
        movl    %eax, %cr0
        ljmpl   $CODE_SELECTOR, $ProtectedModeStart

        .code32
ProtectedModeStart:
        movw    $DATA_SELECTOR, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movw    %ax, %fs
        movw    %ax, %gs
        movl    $STACK_TOP, %esp
        movl    %ebp, %eax                      /* regparm(3): first argument in EAX */
        xorl    %ebp, %ebp
        call    SecStartup
1:      hlt
        jmp     1b

        /* Flat 4 GiB code and data segments. The accessed bits are preset: the processor would
         * otherwise try to set them, and writes to ROM go nowhere. */
        .balign 8
Gdt:
        .quad   0
        .quad   0x00CF9B000000FFFF              /* code: base 0, limit 4 GiB, execute/read */
        .quad   0x00CF93000000FFFF              /* data: base 0, limit 4 GiB, read/write */
GdtEnd:
        .balign 2
GdtDescriptor:
        .word   GdtEnd - Gdt - 1
        .long   Gdt

/*
 * Exception stubs for vectors 0-31. Each pushes a dummy error code where the processor pushes
 * none, then its vector, so that the common path sees one frame layout (EXCEPTION_FRAME in
 * SecStartup.cpp). The handler may change the saved registers and EIP; the common path then
 * resumes.
 */
        .section .text.exceptions, "ax"
        .code32
        .macro  STUB vector, has_error_code
        .balign 4
ExceptionStub\vector:
        .if \has_error_code == 0
        pushl   $0
        .endif
        pushl   $\vector
        jmp     ExceptionCommon
        .endm

        STUB 0,0
        STUB 1,0
        STUB 2,0
        STUB 3,0
        STUB 4,0
        STUB 5,0
        STUB 6,0
        STUB 7,0
        STUB 8,1
        STUB 9,0
        STUB 10,1
        STUB 11,1
        STUB 12,1
        STUB 13,1
        STUB 14,1
        STUB 15,0
        STUB 16,0
        STUB 17,1
        STUB 18,0
        STUB 19,0
        STUB 20,0
        STUB 21,0
        STUB 22,0
        STUB 23,0
        STUB 24,0
        STUB 25,0
        STUB 26,0
        STUB 27,0
        STUB 28,0
        STUB 29,0
        STUB 30,1
        STUB 31,0

ExceptionCommon:
        pushal
        movl    %esp, %eax                      /* regparm(3): the frame */
        call    SecHandleException
        popal
        addl    $8, %esp                        /* vector and error code */
        /* The same return as IRET at CPL 0 with no task or privilege switch, in instructions that
         * KVM's instruction emulator handles: where KVM cannot run this unpaged code on the
         * processor it emulates every instruction, and it has no protected-mode IRET (the VM
         * stops with an emulation failure). EFLAGS is restored, then EIP and CS. */
        pushl   8(%esp)                         /* the saved EFLAGS */
        popfl
        lret    $4                              /* EIP, CS, and drop the EFLAGS slot */

        /* The stubs' addresses, for SecStartup to build the IDT from. */
        .section .rodata.exception_stubs, "a"
        .balign 4
        .globl  ExceptionStubs
ExceptionStubs:
        .irp    vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .long   ExceptionStub\vector
        .endr

/* The reset vector: the last 16 bytes of the image. */
        .section .resetvector, "ax"
        .code16
        .globl  ResetVector
ResetVector:
        jmp     RealModeStart
        .balign 16, 0xFF
        .section .note.GNU-stack, "", @progbits
