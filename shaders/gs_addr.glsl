// Where a pixel of GS local memory lies: the word of one 4 MiB layer, and the
// shift and mask of the pixel's field in it. The same text is compiled into
// the shaders and into the renderer's C++, so the two cannot drift apart;
// GS_FN is empty in a shader and "inline" in C++.
#ifndef GS_ADDR_GLSL
#define GS_ADDR_GLSL

struct Gs_Addr {
    uint word;
    uint shift;
    uint mask;
    bool ok;
};

// Block number bits of the three page arrangements, from block column a and
// block row b.
GS_FN uint gs_blk_b(uint a, uint b) { return (a & 1u) | (b & 1u) << 1 | (a & 2u) << 1 | (b & 2u) << 2 | (a & 4u) << 2; }
GS_FN uint gs_blk_c(uint a, uint b) { return (b & 1u) | (a & 1u) << 1 | (b & 2u) << 1 | (a & 2u) << 2 | (b & 4u) << 2; }
GS_FN uint gs_blk_s(uint a, uint b) { return (b & 1u) | (a & 1u) << 1 | (b & 4u) | (b & 2u) << 2 | (a & 2u) << 3; }

// Offsets inside a block: words, halfwords, bytes and nibbles. In the 8- and
// 4-bit layouts every other four-row column swaps the halves of its rows.
GS_FN uint gs_in32(uint x, uint y) { return (x & 1u) | (y & 1u) << 1 | (x & 6u) << 1 | (y & 6u) << 3; }
GS_FN uint gs_in16(uint x, uint y) {
    return (x >> 3 & 1u) | (x & 1u) << 1 | (y & 1u) << 2 | (x & 6u) << 2 | (y & 6u) << 4;
}
GS_FN uint gs_in8(uint x, uint y) {
    uint s = x ^ (((y >> 1) ^ (y >> 2)) & 1u) << 2;
    return (y >> 1 & 1u) | (s >> 3 & 1u) << 1 | (s & 1u) << 2 | (y & 1u) << 3 | (s >> 1 & 1u) << 4 |
           (s >> 2 & 1u) << 5 | (y >> 2 & 1u) << 6 | (y >> 3 & 1u) << 7;
}
GS_FN uint gs_in4(uint x, uint y) {
    uint s = x ^ (((y >> 1) ^ (y >> 2)) & 1u) << 2;
    return (y >> 1 & 1u) | (s >> 3 & 1u) << 1 | (s >> 4 & 1u) << 2 | (s & 1u) << 3 | (y & 1u) << 4 |
           (s >> 1 & 1u) << 5 | (s >> 2 & 1u) << 6 | (y >> 2 & 1u) << 7 | (y >> 3 & 1u) << 8;
}

// bp is the base block, bw the width in 64-pixel units; x and y wrap at 2048.
GS_FN Gs_Addr gs_addr(uint psm, uint bp, uint bw, uint x, uint y) {
    x &= 2047u;
    y &= 2047u;
    bp &= 16383u;
    bw &= 63u;
    uint zx = (psm & 0x30u) == 0x30u ? 24u : 0u;
    if (psm == 0u || psm == 1u || psm == 27u || psm == 36u || psm == 44u || psm == 48u || psm == 49u) {
        uint b = gs_blk_b(x >> 3, y >> 3) ^ zx;
        uint a = (((bp + ((y >> 5) * bw + (x >> 6)) * 32u + b) << 6) + gs_in32(x, y)) & 0xFFFFFu;
        uint shift = psm == 27u || psm == 36u ? 24u : psm == 44u ? 28u : 0u;
        uint mask = psm == 0u || psm == 48u   ? 0xFFFFFFFFu
                    : psm == 1u || psm == 49u ? 0xFFFFFFu
                    : psm == 27u              ? 0xFFu
                                              : 0xFu;
        return Gs_Addr(a, shift, mask, true);
    }
    if (psm == 2u || psm == 10u || psm == 50u || psm == 58u) {
        uint b = (psm == 10u || psm == 58u ? gs_blk_s(x >> 4, y >> 3) : gs_blk_c(x >> 4, y >> 3)) ^ zx;
        uint a = (((bp + ((y >> 6) * bw + (x >> 6)) * 32u + b) << 7) + gs_in16(x, y)) & 0x1FFFFFu;
        return Gs_Addr(a >> 1, (a & 1u) * 16u, 0xFFFFu, true);
    }
    if (psm == 19u) {
        uint a = (((bp + ((y >> 6) * (bw >> 1) + (x >> 7)) * 32u + gs_blk_b(x >> 4, y >> 4)) << 8) + gs_in8(x, y)) &
                 0x3FFFFFu;
        return Gs_Addr(a >> 2, (a & 3u) * 8u, 0xFFu, true);
    }
    if (psm == 20u) {
        uint a = (((bp + ((y >> 7) * (bw >> 1) + (x >> 7)) * 32u + gs_blk_c(x >> 5, y >> 4)) << 9) + gs_in4(x, y)) &
                 0x7FFFFFu;
        return Gs_Addr(a >> 3, (a & 7u) * 4u, 0xFu, true);
    }
    return Gs_Addr(0u, 0u, 0u, false);
}

#endif
