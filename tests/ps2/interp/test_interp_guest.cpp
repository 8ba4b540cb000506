// Cross-compiled guest programs in the interpreter. The common program's
// result table must equal, byte for byte, what the same C code built for
// plain MIPS III prints under qemu; the R5900 program's table is compared
// with the console's published results.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/ps2/guest_run.h"

namespace {

std::vector<uint8_t> run_qemu(const std::string& elf) {
    const std::string cmd = "qemu-mipsn32el -cpu R4000 '" + elf + "'";
    std::vector<uint8_t> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<uint8_t, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.insert(out.end(), buf.data(), buf.data() + n);
    pclose(p);
    return out;
}

TEST(Guest, CommonProgramMatchesQemuByteForByte) {
    ASSERT_EQ(std::system("command -v qemu-mipsn32el >/dev/null"), 0) << "qemu-user is required (scripts/setup.sh)";
    const std::vector<uint8_t> want = run_qemu(guest_run::guest_path("interp_common_n32"));
    ASSERT_GT(want.size(), 8000u) << "qemu gave no result table";

    guest_run::Program p = guest_run::load(guest_run::guest_path("interp_common"));
    ASSERT_EQ(p.error, "");
    const int32_t n = guest_run::run_main(p);
    ASSERT_EQ(size_t(n) * 8, want.size());
    const uint8_t* got = guest_run::guest_bytes(guest_run::symbol(p, "results"));
    for (size_t k = 0; k < want.size(); k += 8) {
        uint64_t a, b;
        std::memcpy(&a, want.data() + k, 8);
        std::memcpy(&b, got + k, 8);
        ASSERT_EQ(b, a) << "result " << k / 8;
    }
}

TEST(Guest, R5900ProgramGivesTheConsolesResults) {
    static const uint32_t want[] = {
        // paddsw, pcgth, pextlb, ppacw
        0x7FFFFFFF, 0x80000000, 0x00000001, 0x1233D677, 0xFFFF0000, 0x00000000, 0xFFFFFFFF, 0x0000FFFF,
        0x007F01FF, 0x7F00FF01, 0x80000001, 0x80800000, 0x00017FFF, 0xFFFEFFFF, 0x7FFF0001, 0x00010002,
        // pabsh, pinth, pexew, prot3w
        0x00017FFF, 0x7FFF0001, 0x00020001, 0x12345678, 0x00027FFF, 0x00010001, 0x7FFF0001, 0xFFFF8000,
        0xFFFEFFFF, 0x80000001, 0x00017FFF, 0x12345678, 0x80000001, 0xFFFEFFFF, 0x00017FFF, 0x12345678,
        // pcpyld, psubuh, then one row each; pmulth and its HI, qfsrv by 3 bytes
        0x00017FFF, 0x80000001, 0x7FFF0001, 0x80008000, 0x7FFE0000, 0x00007FFF, 0x00000000, 0xEDCB2987,
        0x7FFF7FFF, 0xFF008001, 0xFFFFFFFF, 0xFFFFD5FF,  // paddub
        0x7FFE8102, 0x000080FF, 0x01030103, 0xEDCB2987,  // psubsb
        0x00000000, 0xFFFF0000, 0x00000000, 0x00000000,  // pceqb
        0x7FFF7FFF, 0x80000001, 0x00010002, 0x12347FFF,  // pmaxh
        0x00017FFF, 0x80000001, 0xFFFEFFFF, 0xFFFF7FFF,  // pminw
        0x7FFE8002, 0x00007FFF, 0xFFFF0001, 0x1233D677,  // padsbh
        0x00017FFF, 0x80000001, 0x0002FFFF, 0x7FFF5678,  // pinteh
        0x00010002, 0xFFFF7FFF, 0xFFFEFFFF, 0x12345678,  // pcpyud
        0x80008000, 0x7FFF7FFE, 0x00000000, 0x00008000,  // pnor
        0xFFFEFFFF, 0x00010002, 0x12345678, 0xFFFF7FFF,  // pextuw
        0x0002FFFF, 0x0001FFFE, 0x7FFF5678, 0xFFFF1234,  // pextuh
        0x00FF02FF, 0x00FF01FE, 0x7F56FF78, 0xFF12FF34,  // pextub
        0x00017FFF, 0x5678FFFF, 0x80000001, 0x7FFF0002,  // ppach
        0x000101FF, 0x3478FEFF, 0x0000FF01, 0xFFFF0102,  // ppacb
        0x00000000, 0x00000000, 0x00000000, 0x00000000,  // psravw (qa shifted by qb: "psravw rd, rt, rs")
        0x80000000, 0xFFFFFFFF, 0x00000000, 0x00000000,  // psllvw
        0x7FFF7FFF, 0x80008001, 0xFFFF0001, 0x12337FFF,  // paddsh
        0x7FFD8002, 0x00007FFF, 0x00000000, 0xEDCB2987,  // psubuw
        0xFF0000FF, 0x00000000, 0xFFFFFFFF, 0x0000FF00,  // pcgtb
        0x00017FFF, 0x7FFFFFFF, 0x00010001, 0x12345678,  // pabsw
        0x00017FFF, 0x80000001, 0x5678FFFF, 0x1234FFFE,  // pexch
        0x7FFF7FFF, 0x7FFF7FFF, 0xFFFFFFFF, 0xFFFFFFFF,  // pcpyh
        0x00017FFF, 0xFFFEFFFF, 0x80000001, 0x12345678,  // pexcw
        0x00018000, 0x7FFF0001, 0x56781234, 0xFFFFFFFE,  // prevh
        0x00F8F8F8, 0x00000008, 0x80F8F8F8, 0x00A898C0,  // pext5
        0x000001FF, 0x00008000, 0x0000FFFF, 0x0000194F,  // ppac5
        0x0008FFF8, 0x00000008, 0xFFF0FFF8, 0x91A0B3C0,  // psllh
        0x000007FF, 0xF8000000, 0xFFFFFFFF, 0x01230567,  // psrah
        0x00000000, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000,  // psraw
        0x000002FF, 0x01000000, 0x01FFFDFF, 0x002468AC,  // psrlw
        0x00010001, 0x80007FFF, 0xFFFE5678, 0x1234FFFF,  // pexeh
        0x00005554, 0x00000000, 0xFFFFFFFF, 0xFFFFFFFF,  // pdivw: LO
        0x00015555, 0x00000000, 0x00000001, 0x00000000,  // HI
        0x00005554, 0x00000000, 0x00000000, 0x00000000,  // pdivuw: LO
        0x00015555, 0x00000000, 0x00010002, 0x00000000,  // HI
        0x00007FFF, 0xFFFF8000, 0xFFFFFFFE, 0x2B3BA988, 0xFFFF8000, 0x40000000, 0x2B3BA988, 0xFFFFEDCC,
        0x00000100, 0xFEFFFF80, 0x345678FF, 0xFF000112,
        // plzcw; mult1 and mult; div1; madd1
        30, 31, 0xFFFFFFFE, 0, 4, 0, 0xFFFFFFFD, 0xFFFFFFFF, 3,
        // lq and sq ignore the low address bits
        0, 0, 0, 0, 1, 2, 3, 4,
        // PRId, Status, Count over four instructions
        0x2E20, 0x1234, 4,
        // 1 + denormal, FMAX + FMAX, 2^127 * 4, denormal * -1, 1/+0, 1/-0, -1/+0
        0x3F800000, 0x7FFFFFFF, 0x7FFFFFFF, 0x80000000, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
        // cvt.w.s of +-3e9 saturates; +0 == denormal; denormal < +0; sqrt(-4); FPU revision
        0x7FFFFFFF, 0x80000000, 1, 0, 0x40000000, 0x2E30,
        // madd.s and msub.s on an accumulator of 6, then the accumulator after
        // adda.s and suba.s, rsqrt.s 3 / sqrt(4), max.s, min.s, neg.s, abs.s
        0x41400000, 0x00000000, 0x40A00000, 0xBF800000, 0x3FC00000, 0x40400000, 0x40000000, 0xC0000000,
        0x40000000,
    };
    guest_run::Program p = guest_run::load(guest_run::guest_path("interp_r5900"));
    ASSERT_EQ(p.error, "");
    const int32_t n = guest_run::run_main(p);
    ASSERT_EQ(size_t(n), std::size(want));
    const uint8_t* got = guest_run::guest_bytes(guest_run::symbol(p, "results"));
    for (size_t k = 0; k < std::size(want); k++) {
        uint32_t v;
        std::memcpy(&v, got + 4 * k, 4);
        EXPECT_EQ(v, want[k]) << "result " << k;
    }
}

}  // namespace
