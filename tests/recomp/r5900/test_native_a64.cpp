// AArch64 native emission of whole guest programs: every function of each
// cross-compiled program emitted into one arm64 file as the generator does,
// every word of its code decoded by binutils' objdump and by Capstone, and
// every branch and import load landing on its label or slot.
#include <gtest/gtest.h>

#include "a64_check.h"
#include "recomp/r5900/r5900.h"
#include "tests/ps2/guest_run.h"

#include <cstring>

using namespace recomp::native;

namespace {

struct Emitted {
    Asm a;
    std::vector<Blob_Entry> entries;
    int64_t code_size = 0;
    recomp::r5900::Tally tally;
};

// The generator's native half for one target: labels for every function,
// each function with its interior entries, the stubs and the layout.
void emit_program(const char* name, Emitted& out) {
    const guest_run::Program prog = guest_run::load(guest_run::guest_path(name));
    ASSERT_EQ(prog.error, "") << name;
    recomp::mips::Image image = recomp::mips::image_from_bytes(name, prog.file);
    recomp::mips::Discovery d = recomp::mips::discover_module(recomp::mips::Gen_Run{"test", {}}, image);
    ASSERT_GT(d.funcs.size(), 2u) << name;
    Asm& a = out.a;
    recomp::r5900::native_state(a, arm64);
    std::unordered_map<uint32_t, Label> labels;
    for (const recomp::mips::Func* f : d.funcs) labels.emplace(f->entry, new_label(a));
    for (const recomp::mips::Func* f : d.funcs) {
        const std::vector<uint32_t> inner = recomp::r5900::interior_entries(d.labels, *f);
        for (uint64_t r : recomp::r5900::native_func(a, *f, inner, 1, out.tally, labels))
            out.entries.push_back(Blob_Entry{uint32_t(r), uint32_t(r >> 32)});
    }
    const std::vector<uint8_t> file = make_blob(a, out.entries, {}, {}, {});
    out.code_size = int64_t(a.code.size()) - 8 * int64_t(a.imp_names.size());
    Blob_Header h;
    std::memcpy(&h, file.data(), sizeof h);
    EXPECT_EQ(h.arch, uint32_t(arm64));
    EXPECT_EQ(int64_t(h.code_size), out.code_size);
    recomp::mips::discovery_free(d);
}

}  // namespace

TEST(Native_A64, every_word_of_each_guest_program_decodes) {
    for (const char* name : {"native_shapes", "native_longjmp", "cop1_mmi", "bench_kernel0", "bench_kernel1",
                             "bench_kernel2", "bench_kernel3", "bench_kernel4", "bench_kernel5"}) {
        SCOPED_TRACE(name);
        Emitted e;
        emit_program(name, e);
        if (HasFatalFailure()) return;
        ASSERT_GT(e.code_size, 256);
        const auto text = native_test::a64_text(e.a, 0, e.code_size, e.code_size);
        EXPECT_EQ(int64_t(text.size()), e.code_size / 4);
        EXPECT_EQ(native_test::a64_capstone_failures(e.a, 0, e.code_size), 0);
        // Each entry is a function's or an interior entry's prologue.
        for (const Blob_Entry& b : e.entries) {
            ASSERT_LT(int64_t(b.pos), e.code_size);
            EXPECT_EQ(code_get32(e.a, b.pos), 0xA9BC7BFDu) << std::hex << b.address;  // STP x29, x30, [sp, #-64]!
        }
    }
}
