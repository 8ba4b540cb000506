// The native code file: its header, name list, records and layout read back
// by the test's own reader, its size by the format's formula, jump
// relaxation (drops, inversions, short forms, alignment, the fixed point),
// Capstone's decoding of the whole code part, the microcode pool and the
// runtime import catalogue.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <unistd.h>

#include "blob_reader.h"
#include "core/core.h"
#include "mem_program.h"

using namespace native_test;

namespace {

uint64_t formula(const blob_test::Parsed& p) {
    uint64_t names = 0;
    for (const std::string& n : p.names) names += 2 + n.size();
    const uint32_t* w = p.header;
    return 56 + names + 8ull * w[4] + 32ull * w[5] + 12ull * w[6] + 20ull * w[7] + 12ull * w[8] + 4ull * w[9] +
           12ull * w[12] + w[10];
}

struct Insn {
    int64_t at;
    int size;
    std::string mnemonic;
    int64_t target = -1;  // direct jumps and calls
    int64_t rel = 0;      // their displacement as encoded
    bool is_long = false; // E9 or 0F 8x
    bool is_jump = false;
};

// Capstone over code[0, size): every byte must decode.
std::vector<Insn> disassemble(const std::vector<uint8_t>& code, int64_t size) {
    std::vector<Insn> out;
    csh h;
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &h) != CS_ERR_OK) {
        ADD_FAILURE() << "capstone does not open";
        return out;
    }
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    const uint8_t* p = code.data();
    size_t left = size_t(size);
    uint64_t address = 0;
    cs_insn* in = cs_malloc(h);
    while (left > 0) {
        if (!cs_disasm_iter(h, &p, &left, &address, in)) {
            ADD_FAILURE() << "capstone cannot decode the bytes at " << address;
            break;
        }
        Insn i{int64_t(in->address), in->size, in->mnemonic};
        const bool jump = cs_insn_group(h, in, CS_GRP_JUMP), call = cs_insn_group(h, in, CS_GRP_CALL);
        const cs_x86& x = in->detail->x86;
        if ((jump || call) && x.op_count == 1 && x.operands[0].type == X86_OP_IMM) {
            i.target = x.operands[0].imm;
            i.rel = i.target - (i.at + i.size);
            i.is_jump = jump;
            i.is_long = jump && (in->bytes[0] == 0xE9 || in->bytes[0] == 0x0F);
        }
        out.push_back(i);
    }
    cs_free(in, 1);
    cs_close(&h);
    return out;
}

std::vector<uint8_t> blob_of(Asm& a, std::span<const Blob_Entry> entries = {}) {
    return make_blob(a, entries, {}, {}, {});
}

// The code part of a file.
std::vector<uint8_t> code_of(const std::vector<uint8_t>& file) {
    const blob_test::Parsed p = blob_test::parse(file);
    EXPECT_TRUE(p.ok) << p.error;
    return std::vector<uint8_t>(p.code.begin(), p.code.begin() + p.code_size());
}

// The instructions of a code part: without the MXCSR constants and the zero
// bytes that pad the code to 16, which are data.
int64_t instructions_end(const std::vector<uint8_t>& code) {
    int64_t end = int64_t(code.size());
    const uint8_t mxcsr[] = {0x80, 0x1F, 0, 0, 0xC0, 0xFF, 0, 0};
    if (end >= 16 && std::equal(mxcsr, mxcsr + 8, code.end() - 16)) end -= 16;
    while (end > 0 && code[size_t(end - 1)] == 0) end--;
    return end;
}

}  // namespace

