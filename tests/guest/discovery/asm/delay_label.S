# A branch whose target is its own delay slot: the slot becomes a label and
# so does the word after it. A second function has a likely branch back to a
# loop head and returns through ra.
    .set noreorder
    .set noat
    .text
    .globl _start
    .type _start, @function
_start:
    addiu   $sp, $sp, -16
    sw      $ra, 0($sp)
    jal     self_slot
    li      $a0, 3
    jal     loop
    move    $a0, $v0
    lw      $ra, 0($sp)
    jr      $ra
    addiu   $sp, $sp, 16
    .size _start, . - _start

    .globl self_slot
    .type self_slot, @function
self_slot:
    beq     $a0, $zero, 1f
1:  addiu   $v0, $a0, 1
    jr      $ra
    nop
    .size self_slot, . - self_slot

    .globl loop
    .type loop, @function
loop:
    move    $v0, $zero
2:  addiu   $v0, $v0, 2
    addiu   $a0, $a0, -1
    bgtzl   $a0, 2b
    nop
    jr      $ra
    nop
    .size loop, . - loop
