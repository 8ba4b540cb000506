/* COP1, multiply/divide and multimedia instructions for the native-versus-
   interpreter comparison of the recompiler: one case every 128 bytes in the
   section .cases, each a straight-line run that returns. The test starts
   every case from random and edge register states; the cases hand1 and
   hand2 also run from fixed inputs whose results are worked out by hand. */
    .set noreorder
    .set noat
    .section .cases, "ax", @progbits
    .globl cases
cases:

/* 0: the four arithmetic kinds, also with a shared operand */
    .balign 128
    add.s   $f0, $f1, $f2
    sub.s   $f3, $f4, $f5
    mul.s   $f6, $f7, $f8
    div.s   $f9, $f10, $f11
    div.s   $f12, $f13, $f13
    add.s   $f14, $f14, $f15
    mul.s   $f16, $f17, $f17
    sub.s   $f18, $f19, $f19
    jr      $31
    nop

/* 1: the accumulator kinds */
    .balign 128
    adda.s  $f1, $f2
    madd.s  $f3, $f4, $f5
    msub.s  $f6, $f7, $f8
    suba.s  $f9, $f10
    madda.s $f11, $f12
    mula.s  $f13, $f14
    msuba.s $f15, $f16
    madd.s  $f17, $f18, $f19
    jr      $31
    nop

/* 2: roots and sign operations */
    .balign 128
    sqrt.s  $f0, $f1
    rsqrt.s $f2, $f3, $f4
    abs.s   $f5, $f6
    neg.s   $f7, $f8
    mov.s   $f9, $f10
    sqrt.s  $f11, $f11
    rsqrt.s $f12, $f13, $f13
    jr      $31
    nop

/* 3: conversions, maximum and minimum */
    .balign 128
    trunc.w.s $f0, $f1
    cvt.s.w $f2, $f3
    max.s   $f4, $f5, $f6
    min.s   $f7, $f8, $f9
    max.s   $f10, $f11, $f11
    trunc.w.s $f12, $f12
    min.s   $f13, $f14, $f15
    jr      $31
    nop

/* 4: compares, each condition read back */
    .balign 128
    c.eq.s  $f1, $f2
    cfc1    $2, $31
    c.lt.s  $f3, $f4
    cfc1    $3, $31
    c.le.s  $f5, $f6
    cfc1    $16, $31
    c.le.s  $f7, $f7
    cfc1    $17, $31
    c.f.s   $f8, $f9
    jr      $31
    nop

/* 5: moves between the register files */
    .balign 128
    mfc1    $2, $f1
    mtc1    $4, $f2
    cfc1    $3, $0
    ctc1    $5, $31
    cfc1    $16, $31
    mfc1    $0, $f3
    ctc1    $6, $1
    mtc1    $0, $f4
    jr      $31
    nop

/* 6: multiplies and multiply-adds of both pipelines */
    .balign 128
    mult    $2, $4, $5
    multu   $3, $6, $7
    mult1   $16, $8, $9
    multu1  $17, $10, $11
    madd    $18, $12, $13
    maddu   $19, $4, $6
    madd1   $20, $5, $7
    maddu1  $21, $8, $10
    mult    $4, $4
    madd    $0, $5, $6
    jr      $31
    nop

/* 7: divides of both pipelines */
    .balign 128
    div     $0, $4, $5
    mfhi    $2
    mflo    $3
    divu    $0, $6, $7
    div1    $0, $8, $9
    mfhi1   $16
    mflo1   $17
    divu1   $0, $10, $11
    div     $0, $12, $12
    jr      $31
    nop

/* 8: word arithmetic */
    .balign 128
    paddw   $2, $4, $5
    psubw   $3, $6, $7
    pcgtw   $16, $8, $9
    pmaxw   $17, $10, $11
    pminw   $18, $12, $13
    pceqw   $19, $4, $4
    pceqw   $20, $5, $6
    pmaxw   $21, $4, $4
    jr      $31
    nop

/* 9: halfword arithmetic */
    .balign 128
    paddh   $2, $4, $5
    psubh   $3, $6, $7
    pcgth   $16, $8, $9
    pmaxh   $17, $10, $11
    pminh   $18, $12, $13
    pceqh   $19, $4, $5
    pceqh   $20, $6, $6
    jr      $31
    nop

/* 10: byte arithmetic */
    .balign 128
    paddb   $2, $4, $5
    psubb   $3, $6, $7
    pcgtb   $16, $8, $9
    pceqb   $17, $10, $11
    paddsb  $18, $12, $13
    psubsb  $19, $4, $5
    pceqb   $20, $6, $6
    jr      $31
    nop

/* 11: saturating word and halfword arithmetic */
    .balign 128
    paddsw  $2, $4, $5
    psubsw  $3, $6, $7
    paddsh  $16, $8, $9
    psubsh  $17, $10, $11
    padduw  $18, $12, $13
    psubuw  $19, $4, $5
    paddsw  $20, $6, $6
    psubuw  $21, $7, $7
    jr      $31
    nop

/* 12: unsigned saturation and logic */
    .balign 128
    padduh  $2, $4, $5
    psubuh  $3, $6, $7
    paddub  $16, $8, $9
    psubub  $17, $10, $11
    pand    $18, $12, $13
    por     $19, $4, $5
    pxor    $20, $6, $7
    pnor    $21, $8, $9
    jr      $31
    nop