TEST(Blob, FileOfEveryAccess) {
    const mem_test::Built b = mem_test::build(true);
    const blob_test::Parsed p = blob_test::parse(b.file);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.file.data()), 4), "LWKN");
    EXPECT_EQ(p.header[1], 17u);
    EXPECT_EQ(p.header[2], uint32_t(x64_win));
    EXPECT_EQ(formula(p), b.file.size());
    EXPECT_EQ(p.header[11] % 16, 0u);
    EXPECT_EQ(uint64_t(p.header[11]) + 8 * p.names.size(), p.header[10]);
    EXPECT_EQ(p.header[12], 0u);
    EXPECT_EQ(p.header[13], 0u) << "a file without fault sites has no fastmem mask";
    for (size_t i = p.header[11]; i < p.code.size(); i++) ASSERT_EQ(p.code[i], 0) << "import slots are zero in the file";

    // Names: each once, the biased state first, every routine and cell used.
    ASSERT_FALSE(p.names.empty());
    EXPECT_EQ(p.names[0], "cpu.state+120");
    const std::set<std::string> names(p.names.begin(), p.names.end());
    EXPECT_EQ(names.size(), p.names.size());
    for (const char* n : {"mem.ram", "mem.code_pages", "mem.spr", "mem.watch_on", "vu.vf", "vu.k", "vu.vf+544"})
        EXPECT_TRUE(names.count(n)) << n;
    for (const mem_test::Case& c : mem_test::CASES) EXPECT_TRUE(names.count(c.routine)) << c.routine;
    for (const std::string& n : p.names) {
        const bool known = import_proc(n) != nullptr ||
                           std::find(IMPORT_CELLS, IMPORT_CELLS + IMPORT_CELL_COUNT, n) != IMPORT_CELLS + IMPORT_CELL_COUNT;
        EXPECT_TRUE(known) << n << " is not in the import catalogue";
    }

    // Entries point at function starts (aligned, the prologue's push rbx).
    ASSERT_EQ(p.entries.size(), b.entries.size());
    for (size_t i = 0; i < p.entries.size(); i++) {
        EXPECT_EQ(p.entries[i].address, b.entries[i].address);
        EXPECT_EQ(p.entries[i].offset % 16, 0u);
        EXPECT_EQ(p.code[p.entries[i].offset], 0x53);
        if (i) {
            EXPECT_LT(p.entries[i - 1].offset, p.entries[i].offset);
        }
    }
    EXPECT_TRUE(p.records8.empty() && p.records3.empty());

    // The VU program's span, its two ranges and the pool they share.
    ASSERT_EQ(p.spans.size(), 1u);
    EXPECT_EQ(p.spans[0].unit, 0u);
    EXPECT_EQ(p.spans[0].kind, 0u);
    EXPECT_EQ(p.spans[0].offset % 16, 0u);
    EXPECT_GT(p.spans[0].offset, p.entries.back().offset);
    EXPECT_EQ(p.spans[0].first, 0u);
    EXPECT_EQ(p.spans[0].count, 2u);
    ASSERT_EQ(p.ranges.size(), 2u);
    EXPECT_EQ(p.ranges[0].start, 0x10u);
    EXPECT_EQ(p.ranges[0].count, 3u);
    EXPECT_EQ(p.ranges[0].first, 0u);
    EXPECT_EQ(p.ranges[1].start, 0x18u);
    EXPECT_EQ(p.ranges[1].count, 2u);
    EXPECT_EQ(p.ranges[1].first, 2u);
    EXPECT_EQ(p.pool, (std::vector<uint32_t>{1, 2, 3, 4}));

    // The VU program runs toward zero: the two MXCSR constants end the code.
    const uint8_t mxcsr[] = {0x80, 0x1F, 0, 0, 0xC0, 0xFF, 0, 0};
    const auto at = std::search(p.code.begin(), p.code.begin() + p.header[11], mxcsr, mxcsr + 8);
    ASSERT_NE(at, p.code.begin() + p.header[11]);
    EXPECT_EQ((at - p.code.begin()) % 16, 0);
    EXPECT_GE(at - p.code.begin() + 16, int64_t(p.header[11]));
}

