// Native emission over the large discovery executable: discovers its
// functions once, then times lowering and emitting every function into one
// assembler state and laying out native.bin; prints functions and guest
// instructions emitted per second. The image is the discovery benchmark's
// (a path on the command line overrides it).
#include <chrono>
#include <cstdio>

#include "recomp/mips/mips_discover.h"
#include "recomp/r5900/r5900.h"

int main(int argc, char** argv) {
    using namespace recomp;
    mips::Gen_Run run;
    run.name = "bench_native_emit";
    run.options["exe"] = argc > 1 ? argv[1] : ZL_DISCOVER_IMAGE;
    mips::Image image = mips::load_elf(run);
    mips::Discovery d = mips::discover_module(run, image);
    size_t insns = 0;
    for (const mips::Func* f : d.funcs) insns += f->insns.size();

    double best_emit = 1e30, best_file = 1e30;
    size_t bytes = 0;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        native::Asm a;
        r5900::native_state(a, native::x64_win);
        std::unordered_map<uint32_t, native::Label> labels;
        for (const mips::Func* f : d.funcs) labels.emplace(f->entry, native::new_label(a));
        r5900::Tally tally;
        std::vector<native::Blob_Entry> entries;
        for (const mips::Func* f : d.funcs)
            for (uint64_t e : r5900::native_func(a, *f, r5900::interior_entries(d.labels, *f), 1, tally, labels))
                entries.push_back(native::Blob_Entry{uint32_t(e), uint32_t(e >> 32)});
        auto t1 = std::chrono::steady_clock::now();
        const std::vector<uint8_t> file = native::make_blob(a, entries, {}, {}, {});
        auto t2 = std::chrono::steady_clock::now();
        best_emit = std::min(best_emit, std::chrono::duration<double>(t1 - t0).count());
        best_file = std::min(best_file, std::chrono::duration<double>(t2 - t1).count());
        bytes = file.size();
    }
    std::printf("native emit: %zu functions, %zu guest instructions, %zu bytes of native.bin\n", d.funcs.size(),
                insns, bytes);
    std::printf("native emit: %.3f s emission (%.0f functions/s, %.2f M instructions/s), %.3f s layout\n", best_emit,
                double(d.funcs.size()) / best_emit, double(insns) / 1e6 / best_emit, best_file);
    mips::discovery_free(d);
    return 0;
}
