/* Start-up of the R5900 test programs: stack, .bss, main, then the fixed end
   signal (break 0x3ff at _zl_end) that a harness stepping the program stops
   at. Built for both the EABI (64-bit registers) and o32 modes. */
    .set noreorder
    .section .text.start, "ax", @progbits
    .globl _start
    .type _start, @function
_start:
    la      $sp, _stack_top
    la      $t0, __bss_start
    la      $t1, __bss_end
1:  beq     $t0, $t1, 2f
    nop
    sw      $zero, 0($t0)
    b       1b
    addiu   $t0, $t0, 4
2:  jal     main
    nop
    move    $a0, $v0
    .globl _zl_end
_zl_end:
    break   0x3ff
3:  b       3b
    nop
    .size _start, . - _start