// Capstone decodes the whole code part, every jump and call lands on an
// instruction start, every short jump reaches it, and no long jump is left
// that its short form would reach (relaxing again would change nothing).
TEST(Blob, CodeDecodesAndRelaxationIsAFixedPoint) {
    for (bool pushed : {false, true}) {
        const mem_test::Built b = mem_test::build(pushed);
        const std::vector<uint8_t> code = code_of(b.file);
        const std::vector<Insn> insns = disassemble(code, instructions_end(code));
        std::set<int64_t> starts;
        for (const Insn& i : insns) starts.insert(i.at);
        int shorts = 0, longs = 0;
        for (const Insn& i : insns) {
            if (i.target < 0) continue;
            EXPECT_TRUE(starts.count(i.target)) << i.mnemonic << " at " << i.at << " to " << i.target;
            if (!i.is_jump) continue;
            if (i.is_long) {
                longs++;
                const int64_t shrink = i.size - 2;
                const int64_t short_rel = i.rel >= 0 ? i.rel : i.rel + shrink;
                EXPECT_TRUE(short_rel < -128 || short_rel > 127) << "a long jump at " << i.at << " fits rel8";
            } else {
                shorts++;
            }
        }
        EXPECT_GT(shorts, 50);
        EXPECT_GT(longs, 0) << "the cold blocks lie far from their functions' tests";
    }
}

TEST(Blob, EmptyFile) {
    Asm a = make(x64_win, true);
    emit8(a, 0xC3);
    const std::vector<uint8_t> f = blob_of(a);
    const blob_test::Parsed p = blob_test::parse(f);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(f.size(), 56u + 16u);
    EXPECT_EQ(p.header[10], p.header[11]);
    EXPECT_EQ(p.header[10], 16u);
    EXPECT_EQ(p.header[13], 0u);
    EXPECT_EQ(p.code[0], 0xC3);
    for (size_t i = 1; i < 16; i++) EXPECT_EQ(p.code[i], 0) << "the code is padded with zero bytes";
}

// The relaxation cases, each a small piece of code and the bytes it becomes.
TEST(Blob, Relaxation) {
    struct Relax_Case {
        const char* name;
        void (*emit)(Asm&);
        std::vector<uint8_t> want;
    };
    const Relax_Case cases[] = {
        {"jmp to the next instruction is removed",
         [](Asm& a) {
             const Label l = new_label(a);
             emit8(a, 0x90);
             jmp(a, l);
             bind(a, l);
             emit8(a, 0xC3);
         },
         {0x90, 0xC3}},
        {"jcc over a jmp becomes one inverted jcc",
         [](Asm& a) {
             const Label over = new_label(a), far = new_label(a);
             jump(a, 4, over);  // je over
             jmp(a, far);
             bind(a, over);
             emit8(a, 0x90);
             bind(a, far);
             emit8(a, 0xC3);
         },
         {0x75, 0x01, 0x90, 0xC3}},
        {"no pair when the jmp is a branch target",
         [](Asm& a) {
             const Label over = new_label(a), far = new_label(a), at_jmp = new_label(a);
             jump(a, 4, over);
             bind(a, at_jmp);
             jmp(a, far);
             bind(a, over);
             jmp(a, at_jmp);
             bind(a, far);
             emit8(a, 0xC3);
         },
         {0x74, 0x02, 0xEB, 0x02, 0xEB, 0xFC, 0xC3}},
        {"no drop when the jmp's end is an alignment point",
         [](Asm& a) {
             const Label l = new_label(a);
             for (int i = 0; i < 11; i++) emit8(a, 0x90);
             jmp(a, l);  // ends at 16
             align_code(a);
             bind(a, l);
             emit8(a, 0xC3);
         },
         {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xEB, 0x03, 0xCC, 0xCC, 0xCC, 0xC3}},
        {"shortening before an alignment point reduces its padding",
         [](Asm& a) {
             const Label l = new_label(a);
             bind(a, l);
             emit8(a, 0x90);
             jmp(a, l);
             align_code(a);  // 10 bytes of padding before, 13 after
             emit8(a, 0xC3);
         },
         {0x90, 0xEB, 0xFD, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xC3}},
    };
    for (const Relax_Case& c : cases) {
        Asm a = make(x64_win, true);
        c.emit(a);
        std::vector<uint8_t> code = code_of(blob_of(a));
        while (code.size() > c.want.size() && code.back() == 0) code.pop_back();
        EXPECT_EQ(hex(code), hex(c.want)) << c.name;
    }
}

