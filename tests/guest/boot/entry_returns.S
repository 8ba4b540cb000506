/* An executable whose entry point prints the stack pointer it was started
   with and returns, which no console program does: the boot must stop the
   run through the fatal report. Linked with this as its entry. */
    .set noreorder
    .text
    .globl entry_returns
    .type entry_returns, @function
entry_returns:
    move    $5, $sp
    la      $4, sp_format
    li      $3, 117
    syscall
    nop
    jr      $ra
    nop
    .size entry_returns, . - entry_returns

/* The kit's start-up calls main; this program never runs it. */
    .globl main
main:
    jr      $ra
    nop

    .data
sp_format:
    .asciz "boot: entry sp %x\n"
