// A bus with fresh RAM, no marks, no watch, and I/O and VU windows replaced
// by recorders, so that a test sees exactly where each access went.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ps2/cpu/cpu_calls.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"

namespace bus_test {

using namespace ps2;
using mem::u128;

// A read is logged with value 0. A 16-byte write is logged with only its low 64 bits, since value
// holds no more.
struct Io_Access {
    uint32_t address;
    uint64_t value;
    uint32_t size;
    bool write;
};

inline std::vector<Io_Access> io_log;
inline std::vector<uint32_t> watch_log;
// VU windows: 4 KiB micro and data memory of VU0, 16 KiB of VU1.
alignas(16) inline uint8_t vu_mem[4][0x4000];
inline uint32_t vu_micro_gen = 0;

// The full eight bytes come back whatever the size, so the bus itself has to cut them down: a
// 32-bit read must yield 0x44332211.
inline uint64_t fake_read(uint32_t a, uint32_t size) {
    io_log.push_back({a, 0, size, false});
    return 0x8877665544332211ull;
}
inline void fake_write(uint32_t a, uint64_t v, uint32_t size) { io_log.push_back({a, v, size, true}); }
inline u128 fake_read128(uint32_t a) {
    io_log.push_back({a, 0, 16, false});
    return u128(0x1111) << 64 | 0x2222;
}
inline void fake_write128(uint32_t a, const void* v) {
    uint64_t lo;
    std::memcpy(&lo, v, 8);
    io_log.push_back({a, lo, 16, true});
}
// Each window maps to its own row of vu_mem: 0x1100C010 gives vu_mem[3] + 0x10. The two micro
// memory windows also advance the generation, the data windows don't. An address in a gap, such as
// 0x11001000, gives null, which the bus treats as I/O.
inline uint8_t* fake_vu(uint32_t a) {
    if (a >= 0x11000000 && a <= 0x11000FFF) return vu_micro_gen++, vu_mem[0] + (a - 0x11000000);
    if (a >= 0x11004000 && a <= 0x11004FFF) return vu_mem[1] + (a - 0x11004000);
    if (a >= 0x11008000 && a <= 0x1100BFFF) return vu_micro_gen++, vu_mem[2] + (a - 0x11008000);
    if (a >= 0x1100C000 && a <= 0x1100FFFF) return vu_mem[3] + (a - 0x1100C000);
    return nullptr;
}
inline void fake_watch(uint32_t a, const void*) { watch_log.push_back(a); }

class Bus : public ::testing::Test {
protected:
    void SetUp() override {
        // RAM has to be mapped before the next line clears it through ram_base.
        mem::ram_init();
        std::memset(mem::ram_base, 0, mem::RAM_SIZE);
        std::memset(mem::spr, 0, sizeof mem::spr);
        std::memset(mem::code_pages, 0, sizeof mem::code_pages);
        std::memset(vu_mem, 0, sizeof vu_mem);
        mem::code_epoch = 0;
        mem::watch_lo = mem::watch_len = 0;
        mem::watch_on = 0;
        mem::store_probe = false;
        // With no mod region set, addresses there decode as I/O until a test installs a block.
        mem::mod_region = nullptr;
        mem::mod_region_size = 0;
        mem::mod_code_check = nullptr;
        mem::io_read = fake_read;
        mem::io_write = fake_write;
        mem::io_read128 = fake_read128;
        mem::io_write128 = fake_write128;
        mem::vu_mem_ptr = fake_vu;
        mem::watch_hit = fake_watch;
        cpu::spin_dirty = 0;
        io_log.clear();
        watch_log.clear();
        vu_micro_gen = 0;
    }
    void TearDown() override {
        // The hardware handlers go back in, so code that runs after the fixture doesn't write into
        // the logs.
        mem::io_read = mem::hw_io_read;
        mem::io_write = mem::hw_io_write;
        mem::io_read128 = mem::hw_io_read128;
        mem::io_write128 = mem::hw_io_write128;
        mem::fast_lim = mem::FAST_LIM_OPEN;
    }
    // A watch as the kernel's trace set-up makes it.
    static void watch(uint32_t lo, uint32_t len) {
        mem::watch_lo = lo;
        mem::watch_len = len;
        mem::watch_on = 1;
        // Closing the inline path sends every store through the full one, where the watch is
        // tested. TearDown opens it again.
        mem::fast_lim = 0;
    }
    // Turning the probe off also drops watch_on and reopens the inline path, so a test can end it
    // midway.
    static void probe(bool on) {
        mem::store_probe = on;
        mem::watch_on = on;
        mem::fast_lim = on ? 0 : mem::FAST_LIM_OPEN;
    }
};

}  // namespace bus_test
