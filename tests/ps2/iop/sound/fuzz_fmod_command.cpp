// Fuzz target for the sound library's server on IOP memory: the input lies
// in IOP memory twice (as a bank area and at the packet buffer) and runs as
// a sequence of request packets, with the mixer and the deferred replies in
// between, as the EE's library and the vertical blank would drive them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/core_snap.h"
#include "ps2/iop/sound/fmod_internal.h"
#include "ps2/iop/sound/sound.h"
#include "tests/ps2/iop/sound/fuzz_fmod_links.h"

namespace {

// One vertical blank's sound and deferred replies; the mix adds 16-bit
// clamped frames to what the buffer held.
void mix_and_send(std::vector<int32_t>& out) {
    std::fill(out.begin(), out.end(), 0);
    ps2::iop::sound::fmod_mix(out);
    for (int32_t v : out)
        if (v < -32768 || v > 32767) __builtin_trap();
    ps2::iop::sound::fmod_send_pending();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ps2::iop::sound;
    if (!core::snap_heap.head) core::snap_init(size_t(256) << 20);
    std::memset(fuzz_fmod::iop_memory, 0, sizeof fuzz_fmod::iop_memory);
    std::memcpy(fuzz_fmod::iop_memory + 0x100000, data, std::min<size_t>(size, 0x100000));
    std::memcpy(fuzz_fmod::iop_memory + 0x800000 - std::min<size_t>(size, 0x1000), data,
                std::min<size_t>(size, 0x1000));
    fmod_clear();
    std::vector<int32_t> out(2 * 801);
    constexpr size_t PACKET = 96;
    for (size_t at = 0, n = 0; at < size && n < 64; at += PACKET, ++n) {
        const size_t len = std::min(PACKET, size - at);
        std::memset(fuzz_fmod::iop_memory + 0x1F000, 0, PACKET);
        std::memcpy(fuzz_fmod::iop_memory + 0x1F000, data + at, len);
        // The last packets also run where they meet the end of memory.
        fmod_command(1, 0, n % 7 == 6 ? uint32_t(0x800000 - len) : 0x1F000u);
        if (n % 4 == 3) mix_and_send(out);
    }
    mix_and_send(out);
    fmod_clear();
    return 0;
}