/* 13: interleaves and packs */
    .balign 128
    pextlw  $2, $4, $5
    pextuw  $3, $6, $7
    pextlh  $16, $8, $9
    pextuh  $17, $10, $11
    pextlb  $18, $12, $13
    pextub  $19, $4, $5
    pcpyld  $20, $6, $7
    pcpyud  $21, $8, $9
    ppacw   $22, $10, $11
    ppach   $23, $12, $13
    ppacb   $30, $4, $5
    jr      $31
    nop

/* 14: copies, absolute values and the 5-bit colour packs */
    .balign 128
    pcpyh   $2, $4
    pabsw   $3, $5
    pabsh   $16, $6
    pext5   $17, $7
    ppac5   $18, $8
    pabsw   $9, $9
    pabsh   $10, $10
    jr      $31
    nop

/* 15: shifts by immediates and by registers */
    .balign 128
    psllh   $2, $4, 0
    psllh   $3, $5, 15
    psrlh   $16, $6, 1
    psrah   $17, $7, 15
    psllw   $18, $8, 0
    psllw   $19, $9, 31
    psrlw   $20, $10, 31
    psraw   $21, $11, 7
    psllvw  $22, $12, $13
    psrlvw  $23, $4, $5
    psravw  $30, $6, $7
    jr      $31
    nop

/* 16: lane permutations and mixed kinds */
    .balign 128
    pexeh   $2, $4
    prevh   $3, $5
    pexch   $16, $6
    pexew   $17, $7
    pexcw   $18, $8
    prot3w  $19, $9
    pinth   $20, $10, $11
    pinteh  $21, $12, $13
    padsbh  $22, $4, $5
    plzcw   $23, $6
    plzcw   $30, $7
    jr      $31
    nop

/* 17: HI and LO transfers */
    .balign 128
    pmfhi   $2
    pmflo   $3
    pmfhl.lw  $16
    pmfhl.uw  $17
    pmfhl.slw $18
    pmfhl.lh  $19
    pmfhl.sh  $20
    pmthi   $4
    pmtlo   $5
    pmfhl.uw  $21
    pmthl.lw  $6
    pmfhl.lw  $22
    jr      $31
    nop

/* 18: the multiply-accumulate family and the parallel divides */
    .balign 128
    pmaddw  $2, $4, $5
    pmsubw  $3, $6, $7
    pmultw  $16, $8, $9
    pmadduw $17, $10, $11
    pmultuw $18, $12, $13
    pmaddh  $19, $4, $5
    pmsubh  $20, $6, $7
    phmsbh  $21, $8, $9
    pmulth  $22, $10, $11
    phmadh  $23, $12, $13
    pdivbw  $4, $5
    jr      $31
    nop

/* 19: parallel word divides */
    .balign 128
    pdivw   $4, $5
    pmfhi   $2
    pmflo   $3
    pdivuw  $6, $7
    pmfhi   $16
    pmflo   $17
    pdivw   $8, $8
    jr      $31
    nop

/* 20: the funnel shift by whole bytes, by other bit counts and by 0 */
    .balign 128
    mtsab   $4, 0
    qfsrv   $2, $5, $6
    mtsah   $7, 3
    qfsrv   $3, $8, $9
    mtsa    $10
    qfsrv   $16, $11, $12
    mtsab   $0, 0
    qfsrv   $17, $4, $5
    jr      $31
    nop

/* 21: the funnel shift by the state's amount; results into r0 */
    .balign 128
    qfsrv   $2, $4, $5
    paddw   $0, $4, $5
    pmfhl.lw $0
    plzcw   $0, $4
    qfsrv   $0, $4, $5
    pmultw  $0, $6, $7
    phmadh  $0, $8, $9
    pmulth  $0, $10, $11
    jr      $31
    nop

/* 22 (hand1): fixed inputs r4, r5, r8 */
    .balign 128
    paddw   $10, $4, $5
    psubw   $11, $4, $5
    pcgtw   $12, $4, $5
    pmaxw   $13, $4, $5
    paddh   $14, $4, $5
    psubh   $15, $4, $5
    paddb   $16, $4, $5
    psubb   $17, $4, $5
    pextlw  $18, $4, $5
    pextlh  $19, $4, $5
    pminh   $20, $4, $5
    pand    $21, $4, $5
    por     $22, $4, $5
    pxor    $23, $4, $5
    pceqw   $24, $4, $8
    pceqh   $25, $4, $8
    psrlh   $26, $4, 4
    psllw   $27, $4, 4
    pmthi   $4
    pmtlo   $5
    jr      $31
    nop

/* 23 (hand2): fixed inputs r6, r7, r9 */
    .balign 128
    paddsb  $10, $6, $7
    psubsw  $11, $6, $7
    psubsh  $12, $6, $7
    padduw  $13, $6, $7
    padduh  $14, $6, $7
    psubub  $15, $6, $7
    psrlvw  $16, $6, $9
    jr      $31
    nop

/* 24: the horizontal multiply-add with its HI and LO results read back */
    .balign 128
    phmadh  $2, $4, $5
    pmfhi   $3
    pmflo   $16
    phmadh  $0, $6, $7
    jr      $31
    nop
    .balign 128
    .globl cases_end
cases_end:

/* The kit's start code calls main; the cases are never run from here. */
    .text
    .globl main
main:
    jr      $31
    move    $2, $0
