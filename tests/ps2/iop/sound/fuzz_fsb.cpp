// Fuzz target for the FSB3 bank reader: any bytes as a bank. Every sample
// that comes out holds no more PCM than its frames and channels call for
// and no more than its data could hold, with its loop inside the sample.
#include <cstddef>
#include <cstdint>

#include "core/core_snap.h"
#include "ps2/iop/sound/fmod_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ps2::iop::sound;
    if (!core::snap_heap.head) core::snap_init(size_t(256) << 20);
    core::Emu_Vector<Sample*> got = fsb_load(std::span<const uint8_t>(data, size));
    uint64_t pcm = 0;
    for (Sample* s : got) {
        if (s->channels < 1) __builtin_trap();
        if (s->pcm.size() > uint64_t(std::max(s->frames, 0)) * uint64_t(s->channels)) __builtin_trap();
        if (s->frames > 0 && (s->loop_start < 0 || s->loop_start > s->loop_end || s->loop_end >= s->frames))
            __builtin_trap();
        pcm += s->pcm.size();
        fmod_delete(s);
    }
    // The samples' data ranges do not overlap: 28 samples for every 16
    // bytes, at most twice over for rows that channels leave partly empty.
    if (pcm > 2 * 28 * (size / 16)) __builtin_trap();
    return 0;
}
