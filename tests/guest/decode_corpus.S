/* Every R5900 instruction the assembler knows, for checking the decoder
   against objdump. Not meant to run: main returns at once and the corpus
   follows it. */
    .set noreorder
    .set noat
    .text
    .globl main
main:
    jr      $ra
    move    $v0, $zero

corpus:
    /* SPECIAL */
    sll     $1, $2, 3
    srl     $4, $5, 31
    sra     $6, $7, 1
    sllv    $8, $9, $10
    srlv    $11, $12, $13
    srav    $14, $15, $16
    jr      $17
    nop
    jalr    $18
    nop
    jalr    $19, $20
    nop
    movz    $21, $22, $23
    movn    $24, $25, $26
    syscall
    syscall 0x12345
    break
    break   0x3ff
    sync
    sync.l
    sync.p
    mfhi    $27
    mthi    $28
    mflo    $29
    mtlo    $30
    dsllv   $31, $1, $2
    dsrlv   $3, $4, $5
    dsrav   $6, $7, $8
    mult    $9, $10
    mult    $11, $12, $13
    multu   $14, $15
    multu   $16, $17, $18
    div     $0, $19, $20
    divu    $0, $21, $22
    add     $23, $24, $25
    addu    $26, $27, $28
    sub     $29, $30, $31
    subu    $1, $2, $3
    and     $4, $5, $6
    or      $7, $8, $9
    xor     $10, $11, $12
    nor     $13, $14, $15
    mfsa    $16
    mtsa    $17
    slt     $18, $19, $20
    sltu    $21, $22, $23
    dadd    $24, $25, $26
    daddu   $27, $28, $29
    dsub    $30, $31, $1
    dsubu   $2, $3, $4
    tge     $5, $6
    tgeu    $7, $8
    tlt     $9, $10
    tltu    $11, $12
    teq     $13, $14
    tne     $15, $16
    dsll    $17, $18, 5
    dsrl    $19, $20, 6
    dsra    $21, $22, 7
    dsll32  $23, $24, 8
    dsrl32  $25, $26, 9
    dsra32  $27, $28, 31

    /* REGIMM */
1:  bltz    $1, 1b
    nop
    bgez    $2, 2f
    nop
    bltzl   $3, 1b
    nop
    bgezl   $4, 2f
    nop
    bltzal  $5, 1b
    nop
    bgezal  $6, 2f
    nop
    bltzall $7, 1b
    nop
2:  bgezall $8, 2b
    nop
    tgei    $9, -1
    tgeiu   $10, 2
    tlti    $11, -32768
    tltiu   $12, 32767
    teqi    $13, 5
    tnei    $14, 6
    mtsab   $15, 7
    mtsah   $16, 8

    /* primary */
    j       corpus
    nop
    jal     main
    nop
    beq     $1, $2, 1b
    nop
    bne     $3, $4, 2b
    nop
    blez    $5, 3f
    nop
    bgtz    $6, 3f
    nop
3:  addi    $7, $8, -1
    addiu   $9, $10, 100
    slti    $11, $12, -5
    sltiu   $13, $14, 5
    andi    $15, $16, 0xffff
    ori     $17, $18, 0x8000
    xori    $19, $20, 0x1234
    lui     $21, 0xabcd
    beql    $1, $2, 3b
    nop
    bnel    $3, $4, 3b
    nop
    blezl   $5, 4f
    nop
    bgtzl   $6, 4f
    nop