// A jcc whose target lies 127 bytes after its short form's end becomes
// 7x 7F; at 128 it keeps its rel32. Forward and backward.
TEST(Blob, ShortJumpLimits) {
    for (int gap : {127, 128}) {
        Asm a = make(x64_win, true);
        const Label l = new_label(a);
        jump(a, 5, l);
        for (int i = 0; i < gap; i++) emit8(a, 0x90);
        bind(a, l);
        emit8(a, 0xC3);
        const std::vector<uint8_t> code = code_of(blob_of(a));
        if (gap == 127) {
            EXPECT_EQ(code[0], 0x75);
            EXPECT_EQ(code[1], 0x7F);
        } else {
            EXPECT_EQ(code[0], 0x0F);
            EXPECT_EQ(code[1], 0x85);
            uint32_t rel;
            std::memcpy(&rel, code.data() + 2, 4);
            EXPECT_EQ(rel, 128u);
        }
    }
    for (int gap : {126, 127}) {
        Asm a = make(x64_win, true);
        const Label l = new_label(a);
        bind(a, l);
        for (int i = 0; i < gap; i++) emit8(a, 0x90);
        jmp(a, l);  // short: -(gap + 2)
        const std::vector<uint8_t> code = code_of(blob_of(a));
        EXPECT_EQ(code[size_t(gap)], gap == 126 ? 0xEB : 0xE9) << gap;
    }
}

// A jump that ends at an alignment point: shortening it adds padding after
// it, so its short form would have to reach further than the old end
// suggests. Just beyond rel8 it must stay long, else its patch cannot hold.
TEST(Blob, JumpEndingAtAnAlignmentPoint) {
    for (int gap : {124, 125}) {
        Asm a = make(x64_win, true);
        const Label l = new_label(a);
        for (int i = 0; i < 11; i++) emit8(a, 0x90);
        jmp(a, l);
        align_code(a);
        for (int i = 0; i < gap; i++) emit8(a, 0x90);
        bind(a, l);
        emit8(a, 0xC3);
        const std::vector<uint8_t> code = code_of(blob_of(a));
        const std::vector<Insn> insns = disassemble(code, instructions_end(code));
        ASSERT_GT(insns.size(), 11u);
        EXPECT_EQ(insns[11].target, 16 + gap) << gap;
        EXPECT_EQ(insns[11].size, gap == 124 ? 2 : 5) << gap;
    }
}

// Records of 8 and 3 words are copied as given; the 8-word record's code
// position, like an entry's, is the final one after the jumps before it
// were shortened.
TEST(Blob, RecordsAndMovedPositions) {
    Asm a = make();
    const int64_t f1 = func_begin(a, "cpu.state", false, {});
    for (int i = 0; i < 10; i++) {
        const Label l = new_label(a);
        br_zero(a, Reg::A, l, true);
        emit8(a, 0x90);
        bind(a, l);
    }
    func_end(a, "");
    const int64_t f2 = func_begin(a, "cpu.state", false, {});
    func_end(a, "");
    const Blob_Entry entries[] = {{0x1000, uint32_t(f1)}, {0x2000, uint32_t(f2)}};
    const Blob_Record8 r8{{1, 2, 3, 4, 5, 6, 7}, uint32_t(f2)};
    const Blob_Record3 r3{{8, 9, 10}};
    const std::vector<uint8_t> file = make_blob(a, entries, std::span(&r8, 1), {}, std::span(&r3, 1));
    const blob_test::Parsed p = blob_test::parse(file);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(formula(p), file.size());
    ASSERT_EQ(p.entries.size(), 2u);
    EXPECT_LT(p.entries[1].offset, uint32_t(f2)) << "ten shortened jumps move the second function";
    EXPECT_EQ(p.entries[1].offset % 16, 0u);
    EXPECT_EQ(p.code[p.entries[1].offset], 0x53);
    ASSERT_EQ(p.records8.size(), 1u);
    EXPECT_EQ(p.records8[0], (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, p.entries[1].offset}));
    ASSERT_EQ(p.records3.size(), 1u);
    EXPECT_EQ(p.records3[0], (std::vector<uint32_t>{8, 9, 10}));
}

TEST(Blob, MxcsrConstantsOnlyWhenUsed) {
    for (bool round_zero : {false, true}) {
        Asm a = make();
        func_begin(a, "cpu.state", round_zero, {});
        func_end(a, "");
        const std::vector<uint8_t> code = code_of(blob_of(a));
        const uint8_t c[] = {0x80, 0x1F, 0, 0, 0xC0, 0xFF, 0, 0};
        EXPECT_EQ(std::search(code.begin(), code.end(), c, c + 8) != code.end(), round_zero);
    }
}

