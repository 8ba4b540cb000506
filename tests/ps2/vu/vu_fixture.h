// The machine pieces the VU and VIF tests need: the snapshot registry, RAM
// and the hardware page, the DMA and GIF state and both units, set up once
// and cleared before each test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/core_snap.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/dma/dma.h"
#include "ps2/gif/gif.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "ps2/vu/vu_internal.h"
#include "tests/ps2/mem/device_machine.h"
#include "tests/ps2/gif/gs_sink.h"

namespace vu_fixture {

namespace vu = ps2::vu;
namespace mem = ps2::mem;

class Machine : public testing::Test {
protected:
    void SetUp() override {
        if (device_machine::machine_once({ps2::gif::gif_snap, vu::vif_snap, vu::vu_snap})) {
            mem::vu_mem_ptr = vu::vu_mem_ptr;
            vu::vu_init();
            vu::vif_release_hook = ps2::dma::vif_dma_resume;
        }
        device_machine::bus_clear();
        ps2::gif::gif_reset();
        std::memset(vu::vu0_mem, 0, sizeof vu::vu0_mem);
        std::memset(vu::vu1_mem, 0, sizeof vu::vu1_mem);
        std::memset(vu::vu0_micro, 0, sizeof vu::vu0_micro);
        std::memset(vu::vu1_micro, 0, sizeof vu::vu1_micro);
        vu::vif_reset();
        for (vu::Vu* v : {&vu::vu0, &vu::vu1}) {
            const std::span<uint8_t> m = v->mem, u = v->micro;
            *v = vu::Vu{};
            v->mem = m, v->micro = u;
            v->vf[0].f[3] = 1.0f;
        }
        vu::vu0_parked = false;
        vu::vu0_status_stale = vu::vu1_status_stale = 0;
        gs_sink::clear();
    }
};

inline std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
    std::vector<uint8_t> out(ws.size() * 4);
    std::memcpy(out.data(), ws.begin(), out.size());
    return out;
}

inline uint32_t mem_word(const uint8_t* mem, uint32_t qw, uint32_t c) {
    uint32_t w;
    std::memcpy(&w, mem + qw * 16 + c * 4, 4);
    return w;
}

}  // namespace vu_fixture
