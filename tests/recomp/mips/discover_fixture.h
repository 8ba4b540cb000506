// Small hand-assembled images for the discovery tests: an encoder for the
// handful of R5900 instructions the cases need and an image builder whose
// sections view the image's own memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recomp/mips/mips.h"

namespace disco_fixture {

using recomp::mips::Image;
using recomp::mips::Section;

// The all-zero word is SLL into register 0, so zero padding in an image also decodes as NOP.
constexpr uint32_t NOP = 0;
constexpr uint32_t JR_RA = 0x03E00008;
constexpr uint32_t SYSCALL = 0x0000000C;
constexpr uint32_t ERET = 0x42000018;
constexpr uint32_t INVALID = 0x00000001;  // SPECIAL function 1: no R5900 instruction
constexpr uint8_t V0 = 2, V1 = 3, A0 = 4, A1 = 5, T0 = 8, SP = 29, RA = 31;

// Only the immediate is masked, so a negative one cannot spill into the register fields; op, rs
// and rt must already fit theirs. addiu(SP, SP, -16) becomes 0x27BDFFF0.
constexpr uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm) {
    return op << 26 | rs << 21 | rt << 16 | (uint32_t(imm) & 0xFFFF);
}
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return itype(9, rs, rt, imm); }
constexpr uint32_t daddiu(uint32_t rt, uint32_t rs, int32_t imm) { return itype(25, rs, rt, imm); }
constexpr uint32_t ori(uint32_t rt, uint32_t rs, int32_t imm) { return itype(13, rs, rt, imm); }
constexpr uint32_t lui(uint32_t rt, int32_t imm) { return itype(15, 0, rt, imm); }
constexpr uint32_t lw(uint32_t rt, int32_t off, uint32_t base) { return itype(35, base, rt, off); }
constexpr uint32_t sw(uint32_t rt, int32_t off, uint32_t base) { return itype(43, base, rt, off); }
constexpr uint32_t alloc(int32_t n) { return addiu(SP, SP, -n); }
// The offset counts words from the delay slot. The difference is made signed before the division,
// so a branch backwards works: from 0x100004 to 0x100000 it is -8 / 4 = -2, stored as 0xFFFE.
constexpr uint32_t beq(uint32_t rs, uint32_t rt, uint32_t at, uint32_t to) {
    return itype(4, rs, rt, int32_t(to - at - 4) / 4);
}
constexpr uint32_t b(uint32_t at, uint32_t to) { return beq(0, 0, at, to); }
constexpr uint32_t bnel(uint32_t rs, uint32_t rt, uint32_t at, uint32_t to) {
    return itype(21, rs, rt, int32_t(to - at - 4) / 4);
}
// The word holds only bits 2 to 27 of the target; the processor takes the top four from the delay
// slot's address, so a jump stays inside its 256 MiB region.
constexpr uint32_t j(uint32_t to) { return 2u << 26 | ((to >> 2) & 0x3FFFFFF); }
constexpr uint32_t jal(uint32_t to) { return 3u << 26 | ((to >> 2) & 0x3FFFFFF); }
constexpr uint32_t jr(uint32_t rs) { return rs << 21 | 8; }
constexpr uint32_t jalr(uint32_t rs) { return rs << 21 | 31u << 11 | 9; }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return rs << 21 | rt << 16 | rd << 11 | 0x21; }
constexpr uint32_t daddu(uint32_t rd, uint32_t rs, uint32_t rt) { return rs << 21 | rt << 16 | rd << 11 | 0x2D; }
// BC1F (COP1, rs 8, rt 0).
constexpr uint32_t bc1f(uint32_t at, uint32_t to) { return 17u << 26 | 8u << 21 | ((uint32_t(int32_t(to - at - 4) / 4)) & 0xFFFF); }
constexpr uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sa) { return rt << 16 | rd << 11 | sa << 6; }

struct Sec {
    std::string name;
    uint32_t addr;
    uint32_t size;
    uint32_t flags;
};

// An image of the words at base; without sections one ".text" section of
// the given flags covers them all.
inline Image image_of(uint32_t base, const std::vector<uint32_t>& words, std::vector<Sec> secs = {},
                      uint32_t text_flags = 6) {
    Image img;
    img.name = "test.elf";
    img.base = base;
    img.entry = base;
    // Sized before any section is built: the section spans point into this buffer, and a later
    // resize could move it.
    img.mem.resize(words.size() * 4);
    // Words are stored low byte first, so JR_RA becomes 08 00 E0 03.
    for (size_t i = 0; i < words.size(); ++i)
        for (int k = 0; k < 4; ++k) img.mem[4 * i + k] = uint8_t(words[i] >> (8 * k));
    // In ELF section flags 6 means allocated and executable; 7 adds writable.
    if (secs.empty()) secs.push_back({".text", base, uint32_t(words.size() * 4), text_flags});
    for (const Sec& s : secs) {
        Section out;
        out.name = s.name;
        out.addr = s.addr;
        out.size = s.size;
        out.flags = s.flags;
        // A section not wholly inside mem keeps its address and size but gets empty data. The
        // first test keeps the subtraction from wrapping, the 64-bit sum does so for a large size.
        if (s.addr >= base && uint64_t(s.addr - base) + s.size <= img.mem.size())
            out.data = std::span<const uint8_t>(img.mem).subspan(s.addr - base, s.size);
        img.sections.push_back(out);
    }
    return img;
}

}  // namespace disco_fixture
