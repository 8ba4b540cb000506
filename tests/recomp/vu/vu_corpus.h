// The VU programs that the compiled outputs are checked on: a hand-written
// corpus (divide waits, flag reads after writes, branches after VI writes,
// EFU after EFU, the pair orders, an E bit at the last pair), random
// well-formed programs and operands at the float edges.
#pragma once

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ps2/vu/vu.h"
#include "tests/ps2/gif/packets.h"
#include "tests/ps2/vu/vu_asm.h"

namespace vu_corpus {

using namespace vu_asm;
// ---------------------------------------------------------------------------
// Hand-written programs.

inline Program divide_wait(int between) {
    Program p;
    p.pair(UNOP, qop(DIV, 1, 0, 2, 1));
    for (int k = 0; k < between; k++) p.pair(up(ADD, XYZW, 3, 3, 1), iaddiu(4, 4, 1));
    p.pair(UNOP, WAITQ);
    p.pair(up(MULq, XYZW, 5, 1, 0), LNOP);
    p.pair(UNOP | E_BIT, sq(XYZW, 5, 0, 0x10));
    p.pair(UNOP, LNOP);
    return p;
}

// A division by zero sets its flag in status `between` pairs before the
// status is read through the flag pipeline.
inline Program divide_flags(int between) {
    Program p;
    p.pair(UNOP, qop(DIV, 1, 0, 0, 0));  // vf1.x / vf0.x: D, or I for 0 / 0
    for (int k = 0; k < between; k++) p.pair(up(ADD, X, 3, 3, 1), LNOP);
    p.pair(UNOP, fsand(7, 0xFFF));
    p.pair(UNOP, fsand(8, 0x30));
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    return p;
}

// A division whose distance to what follows depends on a branch: the pair
// at 0x18 runs only when vi1 equals vi2, so from the join on Q and its
// flags may land at either of two cycles. Then a wait, a read of Q and a
// status read each pair.
inline Program divide_either_way(bool wait) {
    Program p;
    p.pair(UNOP, LNOP);                    // 0x00
    p.pair(UNOP, ibne(1, 2, 2));           // 0x08: to 0x20 when vi1 != vi2
    p.pair(UNOP, qop(DIV, 1, 0, 0, 0));    // 0x10: vf1.x / vf0.x
    p.pair(up(ADD, X, 3, 3, 1), LNOP);     // 0x18
    p.pair(up(ADD, Y, 3, 3, 1), wait ? WAITQ : LNOP);
    p.pair(up(MULq, XYZW, 4, 1, 0), fsand(3, 0xFFF));
    for (uint32_t k = 4; k < 12; k++) p.pair(UNOP, fsand(k, 0xFFF));
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    return p;
}

// MAC written just before a wait for a division, read through the MAC
// pipeline just after it: the stall moves the pipeline on by as many
// cycles as it lasts (up to its depth). With a branch before, the stall's
// length is known only at run time.
inline Program stall_then_mac(bool branch) {
    Program p;
    p.pair(UNOP, LNOP);                                  // 0x00
    p.pair(UNOP, branch ? ibne(1, 2, 2) : LNOP);         // 0x08: to 0x20 when vi1 != vi2
    p.pair(UNOP, qop(DIV, 1, 0, 2, 1));                  // 0x10
    p.pair(up(ADD, XYZW, 3, 3, 1), LNOP);                // 0x18
    p.pair(up(ADD, XYZW, 6, 1, 2), LNOP);                // 0x20
    p.pair(up(SUB, XYZW, 7, 2, 1), WAITQ);               // 0x28
    for (uint32_t k = 8; k < 12; k++) p.pair(UNOP, fmand(k, 9));
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    return p;
}

// A call and a return through the link registers.
inline Program link_and_return() {
    Program p;
    p.pair(UNOP, vu_asm::low(0x21, 0, 5, 0, 4));  // 0x00 BAL vi5 to 0x28
    p.pair(UNOP, iaddiu(6, 0, 1));                // 0x08
    p.pair(UNOP, iaddiu(7, 0, 1));                // 0x10, where vi5 returns
    p.pair(UNOP | E_BIT, LNOP);                   // 0x18
    p.pair(UNOP, LNOP);                           // 0x20
    p.pair(UNOP, iaddiu(9, 0, 3));                // 0x28
    p.pair(UNOP, vu_asm::low(0x25, 0, 8, 5, 0));  // 0x30 JALR vi8 to vi5
    p.pair(UNOP, LNOP);                           // 0x38
    return p;
}

inline Program efu_after_efu() {
    Program p;
    p.pair(UNOP, efu(0x78, 1, 0));  // ESQRT P, vf1.x
    p.pair(UNOP, efu(0x7A, 2, 1));  // ERCPR P, vf2.y
    p.pair(up(ADD, XYZW, 3, 1, 2), LNOP);
    p.pair(UNOP, WAITP);
    p.pair(UNOP, mfp(XYZW, 6));
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    return p;
}

inline Program flag_read_after(int gap) {
    Program p;
    p.pair(up(SUB, XYZW, 3, 1, 1), LNOP);  // zero flags
    for (int k = 0; k < gap - 1; k++) p.pair(up(ADD, X, 4, 4, 2), LNOP);
    p.pair(UNOP, fmand(5, 6));
    p.pair(UNOP, fsand(7, 0xFFF));
    p.pair(UNOP, fcget(8));
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    return p;
}

// vi1 is written `back` pairs before the branch that compares it.
inline Program branch_after_vi_write(int back) {
    Program p;
    p.pair(UNOP, iaddiu(2, 0, 3));
    p.pair(UNOP, iaddiu(1, 1, 1));
    for (int k = 0; k < back - 1; k++) p.pair(UNOP, LNOP);
    p.pair(UNOP, ibne(1, 2, 2));  // skips the first E pair when vi1 != vi2
    p.pair(UNOP, iaddiu(5, 5, 1));
    p.pair(UNOP | E_BIT, iaddiu(6, 0, 7));
    p.pair(UNOP, LNOP);
    p.pair(UNOP | E_BIT, iaddiu(6, 0, 9));
    p.pair(UNOP, LNOP);
    return p;
}

inline Program counted_loop() {
    Program p;
    p.pair(UNOP, iaddiu(1, 0, 5));                     // 0x00
    p.pair(up(ADD, XYZW, 3, 3, 1), isubiu(1, 1, 1));  // 0x08 loop
    p.pair(UNOP, ibne(1, 0, -2));                      // 0x10
    p.pair(up(MUL, XYZW, 4, 3, 2), LNOP);              // 0x18 delay slot
    p.pair(UNOP, b(2));                                // 0x20 over one pair
    p.pair(UNOP, LNOP);                                // 0x28 delay slot
    p.pair(UNOP, iaddiu(9, 0, 1));                     // 0x30 skipped
    p.pair(UNOP | E_BIT, LNOP);                        // 0x38
    p.pair(UNOP, LNOP);
    return p;
}

// JR to vi3 * 8: out of the compiled words into code only memory holds.
inline Program jump_out() {
    Program p;
    p.pair(UNOP, iaddiu(3, 0, 0x40));
    p.pair(UNOP, LNOP);
    p.pair(UNOP, vu_asm::low(0x24, 0, 0, 3, 0));  // JR vi3
    p.pair(UNOP, iaddiu(4, 0, 1));
    return p;
}


inline std::vector<std::pair<std::string, Program>> hand_corpus() {
    std::vector<std::pair<std::string, Program>> corpus;
    for (int k = 0; k <= 6; k++) corpus.emplace_back("DIV then WAITQ " + std::to_string(k), divide_wait(k));
    for (int k = 0; k <= 8; k++) corpus.emplace_back("divide flags read " + std::to_string(k), divide_flags(k));
    corpus.emplace_back("a division either way", divide_either_way(false));
    corpus.emplace_back("a division either way, then WAITQ", divide_either_way(true));
    corpus.emplace_back("MAC read after a stall", stall_then_mac(false));
    corpus.emplace_back("MAC read after a stall of either length", stall_then_mac(true));
    corpus.emplace_back("BAL and JALR", link_and_return());
    corpus.emplace_back("EFU after EFU", efu_after_efu());
    for (int k = 1; k <= 4; k++) corpus.emplace_back("flag read after " + std::to_string(k), flag_read_after(k));
    for (int k = 1; k <= 5; k++) corpus.emplace_back("branch after VI " + std::to_string(k), branch_after_vi_write(k));
    corpus.emplace_back("counted loop", counted_loop());
    Program orders;  // halves that meet: order 2 (the lower names the upper's target) and 3
    orders.pair(up(ADD, XYZW, 5, 1, 2), lq(XYZW, 5, 0, 3));
    orders.pair(up(MUL, XYZW, 6, 1, 2), sq(XYZW, 6, 0, 4));
    orders.pair(up(ADD, XYZW, 7, 7, 1), mfir(X, 7, 3));
    orders.pair(up2(CLIP, 0xE, 0, 1) | 2u << 16, 0x11u << 25 | 0x123);  // FCSET beside CLIP
    orders.pair(up(SUB, XYZW, 8, 1, 1), fsset(0xFC0));
    orders.pair(up(ADD, 0, 9, 1, 2), lq(XYZW, 9, 0, 5));  // order 2 with no lane: the load stands
    orders.pair(up(MUL, XYZW, 10, 1, 2) | I_BIT, 0x40400000);  // I = 3.0 beside an upper
    orders.pair(up(ADDi, XYZW, 11, 10, 0), LNOP);
    orders.pair(UNOP, fcget(9));
    orders.pair(UNOP, fsand(10, 0xFFF));
    orders.pair(UNOP | E_BIT, LNOP);
    orders.pair(UNOP, LNOP);
    corpus.emplace_back("orders 2 and 3", orders);
    Program last;  // an E bit at the last pair of VU0's memory
    for (int k = 0; k < 511; k++) last.pair(UNOP, k == 3 ? iaddiu(2, 2, 1) : LNOP);
    last.pair(UNOP | E_BIT, LNOP);
    corpus.emplace_back("E bit at the last pair", last);
    return corpus;
}

// ---------------------------------------------------------------------------
// Random well-formed programs: straight code with forward branches, every
// lower that keeps to the data memory, uppers of both tables.

inline uint32_t random_upper(std::mt19937& rng) {
    static const uint32_t ops[] = {ADD, SUB, MUL, MADD, MSUB, MAX, MINI, OPMSUB, MULq, ADDi};
    const uint32_t r = rng() % 12;
    const uint32_t fd = rng() % 32, fs = rng() % 32, ft = rng() % 32, dest = rng() % 16;
    if (r == 10) return up2(ITOF0 + rng() % 4, dest, ft, fs);
    if (r == 11) return up2(CLIP, 0xE, 0, fs) | (ft << 16);
    // OPMSUB writes x, y and z whatever its dest says; well-formed code says so.
    return up(ops[r], ops[r] == OPMSUB ? X | Y | Z : dest, fd, fs, ft);
}

inline uint32_t random_lower(std::mt19937& rng) {
    const uint32_t it = 1 + rng() % 15, is = rng() % 16, dest = rng() % 16, fs = rng() % 32, ft = 1 + rng() % 31;
    switch (rng() % 16) {
    case 0: return iaddiu(it, is, rng() % 256);
    case 1: return isubiu(it, is, rng() % 8);
    case 2: return iop(IADD + rng() % 2, it, is, rng() % 16);
    case 3: return lq(dest, ft, 0, int32_t(rng() % 200));
    case 4: return sq(dest, fs, 0, int32_t(rng() % 200));
    case 5: return qop(DIV + rng() % 3, fs, rng() % 4, ft, rng() % 4);
    case 6: return WAITQ;
    case 7: return efu(0x70 + rng() % 7, fs, rng() % 4);
    case 8: return WAITP;
    case 9: return mfp(dest, ft);
    case 10: return fmand(it, is);
    case 11: return fsand(it, rng() % 4096);
    case 12: return fcget(it);
    case 13: return mfir(dest, ft, is);
    case 14: return iop(IAND + rng() % 2, it, is, rng() % 16);
    default: return LNOP;
    }
}

inline std::vector<uint32_t> random_program(std::mt19937& rng, int unit, size_t pairs) {
    Program p;
    for (size_t k = 0; k < pairs; k++) {
        uint32_t lower = random_lower(rng);
        const size_t left = pairs - k;
        if (left > 4 && rng() % 8 == 0) {
            // A forward branch that lands inside the program.
            const int32_t skip = int32_t(rng() % std::min<size_t>(left - 3, 6));
            const uint32_t is = rng() % 16, it = rng() % 16;
            static const uint32_t cond[] = {0x20, 0x28, 0x29, 0x2C, 0x2D, 0x2E, 0x2F};
            lower = vu_asm::low(cond[rng() % 7], 0, it, is, skip);
            p.pair(random_upper(rng), lower);
            p.pair(random_upper(rng), random_lower(rng));  // delay slot
            k++;
            continue;
        }
        if (unit == 0 && lower == WAITQ) lower = LNOP;
        if (rng() % 12 == 0) {
            // An I-bit pair: its lower half is the float constant for I.
            const float f = float(int32_t(rng() % 2001) - 1000) / 8.0f;
            std::memcpy(&lower, &f, 4);
            p.pair(random_upper(rng) | I_BIT, lower);
            continue;
        }
        p.pair(random_upper(rng), lower);
    }
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    return p.words;
}


inline uint32_t edge_float(std::mt19937& rng) {
    static constexpr uint32_t edges[] = {0x00000000, 0x80000000, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000,
                                         0x7FC00000, 0xFFC00000, 0x00000001, 0x807FFFFF, 0x00800000, 0x3F800001,
                                         0x4F000000, 0xCF000000, 0x34400000, 0x3F800000};
    const uint32_t r = rng() % 4;
    if (r == 0) return edges[rng() % std::size(edges)];
    if (r == 1) return uint32_t(rng());
    return (uint32_t(rng()) & 0x807FFFFF) | uint32_t(100 + rng() % 60) << 23;
}

inline uint32_t any_upper(std::mt19937& rng) {
    const uint32_t fd = rng() % 32, fs = rng() % 32, ft = rng() % 32, dest = rng() % 16;
    if (rng() % 3 == 0) {
        static const uint32_t codes[] = {0x00, 0x05, 0x0A, 0x0F, 0x10, 0x13, 0x14, 0x17, 0x18, 0x1C, 0x1D,
                                         0x1E, 0x1F, 0x20, 0x23, 0x25, 0x26, 0x28, 0x29, 0x2A, 0x2C, 0x2D,
                                         0x2E, 0x2F};
        return up2(codes[rng() % std::size(codes)], dest, ft, fs);
    }
    const uint32_t funct = rng() % 0x30;
    return up(funct, dest, fd, fs, ft);
}

inline uint32_t any_lower(std::mt19937& rng) {
    const uint32_t it = rng() % 16, is = rng() % 16, dest = rng() % 16, fs = rng() % 32, ft = rng() % 32;
    switch (rng() % 12) {
    case 0: return vu_asm::low(0x04, dest, it, 0, int32_t(rng() % 200));  // ILW
    case 1: return vu_asm::low(0x05, dest, it, 0, int32_t(rng() % 200));  // ISW
    case 2: return lop2(0x3C, dest & 3 ? 8 >> (rng() % 4) : 8, it, fs);  // MTIR
    case 3: return lop2(0x31, dest, ft, fs);                                // MR32
    case 4: return lop2(0x30, dest, ft, fs);                                // MOVE
    case 5: return vu_asm::low(0x10 + rng() % 4, 0, 0, 0, int32_t(rng() % 2048)) | (rng() % 4096) << 11;  // FC*
    case 6: return vu_asm::low(0x18, 0, it, is, 0);                         // FMEQ
    case 7: return vu_asm::low(0x17, 0, it, 0, int32_t(rng() % 2048));     // FSOR
    default: {
        std::mt19937 r2(rng());
        return random_lower(r2);
    }
    }
}

// A program of any uppers and lowers (8 to 31 pairs), ending with an E bit.
inline std::vector<uint32_t> edge_program(std::mt19937& rng, int unit) {
    Program p;
    const size_t pairs = 8 + rng() % 24;
    for (size_t n = 0; n < pairs; n++) {
        uint32_t lower = any_lower(rng);
        if (unit == 0 && lower == WAITQ) lower = LNOP;
        p.pair(any_upper(rng), lower);
    }
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    return p.words;
}

// XGKICK of a packet at quadword 0x3F0 (it wraps), stores into it `between`
// pairs later, then a second XGKICK that sends the first packet.
inline Program kick_with_stores(int between) {
    Program p;
    p.pair(UNOP, iaddiu(1, 0, 0x3F0));
    p.pair(UNOP, xgkick(1));
    for (int k = 0; k < between; k++) p.pair(UNOP, LNOP);
    p.pair(UNOP, sq(XYZW, 9, 1, 1));
    p.pair(UNOP, sq(XYZW, 9, 1, 6));
    p.pair(UNOP, iaddiu(2, 0, 0x20));
    p.pair(UNOP, xgkick(2));  // the first packet goes now
    p.pair(UNOP | E_BIT, LNOP);
    p.pair(UNOP, LNOP);
    return p;
}
// The two packets of kick_with_stores in VU1 data memory.
inline void kick_packets() {
    using namespace packets;
    const std::vector<uint8_t> packet = cat({bytes({tag(0x1F, true, IMAGE, 0, 0)}), image(0x1F, 1)});
    for (size_t k = 0; k < packet.size(); k++) ps2::vu::vu1_mem[(0x3F0 * 16 + k) % ps2::vu::VU1_MEM] = packet[k];
    const std::vector<uint8_t> second = cat({bytes({tag(2, true, IMAGE, 0, 0)}), image(2, 0x80)});
    std::memcpy(ps2::vu::vu1_mem + 0x20 * 16, second.data(), second.size());
}

}  // namespace vu_corpus
