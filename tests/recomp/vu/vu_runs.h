// The fixture of the compiled-program tests: both units cleared with an
// empty program registry and the checking mode on, micro memory loaded with
// a program, random registers and memory as a game might leave them, and a
// checked start that answers the checker's reports.
#pragma once

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "tests/ps2/vu/vu_fixture.h"
#include "tests/recomp/vu/vu_corpus.h"

namespace vu_runs {

namespace vu = ps2::vu;

class Runs : public vu_fixture::Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        vu::micro_registry_reset(0);
        vu::micro_registry_reset(1);
        vu::vu_check_on = true;
        vu::vucheck_reports = 0;
    }
    void TearDown() override {
        vu::vu_check_on = saved_check;
        vu::micro_registry_reset(0);
        vu::micro_registry_reset(1);
    }
    static void load(int unit, const std::vector<uint32_t>& words) {
        vu::Vu& v = unit ? vu::vu1 : vu::vu0;
        std::memset(v.micro.data(), 0, v.micro.size());
        std::memcpy(v.micro.data(), words.data(), std::min(v.micro.size(), words.size() * 4));
        vu::micro_gen_bump(unit);
    }
    static void randomise(std::mt19937& rng, int unit) {
        vu::Vu& v = unit ? vu::vu1 : vu::vu0;
        std::uniform_real_distribution<float> f(-100.0f, 100.0f);
        for (int k = 1; k < 32; k++)
            for (int c = 0; c < 4; c++) v.vf[k].f[c] = f(rng);
        for (int k = 1; k < 16; k++) v.vi[k] = uint16_t(rng() % 64);
        for (int c = 0; c < 4; c++) v.acc.f[c] = f(rng);
        v.i = f(rng);
        v.q = f(rng);
        v.r = 0x3F800000 | (rng() & 0x7FFFFF);
        v.status = rng() & 0xFFF;
        v.mac = rng() & 0xFFFF;
        v.clip = rng() & 0xFFFFFF;
        for (size_t k = 0; k + 4 <= v.mem.size(); k += 4) {
            const float x = f(rng);
            std::memcpy(&v.mem[k], &x, 4);
        }
    }
    // As randomise, then the VF registers, ACC and data memory at the float
    // edges: the other registers keep randomise's plain values.
    static void randomise_edges(std::mt19937& rng, int unit) {
        randomise(rng, unit);
        vu::Vu& v = unit ? vu::vu1 : vu::vu0;
        for (int r = 1; r < 32; r++)
            for (uint32_t& w : v.vf[r].u) w = vu_corpus::edge_float(rng);
        for (uint32_t& w : v.acc.u) w = vu_corpus::edge_float(rng);
        for (size_t b = 0; b + 4 <= v.mem.size(); b += 4) {
            const uint32_t w = vu_corpus::edge_float(rng);
            std::memcpy(&v.mem[b], &w, 4);
        }
    }
    // One checked start; answers the reports it made.
    static int check_start(int unit, uint32_t pc) {
        const int before = vu::vucheck_reports;
        if (unit) vu::vu1_start(pc);
        else vu::vu0_call_micro(pc);
        return vu::vucheck_reports - before;
    }
    // Kept once: a test calls SetUp again for each of its cases.
    const bool saved_check = vu::vu_check_on;
};

}  // namespace vu_runs
