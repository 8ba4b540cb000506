/* Start-up of the test programs run under qemu-user as static Linux programs
   (MIPS I o32 and MIPS III n32): the kernel has set up the stack and .bss, so
   this calls main and exits with its result. Only the system call numbers
   differ between the two ABIs. */
#if defined(_MIPS_SIM) && _MIPS_SIM == _ABIN32
#define SYS_WRITE 6001
#define SYS_EXIT_GROUP 6205
#else
#define SYS_WRITE 4004
#define SYS_EXIT_GROUP 4246
#endif
    .set noreorder
    .text
    .globl _start
    .type _start, @function
_start:
    jal     main
    nop
    move    $a0, $v0
    li      $v0, SYS_EXIT_GROUP
    syscall
1:  b       1b
    nop
    .size _start, . - _start

/* long zl_write(int fd, const void* buf, unsigned long n) */
    .globl zl_write
    .type zl_write, @function
zl_write:
    li      $v0, SYS_WRITE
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
    li      $v0, SYS_EXIT_GROUP
    syscall
1:  b       1b
    nop
    .size zl_exit, . - zl_exit
