# Functions that only follow a return: JR ra, its delay slot and zero words
# of padding, then code that nothing calls. The last return is followed only
# by the zero padding at the end of the text, so no boundary comes after it.
# ERET ends a path; SYSCALL does not.
    .set noreorder
    .set noat
    .text
    .globl _start
    .type _start, @function
_start:
    jal     first
    nop
    syscall
    b       _start
    nop
    .size _start, . - _start

    .globl first
    .type first, @function
first:
    addiu   $v0, $zero, 7
    jr      $ra
    nop
    .word   0, 0, 0
    .size first, . - first

    .globl padded
    .type padded, @function
padded:
    addiu   $v0, $v0, 1
    jr      $ra
    nop
    .size padded, . - padded

    .globl handler
    .type handler, @function
handler:
    mfc0    $k0, $14
    addiu   $k0, $k0, 4
    mtc0    $k0, $14
    eret
    nop
    jr      $ra
    nop
    .size handler, . - handler
