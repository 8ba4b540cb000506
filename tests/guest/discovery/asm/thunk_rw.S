# A writable text section (the build marks it so), as some console programs
# link their text: a table of three code pointers inside it leads to a thunk
# squeezed behind a tail jump; a switch whose table also lives in the section
# has its targets taken as labels; an address built with LUI that points at
# data words there is not kept as a label.
    .set noreorder
    .set noat
    .text
    .globl _start
    .type _start, @function
_start:
    addiu   $sp, $sp, -16
    sw      $ra, 0($sp)
    jal     base_fn
    li      $a0, 2
    jal     switcher
    move    $a0, $v0
    la      $t0, blob
    lw      $v1, 0($t0)
    lw      $ra, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 16
    .size _start, . - _start

    .globl target_fn
    .type target_fn, @function
target_fn:
    addiu   $v0, $a0, 100
    jr      $ra
    nop
    .size target_fn, . - target_fn

    .globl base_fn
    .type base_fn, @function
base_fn:
    addiu   $a0, $a0, 1
    j       target_fn
    nop
    .size base_fn, . - base_fn

    .globl thunk1
    .type thunk1, @function
thunk1:
    addiu   $a0, $a0, 8
    j       target_fn
    nop
    .size thunk1, . - thunk1

    .globl switcher
    .type switcher, @function
switcher:
    sltiu   $at, $a0, 3
    beq     $at, $zero, 9f
    lui     $v1, %hi(cases)
    sll     $a0, $a0, 2
    addiu   $v1, $v1, %lo(cases)
    addu    $v1, $v1, $a0
    lw      $v0, 0($v1)
    jr      $v0
    nop
.Lc0: jr      $ra
    addiu   $v0, $zero, 10
.Lc1: b       9f
    addiu   $v0, $zero, 11
.Lc2: addiu   $v0, $zero, 12
9:  jr      $ra
    nop
    .size switcher, . - switcher

    .globl ptrs
    .type ptrs, @object
ptrs:
    .word   thunk1, target_fn, base_fn
    .size ptrs, . - ptrs
    .word   0
cases:
    .word   .Lc0, .Lc1, .Lc2
    .word   0
blob:
    .word   0xffffffff, 0x0000000d, 0x12345678
