/* Three MMI-heavy and float-heavy loops for bench_native_mmi: each kernel
   starts 256 bytes after the previous one in section .kernels, sets its
   iteration count in t0, runs its body, and counts down to 0. */
    .set noreorder
    .set noat
    .section .kernels, "ax", @progbits

/* Pixel blending: bytes widened, biased and clamped, packed back. */
    .balign 256
    addiu   $8, $0, 1000
1:  pextlb  $9, $0, $4
    pextub  $10, $0, $4
    paddsh  $9, $9, $5
    paddsh  $10, $10, $5
    pmaxh   $9, $9, $0
    pminh   $9, $9, $6
    pmaxh   $10, $10, $0
    pminh   $10, $10, $6
    psrlh   $9, $9, 1
    psrlh   $10, $10, 1
    ppacb   $11, $10, $9
    pxor    $4, $4, $11
    paddub  $12, $12, $11
    addiu   $8, $8, -1
    bne     $8, $0, 1b
    nop
    jr      $31
    nop

/* Single-precision arithmetic by the console's rules on ordinary values. */
    .balign 256
    addiu   $8, $0, 1000
1:  mul.s   $f3, $f1, $f2
    add.s   $f4, $f3, $f0
    adda.s  $f4, $f1
    madd.s  $f5, $f2, $f3
    sub.s   $f6, $f5, $f4
    div.s   $f7, $f6, $f2
    sqrt.s  $f8, $f7
    max.s   $f9, $f8, $f1
    min.s   $f10, $f8, $f2
    c.lt.s  $f9, $f0
    trunc.w.s $f11, $f9
    neg.s   $f12, $f10
    addiu   $8, $8, -1
    bne     $8, $0, 1b
    nop
    jr      $31
    nop

/* Wide integer work: multiplies and divides into HI/LO, doubleword copies,
   shifts, interleaves and the funnel shift. */
    .balign 256
    addiu   $8, $0, 1000
1:  mult    $9, $4, $5
    madd    $10, $6, $7
    div     $0, $4, $6
    mflo    $11
    pcpyld  $12, $4, $5
    psllw   $13, $12, 3
    pmaxw   $14, $13, $12
    pextlw  $15, $14, $4
    pcpyud  $16, $15, $14
    pinteh  $17, $16, $15
    pcpyh   $18, $17
    mtsab   $0, 5
    qfsrv   $19, $18, $17
    addiu   $8, $8, -1
    bne     $8, $0, 1b
    nop
    jr      $31
    nop

    .text
    .globl _start
_start:
    jr      $31
    nop
