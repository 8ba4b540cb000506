// VU0's control registers as CFC2 and CTC2 see them, the EE's window onto
// the VU memories with its micro generations, and UNPACK: hand-worked cases
// of the general algorithm and the specialised routines held against it
// over random data.
#include <array>
#include <random>

#include "tests/ps2/vu/vu_asm.h"
#include "tests/ps2/vu/vu_fixture.h"

namespace {

using namespace vu_fixture;

using Vu = Machine;

// Registers are set and checked one after another on the same machine, so order matters: the 0x99
// put into VU1's cmsar halfway is still needed by the check after the CMSAR1 write near the end.
TEST_F(Vu, ControlRegistersReadAndWriteByNumber) {
    vu::vu0_ctrl_write(0, 0x1234);
    EXPECT_EQ(vu::vu0_ctrl_read(0), 0u) << "vi0 stays 0";
    // VI registers hold 16 bits, so 0x12345 must lose its top digit and read back as 0x2345.
    vu::vu0_ctrl_write(3, 0x12345);
    EXPECT_EQ(vu::vu0.vi[3], 0x2345);
    EXPECT_EQ(vu::vu0_ctrl_read(3), 0x2345u);
    // 0xFFFFFFFF cut to the low 23 bits is 0x7FFFFF, which is what the read must give.
    vu::vu0_ctrl_write(20, 0xFFFFFFFF);
    EXPECT_EQ(vu::vu0_ctrl_read(20), 0x7FFFFFu) << "R keeps 23 bits";
    // The register takes raw float bits, not an integer to convert: 0x40400000 is the IEEE single
    // 3.0.
    vu::vu0_ctrl_write(21, 0x40400000);
    EXPECT_EQ(vu::vu0.i, 3.0f);
    vu::vu0_ctrl_write(22, 0x3F000000);
    EXPECT_EQ(vu::vu0_ctrl_read(22), 0x3F000000u);
    vu::vu0_ctrl_write(18, 0xFF000001);
    EXPECT_EQ(vu::vu0_ctrl_read(18), 0xFF000001u) << "CTC2 may set the upper clip bits";
    vu::vu0_ctrl_write(27, 0x44);
    EXPECT_EQ(vu::vu0_ctrl_read(27), 0x44u);
    vu::vu1.cmsar = 0x99;
    EXPECT_EQ(vu::vu0_ctrl_read(31), 0x99u);
    vu::vu0_ctrl_write(17, 0xFFFF);
    EXPECT_EQ(vu::vu0_ctrl_read(17), vu::vu0.mac) << "MAC is not writable";
    // These numbers must answer 0 rather than stray into other state; 32 and 200 lie past the 32
    // control registers, so the read has to cope with numbers out of range.
    for (uint32_t n : {19u, 23u, 24u, 25u, 30u, 32u, 200u}) EXPECT_EQ(vu::vu0_ctrl_read(n), 0u) << n;
    EXPECT_EQ(vu::vu0_ctrl_read(29), 0u) << "VPU-STAT without a parked program";

    // A nonzero stale mask marks status bits as out of date. Writing the whole status replaces
    // them, so the write must clear the mask too, or a later reader would still distrust the bits
    // just set.
    vu::vu0_status_stale = 0x40;
    vu::vu0_ctrl_write(16, 0xABCDE);
    EXPECT_EQ(vu::vu0_status_stale, 0u);
    EXPECT_EQ(vu::vu0_ctrl_read(16), 0xABCDEu);

    // The smallest program that ends: the E bit on the pair at 0x120 lets the pair at 0x128 run as
    // delay slot, so the unit stops with tpc at 0x130.
    vu_asm::Program p;
    p.pair(vu_asm::UNOP | vu_asm::E_BIT, vu_asm::LNOP);
    p.pair(vu_asm::UNOP, vu_asm::LNOP);
    p.load(vu::vu1_micro, sizeof vu::vu1_micro, 0x120);
    vu::vu0_ctrl_write(31, 0x120);
    EXPECT_EQ(vu::vu1.tpc, 0x130u) << "a CMSAR1 write starts VU1, which ends after the delay slot";
    EXPECT_EQ(vu::vu1.cmsar, 0x99u) << "and stores nothing";

    // Cleared first so that the earlier reads cannot satisfy the check. Even reading vi0, whose
    // value cannot change, must set bit 0.
    ps2::cpu::spin_dirty = 0;
    vu::vu0_ctrl_read(0);
    EXPECT_EQ(ps2::cpu::spin_dirty & 1, 1u);
}

// vf0 is the constant (0, 0, 0, 1). The bytes 0x10 to 0x1F differ from it in every lane, so a
// write that got through would show, while the same bytes must land unchanged in vf7.
TEST_F(Vu, VectorWritesLeaveVf0Constant) {
    uint8_t q[16];
    for (int i = 0; i < 16; i++) q[i] = uint8_t(0x10 + i);
    vu::vu0_vf_set(0, q);
    EXPECT_EQ(vu::vu0.vf[0].f[3], 1.0f);
    EXPECT_EQ(vu::vu0.vf[0].u[0], 0u);
    vu::vu0_vf_set(7, q);
    EXPECT_EQ(std::memcmp(&vu::vu0.vf[7], q, 16), 0);
}

TEST_F(Vu, MemoryWindowMapsBlocksAndBumpsMicroGenerations) {
    // Both generations are kept so that the checks can tell the units apart: touching VU0's micro
    // memory may move only VU0's number.
    uint32_t g0 = vu::vu0_micro_gen, g1 = vu::vu1_micro_gen;
    mem::rd32(0x11000000);
    EXPECT_NE(vu::vu0_micro_gen, g0) << "a read of micro memory bumps too";
    EXPECT_EQ(vu::vu1_micro_gen, g1);
    // The null answers probe the edges: one byte below the window, its end at 0x11010000, and the
    // gaps behind the 4 KB blocks of VU0, such as 0x11001000 just after its micro memory.
    EXPECT_EQ(vu::vu_mem_ptr(0x11001000), nullptr);
    EXPECT_EQ(vu::vu_mem_ptr(0x11005000), nullptr);
    EXPECT_EQ(vu::vu_mem_ptr(0x10FFFFFF), nullptr);
    EXPECT_EQ(vu::vu_mem_ptr(0x11010000), nullptr);
    EXPECT_EQ(vu::vu_mem_ptr(0x11004FF0), vu::vu0_mem + 0xFF0);
    // VU1's micro block starts at 0x11008000, so 0x1100BFFC is its last word, at 0x3FFC. Asking
    // for the pointer is enough to move VU1's generation, since the caller may write through it.
    EXPECT_EQ(vu::vu_mem_ptr(0x1100BFFC), vu::vu1_micro + 0x3FFC);
    EXPECT_NE(vu::vu1_micro_gen, g1);
    // VU1's data block starts at 0x1100C000, so offset 0x10 is word 0 of quadword 1.
    mem::wr32(0x1100C010, 0xCAFEF00D);
    EXPECT_EQ(mem_word(vu::vu1_mem, 1, 0), 0xCAFEF00Du);

    // A save-state file load renews both generations; other loads keep them.
    core::Snap_Hook hook = core::snap_hooks.back();
    // The hook taken is the last one registered, so the test relies on the VU's hook holding that
    // place. It is called directly with slot numbers: no state is restored, and only the hook's
    // own effect on the generations is seen.
    uint32_t a0 = vu::vu0_micro_gen, a1 = vu::vu1_micro_gen;
    hook.load(0);
    hook.load(core::SNAP_SLOT_ROLLBACK + 5);
    EXPECT_EQ(vu::vu0_micro_gen, a0);
    EXPECT_EQ(vu::vu1_micro_gen, a1);
    hook.load(core::SNAP_SLOT_FILE);
    // The new numbers must exceed both old ones and differ from each other, so that neither unit
    // can meet a generation that was already in use for other micro code.
    EXPECT_NE(vu::vu0_micro_gen, vu::vu1_micro_gen);
    EXPECT_GT(vu::vu0_micro_gen, std::max(a0, a1));
    EXPECT_GT(vu::vu1_micro_gen, std::max(a0, a1));
}

// --- UNPACK -----------------------------------------------------------------

uint32_t unpack_code(uint32_t cmd, uint32_t num, uint32_t addr, bool usn = false, bool flg = false) {
    // Builds the VIF code word: command in the top byte, NUM in bits 16-23, FLG in bit 15, USN in
    // bit 14, address in the low ten bits. NUM and address are cut to their fields, so callers may
    // pass raw random numbers. Example: command 0x60, NUM 1, address 0x3F0 with FLG gives
    // 0x600183F0.
    return cmd << 24 | (num & 0xFF) << 16 | uint32_t(flg) << 15 | uint32_t(usn) << 14 | (addr & 0x3FF);
}

// One quadword of VU memory after the unpack, by quadword index (not byte address), with its words
// in x, y, z, w order.
struct Expect_Qw {
    uint32_t qw;
    std::array<uint32_t, 4> w;
};

struct Unpack_Case {
    const char* name;
    int vif;
    uint32_t cl, wl, mode, mask;
    uint32_t code;
    // The words after the code word only; their count must match the command's length exactly.
    std::vector<uint32_t> data;
    // Only the quadwords listed here are compared, so a case that cares about untouched memory has
    // to list it with M.
    std::vector<Expect_Qw> expect;
};

// ROW differs by lane and COL by write cycle, so a wrong value shows which source and which index
// was used.
const std::array<uint32_t, 4> ROW = {0x100, 0x200, 0x300, 0x400};
const std::array<uint32_t, 4> COL = {0xC0, 0xC1, 0xC2, 0xC3};
const uint32_t M = 0xEEEEEEEE;  // the memory's word before the unpack

class Unpack_Cases : public Machine, public testing::WithParamInterface<Unpack_Case> {};

TEST_P(Unpack_Cases, GeneralAlgorithm) {
    const Unpack_Case& c = GetParam();
    vu::Vif& v = vu::vifs[c.vif];
    uint8_t* memory = v.vu->mem.data();
    // The byte pattern behind M: a quadword the unpack skips or masks keeps 0xEEEEEEEE in each
    // word.
    std::memset(memory, 0xEE, v.vu->mem.size());
    v.cl = c.cl;
    v.wl = c.wl;
    v.mode = c.mode;
    v.mask = c.mask;
    // Nonzero so that FLG matters: with address 0x3F0 on VIF1 the target is 0x3F0 + 0x20 = 0x410,
    // which wraps to 0x010, while VIF0 ignores the flag and stays at 5.
    v.tops = 0x20;
    std::copy(ROW.begin(), ROW.end(), v.row);
    std::copy(COL.begin(), COL.end(), v.col);
    // Checked before the unpack, and fatally, because the unpack reads as much data as the command
    // asks for and a wrong length could run past the vector. Example: two V3-8 vectors are 6
    // bytes, rounded up to 2 words, so 3 with the code word.
    ASSERT_EQ(vu::vif_cmd_len(v, c.code), 1 + c.data.size()) << "the command's length";
    vu::unpack_general(v, c.code, reinterpret_cast<const uint8_t*>(c.data.data()));
    for (const Expect_Qw& e : c.expect)
        for (uint32_t k = 0; k < 4; k++) EXPECT_EQ(mem_word(memory, e.qw, k), e.w[k]) << "qw " << e.qw << " word " << k;
}

// Mask fields are two bits per lane, x lowest: 0 data, 1 row, 2 column, 3 keep. So 0x39 gives x
// row, y column, z kept, w data. Each write cycle takes the next mask byte: 0xE400 leaves cycle 0
// all data and gives 0xE4 to cycle 1. With CL 1 WL 2 that cycle has no data, so its x field of 0
// yields the row, 0x100. V4-5 splits a halfword into 5, 5, 5 and 1 bits, shifted up: 0x8421
// becomes 8, 8, 8, 0x80.
INSTANTIATE_TEST_SUITE_P(
    Vif, Unpack_Cases,
    testing::Values(
        Unpack_Case{"V4_5", 1, 1, 1, 0, 0, unpack_code(0x6F, 1, 0), {0x8421}, {{0, {8, 8, 8, 0x80}}}},
        Unpack_Case{"V4_5_three_in_two_words", 1, 1, 1, 0, 0, unpack_code(0x6F, 3, 0), {0x80000000, 0x001F},
                    {{0, {0, 0, 0, 0}}, {1, {0, 0, 0, 0x80}}, {2, {0xF8, 0, 0, 0}}}},
        Unpack_Case{"S16_signed", 0, 1, 1, 0, 0, unpack_code(0x61, 1, 3), {0xFFFE},
                    {{3, {0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE, 0xFFFFFFFE}}}},
        Unpack_Case{"S16_unsigned", 0, 1, 1, 0, 0, unpack_code(0x61, 1, 3, true), {0xFFFE},
                    {{3, {0xFFFE, 0xFFFE, 0xFFFE, 0xFFFE}}}},
        Unpack_Case{"V2_32", 1, 1, 1, 0, 0, unpack_code(0x64, 1, 0), {1, 2}, {{0, {1, 2, 1, 2}}}},
        Unpack_Case{"V3_8_one_word", 1, 1, 1, 0, 0, unpack_code(0x6A, 1, 0), {0xFF030201},
                    {{0, {1, 2, 3, 0}}}},
        Unpack_Case{"V3_8_signed_second_vector_across_words", 1, 1, 1, 0, 0, unpack_code(0x6A, 2, 0),
                    {0x80030201, 0x00007F81}, {{1, {0xFFFFFF80, 0xFFFFFF81, 0x7F, 0}}}},
        Unpack_Case{"filling_cl2_wl4", 1, 2, 4, 0, 0, unpack_code(0x60, 8, 0), {1, 2, 3, 4},
                    {{0, {1, 1, 1, 1}}, {1, {2, 2, 2, 2}}, {2, ROW}, {3, ROW},
                     {4, {3, 3, 3, 3}}, {5, {4, 4, 4, 4}}, {6, ROW}, {7, ROW}, {8, {M, M, M, M}}}},
        // NUM counts the quadwords written: a last, partial write cycle
        // reads data only for its first CL of them.
        Unpack_Case{"filling_cl1_wl3_num5", 1, 1, 3, 0, 0, unpack_code(0x60, 5, 0), {1, 2},
                    {{0, {1, 1, 1, 1}}, {1, ROW}, {2, ROW}, {3, {2, 2, 2, 2}}, {4, ROW}, {5, {M, M, M, M}}}},
        Unpack_Case{"filling_cl2_wl3_num4", 1, 2, 3, 0, 0, unpack_code(0x60, 4, 0), {1, 2, 3},
                    {{0, {1, 1, 1, 1}}, {1, {2, 2, 2, 2}}, {2, ROW}, {3, {3, 3, 3, 3}}, {4, {M, M, M, M}}}},
        Unpack_Case{"skipping_cl4_wl2", 1, 4, 2, 0, 0, unpack_code(0x60, 4, 0), {1, 2, 3, 4},
                    {{0, {1, 1, 1, 1}}, {1, {2, 2, 2, 2}}, {2, {M, M, M, M}}, {3, {M, M, M, M}},
                     {4, {3, 3, 3, 3}}, {5, {4, 4, 4, 4}}, {6, {M, M, M, M}}}},
        Unpack_Case{"offset_mode", 1, 1, 1, 1, 0, unpack_code(0x6C, 1, 0), {1, 2, 3, 4},
                    {{0, {0x101, 0x202, 0x303, 0x404}}}},
        Unpack_Case{"mask_each_kind", 1, 1, 1, 0, 0x39, unpack_code(0x7C, 1, 0), {1, 2, 3, 4},
                    {{0, {0x100, 0xC0, M, 4}}}},
        Unpack_Case{"mask_row_by_cycle", 1, 4, 4, 0, 0x00020100, unpack_code(0x70, 3, 0), {7, 8, 9},
                    {{0, {7, 7, 7, 7}}, {1, {0x100, 8, 8, 8}}, {2, {0xC2, 9, 9, 9}}}},
        Unpack_Case{"full_mask_writes_nothing", 1, 1, 1, 0, 0xFFFFFFFF, unpack_code(0x7C, 2, 0),
                    {1, 2, 3, 4, 5, 6, 7, 8}, {{0, {M, M, M, M}}, {1, {M, M, M, M}}}},
        Unpack_Case{"filling_masked_zero_counts_as_row", 1, 1, 2, 0, 0x0000E400, unpack_code(0x70, 2, 0), {5},
                    {{0, {5, 5, 5, 5}}, {1, {0x100, 0x200, 0xC1, M}}}},
        Unpack_Case{"flg_ignored_on_vif0", 0, 1, 1, 0, 0, unpack_code(0x60, 1, 0x05, false, true), {9},
                    {{5, {9, 9, 9, 9}}}},
        Unpack_Case{"flg_adds_tops_and_wraps_on_vif1", 1, 1, 1, 0, 0, unpack_code(0x60, 1, 0x3F0, false, true),
                    {9}, {{0x010, {9, 9, 9, 9}}}},
        Unpack_Case{"vif0_wraps_at_4k", 0, 1, 1, 0, 0, unpack_code(0x60, 2, 0xFF), {1, 2},
                    {{0xFF, {1, 1, 1, 1}}, {0, {2, 2, 2, 2}}}}),
    [](const testing::TestParamInfo<Unpack_Case>& i) { return std::string(i.param.name); });

// In mode 2 each result is the data plus the row, and becomes the new row: 10 + 1 = 11, then 12,
// then 13. The last sum must stay in the row so that a following UNPACK goes on from it.
TEST_F(Vu, DifferenceModeAccumulatesTheRow) {
    vu::Vif& v = vu::vifs[1];
    v.mode = 2;
    v.row[0] = 10;
    const uint32_t data[3] = {1, 1, 1};
    vu::unpack_general(v, unpack_code(0x60, 3, 0), reinterpret_cast<const uint8_t*>(data));
    EXPECT_EQ(mem_word(vu::vu1_mem, 0, 0), 11u);
    EXPECT_EQ(mem_word(vu::vu1_mem, 1, 0), 12u);
    EXPECT_EQ(mem_word(vu::vu1_mem, 2, 0), 13u);
    EXPECT_EQ(v.row[0], 13u);
}

TEST_F(Vu, NumZeroWritesAWholeRoundOfVectors) {
    vu::Vif& v = vu::vifs[1];
    // NUM 0 stands for 256: one code word plus 256 single-word vectors make 257.
    EXPECT_EQ(vu::vif_cmd_len(v, unpack_code(0x60, 0, 0)), 257u);
    std::vector<uint32_t> data(256);
    for (uint32_t k = 0; k < 256; k++) data[k] = k + 1;
    // 256 vectors from 0x300 end at 0x3FF, the last quadword of VU1's memory, so the run fills up
    // to the edge without wrapping, and 0x2FF just below must stay untouched.
    vu::vif_unpack(v, unpack_code(0x60, 0, 0x300), reinterpret_cast<const uint8_t*>(data.data()));
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x300, 0), 1u);
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x3FF, 3), 256u);
    EXPECT_EQ(mem_word(vu::vu1_mem, 0x2FF, 0), 0u);
}

