// Fuzz target: the value codec's decoder in check mode, as the loader runs
// it over a file's "codec" records before anything is written: any stream
// for the toy's types either decodes or fails, reading only its own bytes
// and allocating nothing.
#include <cstdio>
#include <cstdlib>

#include "tests/core/state_toy.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    toy::machine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const core::Type_Desc* types[] = {core::type_of<toy::Graph>(), core::type_of<toy::Node*>(),
                                      core::type_of<toy::Flat_Thread>(), core::type_of<toy::Hosty>()};
    const core::Type_Desc* t = types[data[0] % 4];
    core::Codec_Mode m = (data[0] & 4) ? core::Codec_Mode::Own : core::Codec_Mode::None;
    uint64_t used = core::heap_used(core::snap_heap);
    core::Codec_Reader r;
    r.check = true;
    r.data = std::span<const uint8_t>(data + 1, size - 1);
    core::codec_get(r, nullptr, t, m);
    if (r.pos > r.data.size() || core::heap_used(core::snap_heap) != used) {
        std::fprintf(stderr, "check mode read past its bytes or allocated\n");
        std::abort();
    }
    return 0;
}
