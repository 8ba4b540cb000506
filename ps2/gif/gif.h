// The GIF: three paths into the GS (PATH1 from VU1's XGKICK, PATH2 from
// VIF1's DIRECT and DIRECTHL, PATH3 from DMA channel 2 and the GIF FIFO),
// their GIF-tag parsing and the arbitration that lets one path own the bus at
// a time. Everything runs synchronously inside the call that delivers data.
#pragma once

#include <cstdint>
#include <span>

#include "core/core_type.h"

namespace ps2::gif {

// Inside the GIF the paths are 0, 1, 2; in the arbitration state and in
// GIF_STAT.APATH they are 1, 2, 3.
constexpr uint32_t PATH1 = 0;
constexpr uint32_t PATH2 = 1;
constexpr uint32_t PATH3 = 2;
constexpr int64_t Q1_MAX = 65536;
constexpr int64_t Q3_MAX = 4194304;
// GIF_CTRL, GIF_MODE and GIF_STAT on the hardware page.
constexpr uint32_t GIF_CTRL = 0x10003000;
constexpr uint32_t GIF_MODE = 0x10003010;
constexpr uint32_t GIF_STAT = 0x10003020;

struct Gif_Path {
    int32_t nloop;  // loops left in the current tag
    int32_t flg;    // 0 PACKED, 1 REGLIST, 2 and 3 IMAGE
    int32_t nreg;   // 1 to 16
    uint64_t regs;  // descriptor n in bits 4n to 4n+3
    int32_t reg;    // the next descriptor within regs
    bool open;      // the last tag had no EOP
};
CORE_TYPE(Gif_Path, CORE_FIELD(nloop), CORE_FIELD(flg), CORE_FIELD(nreg), CORE_FIELD(regs), CORE_FIELD(reg),
          CORE_FIELD(open))

struct Gif_Arb {
    int32_t apath;     // 0 idle, else 1, 2 or 3 for the owning path
    bool ip3;          // PATH3 was interrupted inside an IMAGE packet
    bool p2_wait;      // a PATH2 transfer was refused and waits
    bool p2_hl;        // the waiting PATH2 transfer is DIRECTHL
    int64_t q3_head;   // bytes at the front of gif_q3 already consumed
    bool draining;     // a drain is running further up the stack
    bool m3p;          // PATH3 masked by VIF1's MSKPATH3
    bool dma_hold;     // the end of GIF DMA waits for the PATH3 backlog
};
CORE_TYPE(Gif_Arb, CORE_FIELD(apath), CORE_FIELD(ip3), CORE_FIELD(p2_wait), CORE_FIELD(p2_hl), CORE_FIELD(q3_head),
          CORE_FIELD(draining), CORE_FIELD(m3p), CORE_FIELD(dma_hold))

// What the last GIF_STAT read saw, to tell a poll that sees no progress.
struct Gif_Stat_Last {
    uint32_t value;
    uint32_t zero;
    int64_t q1_len;
    int64_t backlog;
    int64_t tick;
    bool operator==(const Gif_Stat_Last&) const = default;
};

extern Gif_Path gif_paths[3];
extern Gif_Arb gif_arb;
// Called when a refused PATH2 transfer may go on; VIF1's reset sets it.
extern void (*gif_release_hook)();
extern uint64_t gif_tick;
extern Gif_Stat_Last gif_stat_last;

// Hands whole qwords to the GIF on a path; false only when PATH2 is refused
// (VIF1 keeps the data and waits for gif_release_hook).
bool gif_send(uint32_t path, std::span<const uint8_t> data, bool hl);
// Whether GIF DMA must stay started because the PATH3 backlog is large.
bool gif_q3_backlog();
uint32_t gif_stat_read(uint32_t pc);
void gif_reset();
void gif_mode_write();
void gif_m3p_set(bool on);
void gif_p2_reset();
bool gif_idle();
void gif_snap();

}  // namespace ps2::gif