// Every specialised routine gives the general algorithm's memory and row,
// over random data, addresses, cycles (CL >= WL), masks and rows.
TEST_F(Vu, SpecialisedRoutinesEqualTheGeneralAlgorithm) {
    // A fixed seed makes a failing round come back on the next run.
    std::mt19937 rng(29);
    int routines = 0;
    for (uint32_t mode = 0; mode < 3; mode++)
        for (int masked = 0; masked < 2; masked++)
            for (int usn = 0; usn < 2; usn++)
                for (uint32_t f = 0; f < 16; f++) {
                    uint32_t cmd = 0x60 | (masked ? 0x10 : 0) | f;
                    vu::Unpack_Fn fn = vu::unpack_special(mode, masked, usn, cmd);
                    // A null answer means the combination has no specialised routine, so it is
                    // passed over; the count at the end keeps this skip from hiding routines that
                    // have gone missing.
                    if (!fn) continue;
                    routines++;
                    for (int round = 0; round < 12; round++) {
                        // Works on a copy, so the real VIF registers stay as they were, but its vu
                        // still points at the real unit's memory. Rounds alternate between the two
                        // VIFs, which differ in memory size and in their treatment of FLG.
                        vu::Vif a = vu::vifs[round & 1];
                        a.mode = mode;
                        a.mask = rng();
                        a.wl = 1 + rng() % 4;
                        // CL is WL plus 0 to 2, so there are never filling cycles, which the
                        // specialised routines do not cover.
                        a.cl = a.wl + rng() % 3;
                        a.tops = rng() & 0x3FF;
                        for (uint32_t& r : a.row) r = rng();
                        for (uint32_t& c : a.col) c = rng();
                        uint32_t code = unpack_code(cmd, rng() % 256, rng(), usn, rng() & 1);
                        std::vector<uint32_t> data(vu::unpack_words(a, cmd, (code >> 16) & 0xFF) + 1);
                        for (uint32_t& w : data) w = rng();
                        // Random contents everywhere, so that a quadword written by mistake or
                        // left out differs from what it should hold.
                        std::vector<uint8_t> start(a.vu->mem.size());
                        for (uint8_t& b : start) b = uint8_t(rng());
                        // Copied before the first run, because the general algorithm may change
                        // the row in a; the specialised routine has to start from the same one.
                        vu::Vif b = a;

                        std::memcpy(a.vu->mem.data(), start.data(), start.size());
                        vu::unpack_general(a, code, reinterpret_cast<const uint8_t*>(data.data()));
                        // Both runs use the same VU memory, so the general result has to be saved
                        // before the start contents are put back for the second run.
                        std::vector<uint8_t> want(a.vu->mem.begin(), a.vu->mem.end());
                        std::memcpy(b.vu->mem.data(), start.data(), start.size());
                        fn(b, code, reinterpret_cast<const uint8_t*>(data.data()));
                        ASSERT_EQ(std::memcmp(want.data(), b.vu->mem.data(), want.size()), 0)
                            << "mode " << mode << " masked " << masked << " usn " << usn << " format " << f
                            << " cl " << a.cl << " wl " << a.wl;
                        // The four row words must agree too: difference mode leaves its running
                        // sums there, and a routine could write the right memory yet forget to
                        // store them.
                        ASSERT_EQ(std::memcmp(a.row, b.row, 16), 0) << "row, format " << f;
                    }
                }
    // Of the 3 * 2 * 2 * 16 = 192 combinations tried, 44 must have a routine. A change that adds
    // or drops one has to change this number.
    EXPECT_EQ(routines, 44);
    // Filling cycles and mode 3 never reach a specialised routine.
    EXPECT_EQ(vu::unpack_special(3, false, false, 0x6C), nullptr);
}

}  // namespace