TEST(Blob, WriteBlob) {
    const std::string path = core::fmt("%s/native_blob_test_%d.bin", ZL_BUILD_DIR, int(getpid()));
    Asm a = make();
    const int64_t f = func_begin(a, "cpu.state", false, {});
    func_end(a, "");
    const Blob_Entry e{0x00100000, uint32_t(f)};
    Asm copy = a;
    const std::vector<uint8_t> want = make_blob(copy, std::span(&e, 1), {}, {}, {});
    const Blob_Written w = write_blob(path, a, std::span(&e, 1), {}, {}, {});
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.code_bytes, int64_t(blob_test::parse(want).header[10]));
    const core::File_Bytes got = core::read_whole(path);
    EXPECT_FALSE(got.err.failed());
    EXPECT_EQ(std::vector<uint8_t>(got.bytes.begin(), got.bytes.end()), want);
    std::remove(path.c_str());
    Asm b = make();
    EXPECT_FALSE(write_blob(std::string(ZL_BUILD_DIR) + "/no/such/dir/native.bin", b, {}, {}, {}, {}).ok);
}

TEST(Blob, Pool) {
    // The same words share storage even at another address; a range inside
    // an earlier chunk with equal overlapping words extends that chunk; a
    // range that disagrees starts a chunk of its own.
    const std::vector<Blob_Program> programs = {
        {0, 0, 0, {{0x100, {7, 8, 9}}, {0x000, {1, 2}}}},
        {1, 0, 0, {{0x800, {7, 8, 9}}, {0x004, {2, 3, 4}}, {0x008, {5}}}},
        {1, 0, 0, {{0x000, {1, 2, 3, 4, 5, 6}}}},
    };
    const Blob_Pool pool = blob_pool(programs);
    // Sorted: 0x000 x6, 0x000 x2, 0x004, 0x008, 0x100, 0x800.
    EXPECT_EQ(pool.words, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 5, 7, 8, 9}));
    EXPECT_EQ(pool.index, (std::vector<uint32_t>{7, 0, 7, 1, 6, 0}));
}

