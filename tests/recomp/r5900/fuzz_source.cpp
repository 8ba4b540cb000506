// Random words through the lowering and the source text: the input's words
// are placed as code, one function is discovered at their start (a word's
// address is an interior entry where the input's first word has its bit
// set), lowered and written as package text, which must come out without
// any invariant stop.
#include <cstdint>
#include <cstring>
#include <vector>

#include "recomp/r5900/r5900_gen.h"
#include "tests/recomp/r5900/fuzz_func.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_func::Input in;
    if (!fuzz_func::read(data, size, in)) return 0;

    recomp::r5900::Source_Out s;
    s.runtime = "lw:ps2";
    s.module_labels = &in.labels;
    s.package_of[fuzz_func::BASE] = 0;
    if (in.marks & 1) s.hooked = {fuzz_func::BASE};
    recomp::r5900::source_package_begin(s, 0, {in.f});
    recomp::r5900::emit_func(s, *in.f, 0);
    recomp::r5900::source_package_end(s, 0);
    return 0;
}