4:  daddi   $22, $23, -7
    daddiu  $24, $25, 7
    ldl     $26, 7($27)
    ldr     $28, 0($29)
    lq      $30, -16($31)
    sq      $1, 32($2)
    lb      $3, -1($4)
    lh      $5, 2($6)
    lwl     $7, 3($8)
    lw      $9, 4($10)
    lbu     $11, 5($12)
    lhu     $13, 6($14)
    lwr     $15, 0($16)
    lwu     $17, 8($18)
    sb      $19, 9($20)
    sh      $21, 10($22)
    swl     $23, 11($24)
    sw      $25, 12($26)
    sdl     $27, 15($28)
    sdr     $29, 8($30)
    swr     $31, 12($1)
    cache   0x7, 0($2)
    cache   0x1c, -64($3)
    lwc1    $f1, 4($4)
    pref    0, 0($5)
    lqc2    $vf1, 16($6)
    ld      $7, 16($8)
    swc1    $f31, -4($9)
    sqc2    $vf31, 32($10)
    sd      $11, 24($12)

    /* MMI */
    madd    $13, $14
    madd    $15, $16, $17
    maddu   $18, $19
    maddu   $20, $21, $22
    plzcw   $23, $24
    mfhi1   $25
    mthi1   $26
    mflo1   $27
    mtlo1   $28
    mult1   $29, $30
    mult1   $1, $2, $3
    multu1  $4, $5, $6
    div1    $0, $7, $8
    divu1   $0, $9, $10
    madd1   $11, $12, $13
    maddu1  $14, $15, $16
    pmfhl.lw  $17
    pmfhl.uw  $18
    pmfhl.slw $19
    pmfhl.lh  $20
    pmfhl.sh  $21
    pmthl.lw  $22
    psllh   $23, $24, 15
    psrlh   $25, $26, 1
    psrah   $27, $28, 2
    psllw   $29, $30, 31
    psrlw   $31, $1, 3
    psraw   $2, $3, 4
    /* MMI0 */
    paddw   $1, $2, $3
    psubw   $4, $5, $6
    pcgtw   $7, $8, $9
    pmaxw   $10, $11, $12
    paddh   $13, $14, $15
    psubh   $16, $17, $18
    pcgth   $19, $20, $21
    pmaxh   $22, $23, $24
    paddb   $25, $26, $27
    psubb   $28, $29, $30
    pcgtb   $31, $1, $2
    paddsw  $3, $4, $5
    psubsw  $6, $7, $8
    pextlw  $9, $10, $11
    ppacw   $12, $13, $14
    paddsh  $15, $16, $17
    psubsh  $18, $19, $20
    pextlh  $21, $22, $23
    ppach   $24, $25, $26
    paddsb  $27, $28, $29
    psubsb  $30, $31, $1
    pextlb  $2, $3, $4
    ppacb   $5, $6, $7
    pext5   $8, $9
    ppac5   $10, $11
    /* MMI1 */
    pabsw   $12, $13
    pceqw   $14, $15, $16
    pminw   $17, $18, $19
    padsbh  $20, $21, $22
    pabsh   $23, $24
    pceqh   $25, $26, $27
    pminh   $28, $29, $30
    pceqb   $31, $1, $2
    padduw  $3, $4, $5
    psubuw  $6, $7, $8
    pextuw  $9, $10, $11
    padduh  $12, $13, $14
    psubuh  $15, $16, $17
    pextuh  $18, $19, $20
    paddub  $21, $22, $23
    psubub  $24, $25, $26
    pextub  $27, $28, $29
    qfsrv   $30, $31, $1
    /* MMI2 */
    pmaddw  $2, $3, $4
    psllvw  $5, $6, $7
    psrlvw  $8, $9, $10
    pmsubw  $11, $12, $13
    pmfhi   $14
    pmflo   $15
    pinth   $16, $17, $18
    pmultw  $19, $20, $21
    pdivw   $22, $23
    pcpyld  $24, $25, $26
    pmaddh  $27, $28, $29
    phmadh  $30, $31, $1
    pand    $2, $3, $4
    pxor    $5, $6, $7
    pmsubh  $8, $9, $10
    phmsbh  $11, $12, $13
    pexeh   $14, $15
    prevh   $16, $17
    pmulth  $18, $19, $20
    pdivbw  $21, $22
    pexew   $23, $24
    prot3w  $25, $26
    /* MMI3 */
    pmadduw $27, $28, $29
    psravw  $30, $31, $1
    pmthi   $2
    pmtlo   $3
    pinteh  $4, $5, $6
    pmultuw $7, $8, $9
    pdivuw  $10, $11
    pcpyud  $12, $13, $14
    por     $15, $16, $17
    pnor    $18, $19, $20
    pexch   $21, $22
    pcpyh   $23, $24
    pexcw   $25, $26

    /* COP0 */
5:  mfc0    $1, $12
    mfc0    $2, $9
    mtc0    $3, $12
    mtc0    $4, $11
    mfbpc   $5
    mtbpc   $6
    mfiab   $7
    mtiab   $8
    mfiabm  $9
    mtiabm  $10
    mfdab   $11
    mtdab   $12
    mfdabm  $13
    mtdabm  $14
    mfdvb   $15
    mtdvb   $16
    mfdvbm  $17
    mtdvbm  $18
    mfps    $19, 0
    mtps    $20, 0
    mfpc    $21, 0
    mtpc    $22, 1
    bc0f    5b
    nop
    bc0t    5b
    nop
    bc0fl   6f
    nop
    bc0tl   6f
    nop
