// The engine over random register writes and command words: records of
// five bytes, a register number (below 64, past 63 as given) or, from 128,
// a command, then a little-endian word. Nothing may trap, overflow or
// reach the division's invariant.
#include <cstdint>
#include <cstring>

#include "psx/cpu/cpu.h"
#include "psx/gte/gte.h"

// The R3000 state the unknown-command line names; the core itself is not
// part of this target.
namespace psx::cpu {
Cpu state;
int64_t present;
}  // namespace psx::cpu

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace psx::gte;
    state = Gte_State{};
    for (size_t at = 0; at + 5 <= size; at += 5) {
        uint32_t word;
        std::memcpy(&word, data + at + 1, 4);
        const uint8_t k = data[at];
        if (k >= 128) gte_cmd(word);
        else gte_write(k, word);
        (void)gte_read(k & 0x7F);
    }
    return 0;
}
