// Random words through native emission on AArch64: the input's words are
// placed as code, one function is discovered at their start (a word's
// address is an interior entry where the input's first word has its bit
// set), emitted into an arm64 Asm and laid out as native.bin. Nothing may
// stop on a broken invariant, and Capstone's ARM64 mode must decode every
// word of the code.
#include <capstone/capstone.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "recomp/r5900/r5900.h"
#include "tests/recomp/r5900/fuzz_func.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_func::Input in;
    if (!fuzz_func::read(data, size, in)) return 0;

    recomp::native::Asm a;
    recomp::r5900::native_state(a, recomp::native::arm64);
    std::unordered_map<uint32_t, recomp::native::Label> func_labels{{fuzz_func::BASE, recomp::native::new_label(a)}};
    recomp::r5900::Tally tally;
    std::vector<recomp::native::Blob_Entry> entries;
    for (uint64_t r : recomp::r5900::native_func(a, *in.f, recomp::r5900::interior_entries(in.labels, *in.f), 1, tally,
                                                 func_labels))
        entries.push_back(recomp::native::Blob_Entry{uint32_t(r), uint32_t(r >> 32)});
    recomp::native::make_blob(a, entries, {}, {}, {});

    csh h;
    if (cs_open(CS_ARCH_ARM64, CS_MODE_ARM, &h) != CS_ERR_OK) std::abort();
    const size_t code_size = a.code.size() - 8 * a.imp_names.size();
    for (size_t at = 0; at + 4 <= code_size; at += 4) {
        cs_insn* insn;
        const size_t got = cs_disasm(h, a.code.data() + at, 4, at, 1, &insn);
        if (got != 1) {
            std::fprintf(stderr, "capstone does not decode the word at %zu\n", at);
            std::abort();
        }
        cs_free(insn, got);
    }
    cs_close(&h);
    return 0;
}
