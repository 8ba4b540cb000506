// The rollback buffer's check mode over each writer of machine memory, on the
// whole machine as machine set-up builds it (the file-load service's disc
// servers and executable loader are checked with the service's own tests).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_snap.h"
#include "ps2/cpu/cpu.h"
#include "ps2/dma/dma.h"
#include "ps2/interp/interp.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/spu2/spu2.h"
#include "ps2/kernel/kernel.h"
#include "ps2/machine/machine.h"
#include "tests/ps2/machine/machine_once.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "ps2/r5900/r5900.h"
#include "psx/cpu/cpu.h"
#include "psx/native/native.h"
#include "tests/discs/disc_fixture.h"
#include "tests/ps2/iop/loader/irx_fixture.h"
#include "tests/ps2/rollback_writer.h"

namespace {

namespace mem = ps2::mem;
namespace cpu = ps2::cpu;
using machine_test::machine;

// One guest store instruction (opcode op, rt = t0, base a0 + 0) run by the
// interpreter at address a.
void interpreted_store(uint32_t op, uint32_t a) {
    // Only the low doubleword of a0 is set. The address operand is 32 bits wide, and the segment
    // bits the table passes, such as 0x80301002, reach the interpreter unchanged.
    cpu::gpr(4)->d[0] = a;
    cpu::gpr(8)->d[0] = 0x1122334455667788ull;
    // The upper half of t0 matters to sq alone; the narrower stores take their bytes from d[0].
    cpu::gpr(8)->d[1] = 0x99AABBCCDDEEFF00ull;
    // For the two coprocessor stores the rt field numbers a coprocessor register, not t0, so the
    // value loaded into gpr 8 plays no part in them.
    const uint32_t rt = op == 57 || op == 62 ? 1 : 8;  // swc1 $f1, sqc2 vf1
    // The instruction word is built by hand with a zero offset. For sw, opcode 43, it comes to
    // 0xAC000000 + 0x00800000 + 0x00080000 = 0xAC880000, which is sw t0, 0(a0).
    ps2::interp::exec(ps2::r5900::decode(0x00100000, op << 26 | 4u << 21 | rt << 16));
}

// The code sits in the 4 KiB just below 0x180000, the lowest IOP RAM target in the table, so that
// placing the instructions doesn't touch the memory a row is about.
constexpr uint32_t IOP_CODE = 0x17F000;

// One IOP store instruction (opcode op, rt = t0, base a0 + 0) run by the
// IOP's interpreter as a function of its own, at address a.
void iop_store(uint32_t op, uint32_t a) {
    namespace iop_cpu = psx::cpu;
    // The call below overwrites a0, t0 and ra, so the whole register state is copied here and put
    // back at the end.
    const iop_cpu::Cpu saved = iop_cpu::state;
    // The function is the store, then jr ra, then a nop for the branch delay slot. Without the
    // third word the jump would execute whatever follows in IOP RAM.
    const uint32_t words[] = {op << 26 | 4u << 21 | 8u << 16, 0x03E00008, 0};
    std::span<uint8_t> code = ps2::iop::iop_ram_span_w(IOP_CODE, sizeof words);
    std::memcpy(code.data(), words, sizeof words);
    iop_cpu::state.r[4] = a;
    iop_cpu::state.r[8] = 0x5A6B7C8D;
    // This is where the jr ra goes, an address near the top of the 2 MiB of IOP RAM and well away
    // from the three code words.
    iop_cpu::state.r[31] = 0x1FFFF0;
    iop_cpu::call(IOP_CODE);
    iop_cpu::state = saved;
}

// A served library call on the IOP: the arguments in a0-a3.
uint64_t iop_served(uint64_t (*fn)(uint32_t), uint32_t fno, std::initializer_list<uint32_t> args) {
    const psx::cpu::Cpu saved = psx::cpu::state;
    // Register 4 is a0, so {p, 0x3C, 32} lands in a0, a1 and a2. A fifth argument would spill into
    // t0, hence at most four.
    int i = 4;
    for (uint32_t a : args) psx::cpu::state.r[i++] = a;
    // The result comes back as the host function's return value, so restoring the registers
    // afterwards doesn't lose it.
    const uint64_t r = fn(fno);
    psx::cpu::state = saved;
    return r;
}

// The IOP side's SIF DMA of one 16-byte record from EE RAM, whose first word
// is w, to IOP memory at dst.
void sif_dma_one(uint32_t dst, uint32_t w) {
    // Both the transfer list and its source lie in EE page 0x30F, which no EE row of the table
    // uses as its target.
    const uint32_t list = 0x0030F000, src = 0x0030F100;
    mem::wr32(list, src);
    mem::wr32(list + 4, dst);
    mem::wr32(list + 8, 16);  // bytes
    mem::wr32(list + 12, 0);
    // Only the first of the record's four words is written here; the other twelve bytes go across
    // as RAM holds them.
    mem::wr32(src, w);
    ASSERT_NE(ps2::iop::sif::sif_set_dma(list, 1, 0), 0u);
}

// The file-load service's disc, mounted: its executable and module, and a
// file of pseudo-random bytes, which no zeroed or marked page holds.
void disc_mount() {
    // The static local makes the mount happen once per program. Later calls only test the stored
    // result again, so a failed mount is reported by each test that needs the disc.
    static const bool mounted = ps2::iop::cdvd::disc_volume_open(disc_fixture::disc_path("sif_load.iso"));
    EXPECT_TRUE(mounted) << "the sif_load disc";
}

uint32_t disc_lsn(const char* path) {
    disc_mount();
    core::disc::Entry e;
    EXPECT_TRUE(ps2::iop::cdvd::disc_lookup(path, 0, e)) << path;
    return e.lba;
}

// The lookup is called for its mount and its check of the path, and its result is dropped. EXPECT
// is used because ASSERT can't appear in a function that returns a value.
std::vector<uint8_t> disc_bytes(const char* path) {
    disc_lsn(path);
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(ps2::iop::cdvd::disc_file(path, bytes, true)) << path;
    return bytes;
}

using rollback_writer::Writer;

// Each row gives a label, a snapshot area, an offset in that area that the write reaches, and the
// write itself. Offsets carry no segment bits: the sh to 0x80301002 is listed as 0x00301002.
// Partial stores list a byte they really change: swl at 0x00305001 writes bytes 0 and 1 of its
// word, sdr at 0x00308005 writes bytes 5 to 7. Two rows learn their offset only by running, so
// they leave the action null and return it from a fifth member.
const Writer WRITERS[] = {
    {"sb", "ee.ram", 0x00300000, [] { interpreted_store(40, 0x00300000); }},
    {"sh", "ee.ram", 0x00301002, [] { interpreted_store(41, 0x80301002); }},
    {"sw", "ee.ram", 0x00302004, [] { interpreted_store(43, 0x20302004); }},
    {"sd", "ee.ram", 0x00303008, [] { interpreted_store(63, 0xA0303008); }},
    {"sq", "ee.ram", 0x00304010, [] { interpreted_store(31, 0x00304010); }},
    {"swl", "ee.ram", 0x00305000, [] { interpreted_store(42, 0x00305001); }},
    {"swr", "ee.ram", 0x00306002, [] { interpreted_store(46, 0x00306002); }},
    {"sdl", "ee.ram", 0x00307000, [] { interpreted_store(44, 0x00307003); }},
    {"sdr", "ee.ram", 0x00308005, [] { interpreted_store(45, 0x00308005); }},
    {"swc1", "ee.ram", 0x00309000, [] { interpreted_store(57, 0x00309000); }},
    {"sqc2", "ee.ram", 0x0030A000, [] { interpreted_store(62, 0x0030A000); }},
    {"DMA from the scratchpad", "ee.ram", 0x0030B010,
     [] {
         // The 32 bytes match the QWC of 2 below, so the transfer covers 0x0030B000 to 0x0030B01F
         // and the listed offset 0x0030B010 is the start of its second quadword.
         std::memset(mem::spr + 0x100, 0x3C, 32);
         *mem::dma_reg(8, 0x10) = 0x0030B000;  // MADR
         *mem::dma_reg(8, 0x20) = 2;           // QWC
         *mem::dma_reg(8, 0x80) = 0x100;       // SADR
         *mem::dma_reg(8, 0) = mem::CHCR_STR;
         // The registers were set through a plain pointer, which starts nothing, so the transfer
         // has to be called directly.
         ps2::dma::dma_from_spr();
     }},
    {"SIF into EE memory (the disc servers' read buffers too)", "ee.ram", 0x0030C400,
     [] {
         const uint8_t bytes[64] = {1, 2, 3, 4, 5, 6, 7, 8};
         ps2::iop::sif::ee_write(0x8030C400, bytes, "test");
     }},
    {"kernel: a semaphore's status block", "ee.ram", 0x0030D000,
     [] {
         // The parameter block is a page above the status block, so these two stores can't account
         // for the change expected in page 0x30D.
         mem::wr32(0x0030E004, 4);
         mem::wr32(0x0030E008, 1);
         const int32_t id = ps2::kernel::create_sema(0x0030E000);
         ASSERT_GT(id, 0);
         ps2::kernel::refer_sema(uint32_t(id), 0x0030D000);
         // The semaphore is deleted so that later rows find the kernel without it.
         ps2::kernel::delete_sema(uint32_t(id));
     }},
    {"SPU2 RAM", "spu.ram", 0x00012340,
     [] {
         const uint8_t bytes[16] = {0xAA, 0x55, 0xAA, 0x55};
         ps2::iop::spu2::spu_ram_write(0x12340, bytes);
     }},
    {"SPU2 DMA from IOP RAM", "spu.ram", 0x00021010,
     [] {
         std::span<uint8_t> from = ps2::iop::iop_ram_span_w(0x18A000, 64);
         std::memset(from.data(), 0x6D, from.size());
         // The first argument is the direction: 0 moves IOP RAM to SPU2 RAM, 1 the reverse. The 64
         // bytes end at 0x2103F, so 0x21010 lies inside them.
         ASSERT_EQ(ps2::iop::spu2::spu_voice_trans(0, 0x18A000, 0x21000, 64), 64u);
     }},
    {"a host word in the IOP's host area", "iop.hle", 0x1230,
     [] { *ps2::iop::iop_word_ptr(0x201230) = 0x600DCAFE; }},
    {"SIF DMA into the IOP's host area", "iop.hle", 0x2040,
     [] { sif_dma_one(0x00202040, 0x0DDBA11); }},
    {"IOP sb", "iop.ram", 0x180000, [] { iop_store(40, 0x80180000); }},
    {"IOP sh", "iop.ram", 0x181002, [] { iop_store(41, 0xA0181002); }},
    {"IOP sw", "iop.ram", 0x182004, [] { iop_store(43, 0x00182004); }},
    {"IOP swl", "iop.ram", 0x183000, [] { iop_store(42, 0x00183001); }},
    {"IOP swr", "iop.ram", 0x184002, [] { iop_store(46, 0x00184002); }},
    {"IOP native store through the imports", "iop.ram", 0x185008,
     [] {
         core::Import_Map m;
         psx::native::imports(m);
         using Store = __attribute__((ms_abi)) void (*)(uint32_t, uint32_t);
         // The import is called as compiled guest code would call it. The ms_abi type is
         // essential, since the two x86-64 conventions pass the first two arguments in different
         // registers.
         reinterpret_cast<Store>(uintptr_t(m.at("cpu.sb")))(0x80185008, 0x11);
     }},
    {"SPU2 DMA into IOP RAM", "iop.ram", 0x186010,
     [] {
         // Twenty bytes are given and the rest are zero. The listed offset 0x186010 is byte 16 of
         // the transfer, which is 0x21, so a nonzero value arrives there.
         const uint8_t bytes[64] = {0x21, 0x43, 0x65, 0x87, 0x21, 0x43, 0x65, 0x87, 0x21, 0x43, 0x65, 0x87,
                                    0x21, 0x43, 0x65, 0x87, 0x21, 0x43, 0x65, 0x87};
         ps2::iop::spu2::spu_ram_write(0x20000, bytes);
         ASSERT_EQ(ps2::iop::spu2::spu_voice_trans(1, 0x186000, 0x20000, 64), 64u);
     }},
    {"SIF DMA into IOP RAM", "iop.ram", 0x187020,
     [] { sif_dma_one(0x00187020, 0x0BADF00D); }},
    {"a served C library helper: memset", "iop.ram", 0x188100,
     [] { iop_served(ps2::iop::loader::sysclib_fn, 14, {0x188100, 0x3C, 32}); }},
    {"a served thread library helper: a new thread's stack", "iop.ram", 0, nullptr,
     [] {
         const uint32_t p = 0x189000;
         const uint32_t param[5] = {0, 0, 0x1000, 0x400, 32};  // attr, option, entry, stack size, priority
         std::memcpy(ps2::iop::iop_ram_span_w(p, sizeof param).data(), param, sizeof param);
         // The 64-bit result is cut to 32 bits and then read as signed, so that an error code
         // shows up as a negative id.
         const int32_t id = int32_t(uint32_t(iop_served(ps2::iop::th_base, 4, {p})));
         EXPECT_GT(id, 0);
         const ps2::iop::Iop_Thread* t = ps2::iop::th_find(id);
         // The stack address is reduced to an offset in the 2 MiB of IOP RAM, and 16 bytes further
         // on is still inside the 0x400-byte stack.
         return t ? (t->stack & 0x1FFFFF) + 16 : 0u;
     }},
    {"the disc manager's read into IOP memory", "iop.ram", 0x18C00C,
     [] {
         const ps2::iop::cdvd::Iop_Cd saved = ps2::iop::cdvd::iop_cd;
         // One sector is read to 0x18C000, so the listed offset 0x18C00C is its fourth word.
         iop_served(ps2::iop::cdvd::cdvdman_fn, 6, {disc_lsn("cdrom0:\\DATA\\BLOCK.BIN;1"), 1, 0x18C000, 0});
         ps2::iop::cdvd::iop_cd = saved;  // no completion callback left queued
     }},
    {"the executable loader (boot, LoadExecPS2)", "ee.ram", 0x00100000,
     [] { ASSERT_TRUE(mem::load_elf(disc_bytes("cdrom0:\\OVERLAY.ELF;1")).ok); }},
    {"the module loader's image", "iop.ram", 0, nullptr,
     [] {
         // Three pages of words and nothing to link, so that only the
         // loader's own copy reaches the last page.
         iop_test::Irx_Spec spec;
         // The index in the low bits makes neighbouring words differ, so the copied pages can't
         // pass for a uniform fill.
         for (uint32_t i = 0; i < 3 * core::WATCH_PAGE / 4; i++) spec.seg.push_back(0x24080000 | i);
         spec.text_size = 3 * core::WATCH_PAGE;
         const std::vector<uint8_t> image = iop_test::make_irx(spec);
         const ps2::iop::loader::Irx_Parse p = ps2::iop::loader::irx_parse(image);
         EXPECT_TRUE(p.ok);
         const ps2::iop::loader::Module_Place m = ps2::iop::loader::module_place(image, p.info, 99);
         EXPECT_EQ(m.error, "");
         // The module's memory is handed back at once, so the row leaves no allocation behind; its
         // base is still good for working out the offset.
         ps2::iop::sys_free(uint32_t(m.module.base));
         // This is the last word of the third page, the furthest point the image's text reaches.
         return (uint32_t(m.module.base) & 0x1FFFFF) + uint32_t(3 * core::WATCH_PAGE - 4);
     }},
    {"the IOP reset's fill", "iop.ram", 0x18D000, [] { ps2::iop::sif_init(); }},
    {"LoadExecPS2's clear of RAM", "ee.ram", 0x0031F000, [] { ps2::kernel::exec_ram_clear(); }},
    {"the snapshot heap", nullptr, 0, nullptr},
};

class Rollback_Writers : public testing::TestWithParam<Writer> {};

TEST_P(Rollback_Writers, TheCheckFindsEveryChangedPageReported) {
    // The machine must exist before the check, because the rows use its memory, kernel and IOP
    // directly.
    machine();
    rollback_writer::check(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Each, Rollback_Writers, testing::ValuesIn(WRITERS), rollback_writer::name);

}  // namespace
