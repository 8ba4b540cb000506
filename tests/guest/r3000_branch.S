/* Branches and jumps of MIPS I with their delay slots, for r3000_ops.c.
   Each case leaves a mark of whether its branch was taken and whether its
   delay slot ran; return addresses are compared with the labels after the
   link, so the results do not depend on where the code is linked. */
    .set noreorder
    .text

/* u32 br_cases(u32 a, u32 b) */
    .globl br_cases
    .type br_cases, @function
br_cases:
    move    $v0, $zero
    beq     $a0, $a1, 1f
    addiu   $v0, $v0, 1
    ori     $v0, $v0, 0x100
1:  bne     $a0, $a1, 2f
    addiu   $v0, $v0, 2
    ori     $v0, $v0, 0x200
2:  blez    $a0, 3f
    addiu   $v0, $v0, 4
    ori     $v0, $v0, 0x400
3:  bgtz    $a1, 4f
    addiu   $v0, $v0, 8
    ori     $v0, $v0, 0x800
4:  bltz    $a0, 5f
    addiu   $v0, $v0, 16
    ori     $v0, $v0, 0x1000
5:  bgez    $a1, 6f
    addiu   $v0, $v0, 32
    ori     $v0, $v0, 0x2000
    /* a backward loop whose counter steps in the delay slot */
6:  andi    $t0, $a1, 7
    move    $t1, $zero
7:  addiu   $t1, $t1, 3
    bne     $t0, $zero, 7b
    addiu   $t0, $t0, -1
    sll     $t1, $t1, 16
    or      $v0, $v0, $t1
    /* a jump inside the function */
    j       8f
    addiu   $v0, $v0, 0x40
    ori     $v0, $v0, 0x4000
8:  jr      $ra
    xor     $v0, $v0, $a0
    .size br_cases, . - br_cases

/* u32 br_link(u32 a): the linking branches, taken or not */
    .globl br_link
    .type br_link, @function
br_link:
    move    $t9, $ra
    move    $v0, $zero
    bltzal  $a0, sub1
    addiu   $v0, $v0, 1
1:  la      $t7, 1b
    subu    $t8, $ra, $t7
    or      $v0, $v0, $t8
    bgezal  $a0, sub2
    addiu   $v0, $v0, 2
2:  la      $t7, 2b
    subu    $t8, $ra, $t7
    sll     $t8, $t8, 8
    or      $v0, $v0, $t8
    /* the pc-reading idiom: a taken link to the next instruction */
    bgezal  $zero, 3f
    addiu   $v0, $v0, 4
3:  la      $t7, 3b
    subu    $t8, $ra, $t7
    sll     $t8, $t8, 12
    or      $v0, $v0, $t8
    jr      $t9
    nop
    .size br_link, . - br_link

sub1:
    jr      $ra
    addiu   $v0, $v0, 0x10
sub2:
    jr      $ra
    addiu   $v0, $v0, 0x20

/* u32 br_jalr(u32 a): a call through a register, jal to pc + 8, and a
   function whose first instruction jumps to another (a tail call) */
    .globl br_jalr
    .type br_jalr, @function
br_jalr:
    move    $t9, $ra
    la      $t0, sub3
    jalr    $t0
    move    $a1, $a0
1:  la      $t7, 1b
    subu    $t8, $ra, $t7
    addu    $v1, $v0, $t8
    jal     2f
    addiu   $v1, $v1, 1
2:  la      $t7, 2b
    subu    $t8, $ra, $t7
    addu    $v1, $v1, $t8
    jal     br_tail
    addiu   $a1, $a0, 77
    addu    $v0, $v0, $v1
    jr      $t9
    nop
    .size br_jalr, . - br_jalr

br_tail:
    j       sub3
    addiu   $a1, $a1, 1
sub3:
    sll     $v0, $a1, 1
    jr      $ra
    xor     $v0, $v0, $a0
