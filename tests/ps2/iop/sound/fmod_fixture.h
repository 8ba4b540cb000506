// The sound library on a fresh IOP with EE memory: request packets written
// into IOP memory and handed to the server, its answers taken the way the
// EE receives them (the SIF queue pumped into the EE's receive buffer), and
// FSB3 banks built from their byte layout.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/mem/mem_hw.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/sound/fmod_internal.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/mem/mem.h"
#include "tests/ps2/iop/iop_machine.h"

namespace fmod_test {

constexpr uint32_t PACKET = 0x30000;   // IOP address of the request packets
constexpr uint32_t EE_RX = 0x12000;    // the EE's receive buffer
constexpr uint32_t EE_PKT = 0x10000, EE_LIST = 0x11000;
constexpr uint32_t CID = 0x12, OPT = 0x34;

inline void ee_words(uint32_t a, std::initializer_list<uint32_t> w) {
    for (uint32_t v : w) ps2::mem::wr32(a, v), a += 4;
}

inline void fresh_fmod() {
    iop_test::fresh_iop();
    ps2::mem::ram_init();
    std::memset(ps2::mem::ram_base, 0, ps2::mem::RAM_SIZE);
    ps2::cpu::state.cycles = 100000;
    ps2::cpu::state.next_event = ~0ull;
    ps2::cpu::in_interrupt = false;
    ps2::mem::dmac_stat = 0;
    ps2::cpu::debug_level = 0;
    ps2::iop::sound::fmod_clear();
    // The EE's receive buffer, named through the SIF as its library does.
    ee_words(EE_PKT, {20, 0, 0x80000000u, 0, EE_RX});
    ee_words(EE_LIST, {EE_PKT, 0x1F000, 20, 0});
    ps2::iop::sif::sif_set_dma(EE_LIST, 1, 0x1000);
    while (ps2::iop::sif::sif_pump() != 0) ps2::mem::dmac_stat = 0;
    ps2::mem::dmac_stat = 0;
}

struct Reply {
    uint32_t cid, opt;
    std::vector<int32_t> w;  // the words after the 16-byte header
};

// Everything the EE has been sent so far, in order.
inline std::vector<Reply> replies() {
    std::vector<Reply> out;
    for (int guard = 0; guard < 10000; ++guard) {
        ps2::mem::dmac_stat = 0;
        ps2::mem::wr32(EE_RX, 0);
        const uint64_t next = ps2::iop::sif::sif_pump();
        if (!(ps2::mem::dmac_stat & (1u << 5))) break;
        Reply r{ps2::mem::rd32(EE_RX + 8), ps2::mem::rd32(EE_RX + 12), {}};
        const uint32_t size = ps2::mem::rd32(EE_RX) & 0xFF;
        for (uint32_t a = 16; a + 4 <= size; a += 4) r.w.push_back(int32_t(ps2::mem::rd32(EE_RX + a)));
        out.push_back(r);
        if (next == 0) break;
    }
    ps2::mem::dmac_stat = 0;
    return out;
}

// One request: operation, wait word, payload words.
inline void request(int32_t op, int32_t wait, std::initializer_list<uint32_t> payload, uint32_t at = PACKET) {
    std::vector<uint8_t> p(32 + 4 * payload.size(), 0);
    std::memcpy(&p[20], &op, 4);
    std::memcpy(&p[24], &wait, 4);
    size_t i = 32;
    for (uint32_t v : payload) std::memcpy(&p[i], &v, 4), i += 4;
    std::span<uint8_t> dst = ps2::iop::iop_span_w(at, uint32_t(p.size()));
    std::memcpy(dst.data(), p.data(), dst.size());
    ps2::iop::sound::fmod_command(CID, OPT, at);
}

// A request with the wait word set: its immediate reply's result word.
inline int32_t call(int32_t op, std::initializer_list<uint32_t> payload) {
    replies();
    request(op, 1, payload);
    std::vector<Reply> r = replies();
    if (r.empty()) return INT32_MIN;
    return r.back().w[4];
}

inline void iop_put(uint32_t at, std::span<const uint8_t> bytes) {
    std::span<uint8_t> dst = ps2::iop::iop_span_w(at, uint32_t(bytes.size()));
    std::memcpy(dst.data(), bytes.data(), dst.size());
}
inline void iop_text(uint32_t at, const std::string& s) {
    iop_put(at, std::span(reinterpret_cast<const uint8_t*>(s.c_str()), s.size() + 1));
}

// One sample of a bank as its header and data lie.
struct Bank_Sample {
    std::string name = "s";
    uint32_t frames = 28;
    std::vector<uint8_t> data;
    uint32_t loop_start = 0, loop_end = 27;
    uint32_t mode = 0x800000;
    int32_t freq = 48000;
    uint16_t vol = 255, pan = 128, pri = 128, channels = 1;
    uint16_t header_size = 64;
    int64_t data_length = -1;  // the header's length field; -1: the data's
};

inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }

// A bank: full headers, or with `basic` every header after the first basic.
inline std::vector<uint8_t> bank(const std::vector<Bank_Sample>& ss, bool basic = false) {
    std::vector<uint8_t> heads;
    for (size_t i = 0; i < ss.size(); ++i) {
        const Bank_Sample& s = ss[i];
        const uint32_t len = s.data_length >= 0 ? uint32_t(s.data_length) : uint32_t(s.data.size());
        const size_t at = heads.size();
        if (basic && i > 0) {
            heads.resize(at + 8);
            put32(heads, at, s.frames);
            put32(heads, at + 4, len);
            continue;
        }
        heads.resize(at + std::max<size_t>(s.header_size, 64));
        put16(heads, at, s.header_size);
        std::memcpy(&heads[at + 2], s.name.data(), std::min<size_t>(s.name.size(), 30));
        put32(heads, at + 32, s.frames);
        put32(heads, at + 36, len);
        put32(heads, at + 40, s.loop_start);
        put32(heads, at + 44, s.loop_end);
        put32(heads, at + 48, s.mode);
        put32(heads, at + 52, uint32_t(s.freq));
        put16(heads, at + 56, s.vol);
        put16(heads, at + 58, s.pan);
        put16(heads, at + 60, s.pri);
        put16(heads, at + 62, s.channels);
    }
    std::vector<uint8_t> b(24 + heads.size(), 0);
    std::memcpy(b.data(), "FSB3", 4);
    put32(b, 4, uint32_t(ss.size()));
    put32(b, 8, uint32_t(heads.size()));
    put32(b, 20, basic ? 2 : 0);
    std::copy(heads.begin(), heads.end(), b.begin() + 24);
    for (const Bank_Sample& s : ss) b.insert(b.end(), s.data.begin(), s.data.end());
    return b;
}

// PS-ADPCM blocks of one value each: shift 12, filter 0, every nibble n, so
// that every sample decodes to n << 12 >> 12 (n sign-extended).
inline std::vector<uint8_t> flat_blocks(size_t blocks, uint8_t nibble) {
    std::vector<uint8_t> b(16 * blocks, uint8_t(nibble | nibble << 4));
    for (size_t k = 0; k < blocks; ++k) b[16 * k] = 12, b[16 * k + 1] = 0;
    return b;
}

}  // namespace fmod_test
