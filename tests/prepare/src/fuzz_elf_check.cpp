// libFuzzer target over the tool's executable check, and over the image
// loader for whatever passes it, as the tool's own flow hands it on. A fatal
// stop of the loader is an answer to bad input: the log hook turns it into an
// exception caught here, before the exit.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "prepare/src/src.h"
#include "recomp/mips/mips.h"

namespace {
struct Stopped {};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    std::string reason = prepare::src::validate_elf(bytes);
    if (!reason.empty()) return 0;
    recomp::mips::fatal_log = [](std::string_view) { throw Stopped{}; };
    try {
        recomp::mips::Image img = recomp::mips::image_from_bytes("fuzz", std::move(bytes));
        if (img.mem.size() > recomp::mips::IMAGE_LIMIT) std::abort();
    } catch (const Stopped&) {
    }
    return 0;
}
