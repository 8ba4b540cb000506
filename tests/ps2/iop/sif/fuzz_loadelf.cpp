// Fuzz target for the file-load service's executable loader: any bytes as an
// executable loaded whole and by section. A load either fails or writes
// only inside EE RAM; nothing is read past the image. RAM is mapped here
// with its guard page as the runner maps it.
#include <cstddef>
#include <cstdint>

#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/sif/sif_internal.h"
#include "ps2/mem/mem.h"
#include "tests/ps2/mem/fuzz_ram.h"

namespace ps2::iop::cdvd {
// The loader reads its file from the disc only in loadelf, which is not fuzzed.
bool disc_file(std::string_view, std::vector<uint8_t>& out, bool) {
    out.clear();
    return false;
}
}  // namespace ps2::iop::cdvd

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ps2::mem;
    fuzz_ram_map();
    std::span<const uint8_t> bytes(data, size);
    ps2::iop::sif::load_all(bytes);
    ps2::iop::sif::load_section(bytes, ".text");
    ps2::iop::sif::load_section(bytes, "");
    return 0;
}
