// Batches of random straight-line sequences, each made into a function,
// placed at CODE and run from a random entry state compiled and
// interpreted: the differential that native code and source-built code
// share. `make` builds and installs the placed batch (false stops the
// test), `drop` releases what it built.
#pragma once

#include <gtest/gtest.h>

#include "harness.h"
#include "random_code.h"

namespace straight_line {

constexpr uint32_t CODE = 0x00100000;
constexpr uint32_t WINDOW_LO = 0x00200000, WINDOW_HI = 0x00210000;
constexpr int FUNC_WORDS = 32;

template <class Make, class Drop>
void differential(random_code::Gen& g, int batches, int per_batch, const char* what, Make make, Drop drop) {
    int failures = 0;
    for (int batch = 0; batch < batches && failures < 3; batch++) {
        harness::machine_reset();
        random_code::random_memory(g, WINDOW_LO, WINDOW_HI);
        const random_code::Batch b = random_code::straight_line_batch(g, CODE, per_batch, FUNC_WORDS);
        harness::Placed p = harness::place(CODE, b.words, b.entries);
        if (!make(p, CODE + uint32_t(b.words.size() * 4))) {
            harness::free_placed(p);
            return;
        }
        harness::snapshot(WINDOW_LO, WINDOW_HI);
        for (int i = 0; i < per_batch && failures < 3; i++) {
            const ps2::cpu::Cpu init = random_code::entry_state(g, harness::RETURN_ADDRESS, harness::STACK_TOP);
            const harness::Outcome want = harness::run(b.entries[size_t(i)], init, false);
            const harness::Outcome got = harness::run(b.entries[size_t(i)], init, true);
            const std::string diff = harness::compare(got, want);
            if (!diff.empty()) {
                failures++;
                ADD_FAILURE() << "sequence " << batch << "." << i << " (" << what << " vs interpreter):\n"
                              << diff << random_code::listing(b.entries[size_t(i)], b.bodies[size_t(i)]);
            }
        }
        drop();
        harness::free_placed(p);
    }
}

}  // namespace straight_line