// The catalogue as the runner's binder relies on it: every procedure in
// order with its arguments and result.
TEST(Imports, Catalogue) {
    const Import_Proc want[] = {
        {"ps2.rd8", 1, true}, {"ps2.rd8s", 1, true}, {"ps2.rd16", 1, true}, {"ps2.rd16s", 1, true},
        {"ps2.rd32", 1, true}, {"ps2.wr8", 2, false}, {"ps2.wr16", 2, false}, {"ps2.wr32", 2, false},
        {"cpu.call", 1, false}, {"cpu.wasm_pend", 2, false}, {"ps2.learned_entry", 1, true},
        {"cpu.jump_unknown", 2, false}, {"cpu.bad_insn", 2, false}, {"cpu.brk", 2, false}, {"cpu.trap", 1, false},
        {"cpu.div", 3, false}, {"cpu.divu", 3, false}, {"cpu.plzcw", 3, false}, {"cpu.pmultw", 3, false},
        {"cpu.pmultuw", 3, false}, {"cpu.pmaddw", 3, false}, {"cpu.pmadduw", 3, false}, {"cpu.pmsubw", 3, false},
        {"cpu.pmulth", 3, false}, {"cpu.pmaddh", 3, false}, {"cpu.pmsubh", 3, false}, {"cpu.phmsbh", 3, false},
        {"cpu.pdivbw", 2, false}, {"cpu.pmfhl", 2, false}, {"kernel.ei", 0, false}, {"kernel.syscall", 1, false},
        {"kernel.trace_call", 1, false}, {"kernel.run_events", 0, false}, {"kernel.events_in_place", 1, true},
        {"kernel.sys_in_place", 1, true}, {"ps2.mod_call_original", 0, false}, {"ps2.learned_jr", 1, false},
        {"ps2.learned_jr_to", 2, false}, {"ps2.learned_left", 0, false}, {"ps2.learned_goto", 2, false},
        {"ps2.spin_probe", 1, false}, {"ps2.exec_op", 3, false}, {"ps2.ld", 2, false}, {"ps2.sd", 2, false},
        {"ps2.lq", 2, false}, {"ps2.sq", 2, false}, {"ps2.lqc2", 2, false}, {"ps2.sqc2", 2, false},
        {"ps2.lwl", 2, false}, {"ps2.lwr", 2, false}, {"ps2.ldl", 2, false}, {"ps2.ldr", 2, false},
        {"ps2.swl", 2, false}, {"ps2.swr", 2, false}, {"ps2.sdl", 2, false}, {"ps2.sdr", 2, false},
        {"vu.macro", 1, false}, {"vu.call_micro", 1, false}, {"vu.ctrl_read", 1, true}, {"vu.ctrl_write", 2, false},
        {"vu.upper", 1, false}, {"vu.lower", 2, false}, {"vu.pair", 3, false}, {"vu.wait", 1, false},
        {"vu.branch_vi", 2, false}, {"vu1.upper", 1, false}, {"vu1.lower", 2, false}, {"vu1.pair", 3, false},
        {"vu1.wait", 1, false}, {"vu1.xgkick", 1, false}, {"vu1.kick_store", 1, true}, {"vu1.branch_vi", 2, false},
        {"ps2.bc_cond", 1, true}, {"cpu.fpu_slow", 3, true}, {"vu.efu", 2, true}, {"cpu.call_settle", 0, false},
    };
    static_assert(std::size(want) == IMPORT_PROC_COUNT);
    for (int i = 0; i < IMPORT_PROC_COUNT; i++) {
        EXPECT_EQ(IMPORT_PROCS[i].name, want[i].name) << i;
        EXPECT_EQ(IMPORT_PROCS[i].args, want[i].args) << want[i].name;
        EXPECT_EQ(IMPORT_PROCS[i].result, want[i].result) << want[i].name;
        EXPECT_EQ(import_proc(want[i].name), &IMPORT_PROCS[i]);
    }
    EXPECT_EQ(import_proc("ps2.rd64"), nullptr);

    // Every data cell, exactly: the runner binds by these names.
    const std::set<std::string_view> cells(IMPORT_CELLS, IMPORT_CELLS + IMPORT_CELL_COUNT);
    const std::set<std::string_view> want_cells = {
        "cpu.state", "cpu.state+120", "cpu.native_exit", "cpu.spin_dirty", "ps2.funnel", "ps2.spin_tick",
        "mem.ram", "mem.code_pages", "mem.spr", "mem.watch_on", "vu.k", "vu.vf", "vu1.vf", "vu.vf+544",
        "vu1.vf+544", "vu.status", "vu.mac", "vu.clip", "vu.i", "vu.q", "vu.r", "vu.tpc", "vu.fbrst", "vu.cmsar1",
        "vu.status_stale", "cpu.next_event", "cpu.mod_on", "cpu.wasm_depth", "cpu.fn_table", "cpu.text_lo",
        "cpu.wasm_npending", "cpu.wasm_fast_calls", "cpu.flat_returns", "cpu.wasm_fast_jumps",
        "cpu.wasm_fall_events", "cpu.wasm_fall_mod", "cpu.wasm_fall_depth", "cpu.wasm_fall_nil", "cpu.interp_top"};
    EXPECT_EQ(cells.size(), size_t(IMPORT_CELL_COUNT)) << "no cell listed twice";
    EXPECT_EQ(cells, want_cells);

    EXPECT_EQ(vu_import(0, Imp::Vf), "vu.vf");
    EXPECT_EQ(vu_import(1, Imp::Kick_Store), "vu1.kick_store");
    EXPECT_EQ(vu_import(0, Imp::Xgkick), "");
    EXPECT_EQ(vu_import(1, Imp::Call_Micro), "");
    EXPECT_EQ(vu_import(0, Imp::Cmsar), "vu.cmsar");
    EXPECT_EQ(vu_import(1, Imp::Branch_Vi), "vu1.branch_vi");
    EXPECT_EQ(mod_hooks_name(0x00ABCDEF12345678ull), "mod_hooks:00abcdef12345678");
}
