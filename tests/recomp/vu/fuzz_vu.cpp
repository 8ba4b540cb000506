// Fuzz target of the VU recompiler's outside input. Byte 0 picks the road
// and the unit (bit 0): 0 a capture file's bytes through the reader, 1 a
// .vutext section's bytes through the MPG scan, 2 microcode words (from
// micro-memory address 0) through the extent walk, the analysis and the
// native function, whose code Capstone must decode to the end. Byte 1 is
// the start for road 2 in pairs. No invariant stop may fire.
#include <capstone/capstone.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "recomp/vu/vu.h"

namespace {

void quiet(std::string_view) {}

// Every byte of the function decodes as x86-64.
void decode_all(const recomp::native::Asm& a, int64_t from, int64_t to) {
    static csh h = 0;
    if (!h && cs_open(CS_ARCH_X86, CS_MODE_64, &h) != CS_ERR_OK) std::abort();
    const uint8_t* code = a.code.data() + from;
    size_t size = size_t(to - from);
    uint64_t at = uint64_t(from);
    cs_insn* in = cs_malloc(h);
    while (size > 0) {
        if (!cs_disasm_iter(h, &code, &size, &at, in)) {
            std::fprintf(stderr, "undecodable bytes at %llu\n", static_cast<unsigned long long>(at));
            std::abort();
        }
    }
    cs_free(in, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace rvu = recomp::vu;
    if (size < 2) return 0;
    recomp::mips::note_log = quiet;
    const rvu::Unit unit = (data[0] & 1) ? rvu::Unit::VU1 : rvu::Unit::VU0;
    const std::span<const uint8_t> body(data + 2, size - 2);
    rvu::Vu_Tally tally;
    int64_t pairs = 0;
    switch ((data[0] >> 1) % 3) {
    case 0: {
        const rvu::Found f = rvu::capture_read(body, "fuzz.cap", unit, {});
        if (f.ok) rvu::vu_package_text(f.programs, unit, "lw:ps2", tally, pairs);
        break;
    }
    case 1: {
        recomp::mips::Image img;
        img.name = "fuzz";
        img.sections.push_back({".vutext", 0x200000, uint32_t(body.size()), body, 2});
        const rvu::Found f = rvu::find_programs(img, "", rvu::Unit::VU1);
        if (f.ok) rvu::vu_package_text(f.programs, rvu::Unit::VU1, "lw:ps2", tally, pairs);
        break;
    }
    default: {
        const size_t limit = unit == rvu::Unit::VU0 ? 1024 : 4096;
        std::vector<uint32_t> words(std::min(limit, body.size() / 4));
        if (words.size() < 2) return 0;
        std::memcpy(words.data(), body.data(), words.size() * 4);
        if (words.size() % 2) words.pop_back();
        const uint32_t start = uint32_t(data[1]) * 8;
        const std::vector<uint8_t> in = rvu::extent(words, start, unit);
        rvu::prog_key(words, in);
        const uint32_t entries[1] = {start & rvu::unit_mask(unit)};
        for (uint32_t kept : {0u, 15u, 4095u}) rvu::analyze(words, in, entries, unit, kept);
        recomp::native::Asm a;
        recomp::native::asm_init(a, recomp::native::x64_win);
        int64_t pos = 0;
        rvu::native_program(a, words, in, entries, unit, rvu::status_kept_of({}), rvu::can_xgkick(words), pos);
        decode_all(a, pos, int64_t(a.code.size()));
        const rvu::Vu_Program prog{words, in, {entries[0]}};
        rvu::vu_package_text(std::span(&prog, 1), unit, "lw:ps2", tally, pairs);
        break;
    }
    }
    return 0;
}
