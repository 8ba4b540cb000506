# Data words inside the text section after a return, then a function that
# only a call reaches. The data run is dropped; the function after it stays.
# A function reached only through a pointer in the data section begins with
# a stack allocation and is found from that pointer.
    .set noreorder
    .set noat
    .text
    .globl _start
    .type _start, @function
_start:
    addiu   $sp, $sp, -16
    sw      $ra, 0($sp)
    jal     after
    nop
    lui     $t0, %hi(fptr)
    lw      $t9, %lo(fptr)($t0)
    jalr    $t9
    nop
    lw      $ra, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 16
    .size _start, . - _start

    .globl consts
    .type consts, @object
consts:
    .word   0x3f800000, 0x00000001, 0xffffffff, 0x41200000
    .size consts, . - consts

    .globl after
    .type after, @function
after:
    addiu   $v0, $zero, 5
    jr      $ra
    nop
    .size after, . - after

    .globl by_pointer
    .type by_pointer, @function
by_pointer:
    addiu   $sp, $sp, -16
    sw      $ra, 0($sp)
    jal     after
    nop
    lw      $ra, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 16
    .size by_pointer, . - by_pointer

    .data
fptr:
    .word   by_pointer