6:  tlbr
    tlbwi
    tlbwr
    tlbp
    eret
    ei
    di

    /* COP1 */
    mfc1    $1, $f2
    cfc1    $3, $31
    cfc1    $4, $0
    mtc1    $5, $f6
    ctc1    $7, $31
7:  bc1f    7b
    nop
    bc1t    8f
    nop
    bc1fl   7b
    nop
    bc1tl   8f
    nop
8:  add.s   $f1, $f2, $f3
    sub.s   $f4, $f5, $f6
    mul.s   $f7, $f8, $f9
    div.s   $f10, $f11, $f12
    sqrt.s  $f13, $f14
    abs.s   $f15, $f16
    mov.s   $f17, $f18
    neg.s   $f19, $f20
    rsqrt.s $f21, $f22, $f23
    adda.s  $f24, $f25
    suba.s  $f26, $f27
    mula.s  $f28, $f29
    madd.s  $f30, $f31, $f0
    msub.s  $f1, $f2, $f3
    madda.s $f4, $f5
    msuba.s $f6, $f7
    trunc.w.s $f8, $f9
    max.s   $f10, $f11, $f12
    min.s   $f13, $f14, $f15
    c.f.s   $f16, $f17
    c.eq.s  $f18, $f19
    c.lt.s  $f20, $f21
    c.le.s  $f22, $f23
    cvt.s.w $f24, $f25

    /* COP2: moves, branches and a spread of macro instructions */
    qmfc2   $1, $vf2
    qmfc2.i $3, $vf4
    qmfc2.ni $5, $vf6
    cfc2    $7, $vi8
    cfc2.i  $9, $vi10
    cfc2.ni $11, $vi12
    qmtc2   $13, $vf14
    qmtc2.i $15, $vf16
    qmtc2.ni $17, $vf18
    ctc2    $19, $vi20
    ctc2.i  $21, $vi22
    ctc2.ni $23, $vi24
9:  bc2f    9b
    nop
    bc2t    10f
    nop
    bc2fl   9b
    nop
    bc2tl   10f
    nop
10: vadd.xyzw   $vf1, $vf2, $vf3
    vaddx.xy    $vf4, $vf5, $vf6x
    vsub.xyzw   $vf7, $vf8, $vf9
    vmul.w      $vf10, $vf11, $vf12
    vmaddw.xyz  $vf13, $vf14, $vf15w
    vmsuby.z    $vf16, $vf17, $vf18y
    vmax.xyzw   $vf19, $vf20, $vf21
    vmini.xyzw  $vf22, $vf23, $vf24
    vopmula.xyz $ACCxyz, $vf25xyz, $vf26xyz
    vopmsub.xyz $vf27xyz, $vf28xyz, $vf29xyz
    vftoi0.xyzw $vf1, $vf2
    vitof4.xyzw $vf3, $vf4
    vabs.xyzw   $vf5, $vf6
    vclipw.xyz  $vf7xyz, $vf8w
    vdiv        $Q, $vf1x, $vf2y
    vsqrt       $Q, $vf3z
    vrsqrt      $Q, $vf4w, $vf5x
    vwaitq
    vmove.xyzw  $vf6, $vf7
    vmr32.xyzw  $vf8, $vf9
    vlqi.xyzw   $vf10, ($vi1++)
    vsqi.xyzw   $vf11, ($vi2++)
    viadd       $vi3, $vi4, $vi5
    viaddi      $vi6, $vi7, 3
    viand       $vi8, $vi9, $vi10
    vior        $vi11, $vi12, $vi13
    visub       $vi14, $vi15, $vi1
    vmfir.xyzw  $vf12, $vi2
    vmtir       $vi3, $vf13x
    vilwr.x     $vi4, ($vi5)
    viswr.y     $vi6, ($vi7)
    vrnext.xyzw $vf14, $R
    vrget.xyzw  $vf15, $R
    vrinit      $R, $vf16x
    vrxor       $R, $vf17y
    vnop
    vcallms     0x80
    vcallmsr    $vi27
    .globl corpus_end
corpus_end:
    nop
