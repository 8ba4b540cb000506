// The learned-function recorder's state, for its own files and its tests.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/core_co.h"

namespace core {

constexpr int32_t LEARN_RUNS = 1024;
constexpr int64_t LEARN_STORES_MAX = 65536;
constexpr int64_t LEARN_BYTES_CAP = 0x1000000;
constexpr size_t LEARN_RECORDS_CAP = 65536;
constexpr int32_t LEARN_MEMO = 1024;

struct Learn_Cpu_State {
    const int64_t* cycles = nullptr;
    int64_t per_insn = 0;
    uint32_t (*read)(uint32_t) = nullptr;
    std::span<const uint8_t> ram;
    uint32_t ram_bytes = 0;
    bool track_stores = false;
    int64_t fetches = 0, closed = 0, opened = 0, refused = 0, records = 0, changed = 0, large = 0;
    std::unordered_set<uint32_t> entries;
    std::unordered_set<uint64_t> words;  // address << 32 | word
    int64_t seq = 0, seq_open = 0;
    std::vector<uint64_t> stamps;  // store stamps: the seq of the last store per RAM word
    std::vector<uint32_t> ring;    // store ring: LEARN_STORES_MAX addresses by seq
    uint32_t epoch = 0;
    std::vector<uint64_t> memo;  // per RAM word: the word fetched last | its epoch << 32
    Learn_Run* parked = nullptr;
};

extern Learn_Cpu_State learn_cpus[3];
extern Learn_Run learn_runs[LEARN_RUNS];
extern bool learn_in_use[LEARN_RUNS];
extern bool learn_held;

// 0 nothing stored into the run's range, 1 a store hit it, 2 the range
// cannot be judged (it leaves RAM or wraps).
int32_t learn_smc(const Learn_Cpu_State& s, Learn_Run& run);
// Writes the run's record unless it repeats one or the caps are reached.
void learn_write(Learn_Cpu_State& s, const Learn_Run& run, int32_t verdict);
// Back to the state before learn_init, the file closed: for tests.
void learn_reset();

}  // namespace core
