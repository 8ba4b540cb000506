// Random words through the lowering and the source text: the input's words
// are placed as code, one function is discovered at their start (a word's
// address is an interior entry where the input's first word has its bit
// set), lowered and written as package text, which must come out without
// any invariant stop.
#include <cstdint>
#include <cstring>
#include <vector>

#include "recomp/r5900/r5900_gen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint32_t BASE = 0x00100000;
    constexpr size_t MAX_WORDS = 4096;
    if (size < 8) return 0;
    uint32_t marks;
    std::memcpy(&marks, data, 4);
    const size_t n = std::min((size - 4) / 4, MAX_WORDS);
    recomp::mips::Image image;
    image.base = BASE;
    image.mem.assign(data + 4, data + 4 + 4 * n);
    const uint32_t end = BASE + uint32_t(4 * n);
    std::vector<uint32_t> interior;
    for (uint32_t k = 1; k < 32 && k < n; k++)
        if (marks >> k & 1) interior.push_back(BASE + uint32_t(4 * (k * (n / 32 + 1) % n)));
    recomp::mips::Func* f = recomp::mips::func_make(BASE, BASE, end);
    recomp::mips::discover(recomp::mips::R5900_ISA, image, *f, interior);
    recomp::mips::U32_Set labels;
    labels.add(BASE);
    for (uint32_t a : interior) labels.add(a);

    recomp::r5900::Source_Out s;
    s.runtime = "lw:ps2";
    s.module_labels = &labels;
    s.package_of[BASE] = 0;
    if (marks & 1) s.hooked = {BASE};
    recomp::r5900::source_package_begin(s, 0, {f});
    recomp::r5900::emit_func(s, *f, 0);
    recomp::r5900::source_package_end(s, 0);
    recomp::mips::func_free(f);
    return 0;
}
