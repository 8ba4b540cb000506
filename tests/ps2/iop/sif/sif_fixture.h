// The SIF on a fresh IOP with EE memory: packets written into EE RAM and
// sent through the SIF DMA call as the EE's library sends them.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/sif/sif_internal.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "tests/ps2/iop/iop_machine.h"

namespace sif_test {

constexpr uint32_t EE_PKT = 0x10000, EE_LIST = 0x11000, EE_RX = 0x12000, EE_DATA = 0x20000;
constexpr int64_t T0 = 100000;

inline void fresh_sif() {
    iop_test::fresh_iop();
    // The host area outlives IOP resets; no test sees another's descriptors' data.
    std::memset(ps2::iop::iop_hle().data(), 0, ps2::iop::iop_hle().size());
    ps2::mem::ram_init();
    std::memset(ps2::mem::ram_base, 0, ps2::mem::RAM_SIZE);
    ps2::cpu::state.cycles = T0;
    ps2::cpu::state.next_event = ~0ull;
    ps2::cpu::in_interrupt = false;
    ps2::mem::dmac_stat = 0;
    psx::cpu::state.cycles = 0;
    ps2::iop::sif::fileio_reset();
}

inline uint32_t ee32(uint32_t a) { return ps2::mem::rd32(a); }
inline void ee_words(uint32_t a, std::initializer_list<uint32_t> w) {
    for (uint32_t v : w) ps2::mem::wr32(a, v), a += 4;
}

// One transfer record per (source, destination, size); returns the id.
struct Xfer {
    uint32_t src, dst, size;
};
inline uint32_t sif_dma(std::initializer_list<Xfer> xs) {
    uint32_t at = EE_LIST, n = 0;
    for (const Xfer& x : xs) ee_words(at, {x.src, x.dst, x.size, 0}), at += 16, ++n;
    return ps2::iop::sif::sif_set_dma(EE_LIST, n, 0x1000);
}

// A command packet: header, then the payload words, to the command buffer.
inline void send_cmd(uint32_t cid, uint32_t opt, std::initializer_list<uint32_t> payload) {
    const uint32_t size = 16 + 4 * uint32_t(payload.size());
    ee_words(EE_PKT, {size, 0, cid, opt});
    ee_words(EE_PKT + 16, payload);
    sif_dma({{EE_PKT, ps2::iop::sif::SIF_CMD_BUF, size}});
}

inline void set_ee_buf() { send_cmd(0x80000000u, 0, {EE_RX}); }

// Binds a server for the client record; the descriptor from the bind's end.
inline uint32_t bind(uint32_t client, uint32_t id) {
    send_cmd(0x80000009u, 0, {0, EE_PKT, 0, client, id});
    const ps2::iop::sif::Sif_Reply& r = ps2::iop::sif::sif.replies.back();
    return ps2::iop::sif::buf_word(r.p, 16 + 20);
}

// An RPC call with the request copied into the descriptor's data area first.
inline void call(uint32_t desc, uint32_t fno, const std::vector<uint8_t>& req, uint32_t recv, uint32_t recv_size,
                 uint32_t client = 0x30000) {
    if (!req.empty()) std::memcpy(ps2::mem::ram_base + EE_DATA, req.data(), req.size());
    const uint32_t n = uint32_t(req.size());
    ee_words(EE_PKT, {16 + 40, 0, 0x8000000Au, 0});
    ee_words(EE_PKT + 16, {0, EE_PKT, 0, client, fno, n, recv, recv_size, 0, desc});
    if (n) sif_dma({{EE_DATA, desc + 256, n}, {EE_PKT, ps2::iop::sif::SIF_CMD_BUF, 56}});
    else sif_dma({{EE_PKT, ps2::iop::sif::SIF_CMD_BUF, 56}});
}

// A request of words with an optional text at a byte offset.
inline std::vector<uint8_t> request(std::initializer_list<uint32_t> words, size_t text_at = 0,
                                    const char* text = nullptr, size_t size = 0) {
    std::vector<uint8_t> r(std::max<size_t>(size, 4 * words.size()), 0);
    size_t i = 0;
    for (uint32_t w : words) std::memcpy(r.data() + 4 * i++, &w, 4);
    if (text) {
        const size_t n = std::strlen(text) + 1;
        if (r.size() < text_at + n) r.resize(text_at + n);
        std::memcpy(r.data() + text_at, text, n);
    }
    r.resize((r.size() + 3) & ~size_t(3));
    return r;
}

inline uint32_t cid_of(const ps2::iop::sif::Sif_Reply& r) { return ps2::iop::sif::buf_word(r.p, 8); }

}  // namespace sif_test
