/* GIF packets, DMA tags and the GIF channel's registers for guest programs. */
#pragma once
#include "guest.h"

#define D2_CHCR ((volatile u32*)0x1000A000)
#define D2_MADR ((volatile u32*)0x1000A010)
#define D2_QWC ((volatile u32*)0x1000A020)
#define D2_TADR ((volatile u32*)0x1000A030)
#define D2_ASR0 ((volatile u32*)0x1000A040)
#define D_STAT ((volatile u32*)0x1000E010)
#define GIF_MODE ((volatile u32*)0x10003010)
#define GIF_STAT ((volatile u32*)0x10003020)

/* CHCR: from memory, chain mode, started. */
#define CHCR_CHAIN_START 0x105u

enum { TAG_REFE, TAG_CNT, TAG_NEXT, TAG_REF, TAG_REFS, TAG_CALL, TAG_RET, TAG_END };
enum { GIF_PACKED = 0, GIF_REGLIST = 1, GIF_IMAGE = 2 };

typedef struct {
    u64 lo, hi;
} __attribute__((aligned(16))) qword;

static inline qword dma_tag(u32 qwc, u32 id, const void* addr) {
    qword q = {(u64)qwc | (u64)id << 28 | (u64)(u32)addr << 32, 0};
    return q;
}

static inline qword gif_tag(u32 nloop, int eop, u32 flg, u32 nreg, u64 regs) {
    qword q = {(u64)nloop | (u64)(eop != 0) << 15 | (u64)flg << 58 | (u64)nreg << 60, regs};
    return q;
}

/* Starts the GIF channel on the chain at tadr. The barrier keeps the
   compiler from moving the chain's stores past the start. */
static inline void gif_chain_start(const void* tadr) {
    __asm__ volatile("sync" ::: "memory");
    *D2_TADR = (u32)tadr;
    *D2_QWC = 0;
    *D2_CHCR = CHCR_CHAIN_START;
}

static inline qword qw(u64 lo, u64 hi) {
    qword q = {lo, hi};
    return q;
}
