/* Start-up of the MIPS I test programs run under qemu-mipsel as static Linux
   programs (o32): the kernel has set up the stack and .bss, so this calls
   main and exits with its result. */
    .set noreorder
    .text
    .globl _start
    .type _start, @function
_start:
    jal     main
    nop
    move    $a0, $v0
    li      $v0, 4246       /* exit_group (o32) */
    syscall
1:  b       1b
    nop
    .size _start, . - _start

/* long zl_write(int fd, const void* buf, unsigned long n) */
    .globl zl_write
    .type zl_write, @function
zl_write:
    li      $v0, 4004       /* write (o32) */
    syscall
    beq     $a3, $zero, 1f
    nop
    subu    $v0, $zero, $v0 /* failed: -errno */
1:  jr      $ra
    nop
    .size zl_write, . - zl_write

/* void zl_exit(int code) */
    .globl zl_exit
    .type zl_exit, @function
zl_exit:
    li      $v0, 4246
    syscall
1:  b       1b
    nop
    .size zl_exit, . - zl_exit
