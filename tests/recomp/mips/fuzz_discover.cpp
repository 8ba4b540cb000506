// Fuzz target of function discovery: the input is the memory of an image at
// the usual load address. Byte 0 bit 0 makes the text section writable (so
// the writable-code passes run) and byte 1 places a data section over the
// tail of the image; the rest is the image's bytes.
#include <cstddef>
#include <cstdint>

#include "recomp/mips/mips_discover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace recomp::mips;
    if (size < 2) return 0;
    Image img;
    img.name = "fuzz";
    img.base = 0x100000;
    img.entry = 0x100000;
    img.mem.assign(data + 2, data + size);
    uint32_t len = uint32_t(img.mem.size());
    uint32_t split = uint32_t(uint64_t(len) * data[1] / 256) & ~3u;
    std::span<const uint8_t> mem(img.mem);
    if (split > 0) img.sections.push_back({".text", img.base, split, mem.subspan(0, split), (data[0] & 1) ? 7u : 6u});
    if (split < len) img.sections.push_back({".data", img.base + split, len - split, mem.subspan(split), 3u});
    if (split == 0) return 0;  // without an executable section discovery stops the tool
    Gen_Run run{"fuzz", {}};
    Discovery d = discover_module(run, img);
    discovery_free(d);
    return 0;
}
