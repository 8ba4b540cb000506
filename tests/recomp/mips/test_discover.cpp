// Discovery's pieces on small hand-assembled images: the walk and the filling
// of one function, the raw-word scanners, the entry and label passes, the
// module split with merges and data dropping, and the code-range options.
#include <gtest/gtest.h>
#include <unistd.h>

#include "discover_fixture.h"
#include "recomp/mips/discover_internal.h"

namespace {

using namespace recomp::mips;
using namespace disco_fixture;

constexpr uint32_t B = 0x100000;
constexpr uint32_t at(int i) { return B + 4 * uint32_t(i); }

std::vector<uint32_t> keys(const U32_Set& s) { return sorted_keys(s); }

struct Fn {
    Func* f;
    explicit Fn(Func* p) : f(p) {}
    ~Fn() { func_free(f); }
    Func* operator->() { return f; }
};

Fn discovered(const Image& img, uint32_t entry, uint32_t start, uint32_t end, std::vector<uint32_t> known = {}) {
    Fn fn(func_make(entry, start, end));
    discover(R5900_ISA, img, *fn.f, known);
    return fn;
}

// ---------------------------------------------------------------------------
// The walk and one function.

TEST(Walk, BranchReturnAndJumpOut) {
    // The worked example: a BEQ to a later block, a return, and a J out.
    Image img = image_of(B, {addiu(V0, 0, 1), NOP, beq(A0, 0, at(2), at(8)), NOP, addiu(V0, V0, 1), NOP, JR_RA, NOP,
                             addiu(V0, 0, 2), NOP, j(0x200000), NOP, INVALID, INVALID, INVALID, INVALID});
    Fn f = discovered(img, B, B, at(16));
    EXPECT_EQ(sorted_keys(f->insns), (std::vector<uint32_t>{at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7),
                                                            at(8), at(9), at(10), at(11)}));
    EXPECT_EQ(keys(f->labels), (std::vector<uint32_t>{at(0), at(8)}));
    EXPECT_EQ(keys(f->delay_slots), (std::vector<uint32_t>{at(3), at(7), at(11)}));
    EXPECT_EQ(keys(f->exits), (std::vector<uint32_t>{0x200000}));
    EXPECT_FALSE(f->indirect);
}

TEST(Walk, PathEnds) {
    // Falling off the interval's last word is an exit at end; a conditional
    // branch in the last word whose fall-through lands past end is not.
    Image run_off = image_of(B, {NOP, NOP, NOP, NOP});
    EXPECT_EQ(keys(discovered(run_off, B, B, at(2))->exits), (std::vector<uint32_t>{at(2)}));
    Image last_branch = image_of(B, {NOP, beq(A0, 0, at(1), at(0)), NOP});
    EXPECT_TRUE(discovered(last_branch, B, B, at(2))->exits.empty());

    // A delay slot outside the interval is listed but not decoded.
    Image slot_out = image_of(B, {NOP, JR_RA, NOP});
    Fn f = discovered(slot_out, B, B, at(2));
    EXPECT_TRUE(f->delay_slots.has(at(2)));
    EXPECT_FALSE(f->insns.has(at(2)));

    // ERET ends a path; SYSCALL does not.
    Image eret = image_of(B, {SYSCALL, ERET, NOP, JR_RA, NOP});
    EXPECT_EQ(discovered(eret, B, B, at(5))->insns.size(), 2u);

    // JR ra leaves indirect unset; a JR through another register sets it.
    EXPECT_FALSE(discovered(image_of(B, {JR_RA, NOP}), B, B, at(2))->indirect);
    EXPECT_TRUE(discovered(image_of(B, {jr(V0), NOP}), B, B, at(2))->indirect);

    // An interval without a readable word gives an empty function.
    Fn none = discovered(run_off, 0x200000, 0x200000, 0x200010);
    EXPECT_TRUE(none->insns.empty());
}

TEST(Walk, BranchToItsOwnDelaySlot) {
    Image img = image_of(B, {beq(A0, 0, at(0), at(1)), addiu(V0, V0, 1), JR_RA, NOP});
    Fn f = discovered(img, B, B, at(4));
    EXPECT_EQ(keys(f->labels), (std::vector<uint32_t>{at(0), at(1), at(2)}));
}

TEST(Discover, EntryInsideItsIntervalKeepsOnlyWhatItReaches) {
    // Entry at word 4; known labels at word 1 (unreachable) and word 6.
    std::vector<uint32_t> code = {NOP, addiu(V0, 0, 1), JR_RA, NOP, beq(A0, 0, at(4), at(6)), NOP, JR_RA, NOP};
    Image img = image_of(B, code);
    Fn f = discovered(img, at(4), B, at(8), {at(1), at(6)});
    EXPECT_EQ(keys(f->labels), (std::vector<uint32_t>{at(4), at(6)}));
    EXPECT_FALSE(f->insns.has(at(1)));

    // When the entry's own walk jumps through a register, every known label
    // of the interval stays a root.
    code[6] = jr(V1);
    Image indirect = image_of(B, code);
    Fn g = discovered(indirect, at(4), B, at(8), {at(1), at(6)});
    EXPECT_TRUE(g->labels.has(at(1)));
    EXPECT_TRUE(g->insns.has(at(1)));
}

TEST(Discover, RegisterJumpWithoutLabelsSweepsTheInterval) {
    Image img = image_of(B, {jr(V0), NOP, addiu(V0, 0, 1), JR_RA, NOP, addiu(V0, 0, 2)});
    Fn f = discovered(img, B, B, at(6));
    EXPECT_TRUE(f->indirect);
    EXPECT_EQ(f->insns.size(), 6u);
    // Every instruction but the delay slots may be a jump target.
    EXPECT_EQ(keys(f->labels), (std::vector<uint32_t>{at(0), at(2), at(3), at(5)}));
}

// ---------------------------------------------------------------------------
// Scanners.

TEST(Scanners, CallTargets) {
    // 0: JAL to its own word + 8; 2: JAL to four zero words; 4: JAL to three
    // zeros and code; 6: JAL to a delay slot; 8: JAL to a delay slot that
    // allocates stack.
    std::vector<uint32_t> w(32, NOP);
    w[0] = jal(at(2));
    w[2] = jal(at(20));
    w[4] = jal(at(24));
    w[27] = addiu(V0, 0, 1);
    w[6] = jal(at(13));
    w[12] = JR_RA;
    w[13] = addiu(V0, 0, 2);
    w[8] = jal(at(15));
    w[14] = JR_RA;
    w[15] = alloc(16);
    Image img = image_of(B, w);
    EXPECT_EQ(keys(call_targets(R5900_ISA, img, B, at(32))), (std::vector<uint32_t>{at(15), at(24)}));
}

TEST(Scanners, AddressConstants) {
    struct Case {
        const char* name;
        std::vector<uint32_t> code;
        std::vector<uint32_t> found;
    };
    const Case cases[] = {
        {"LUI then ADDIU", {lui(V0, 0x10), addiu(A0, V0, 0x10)}, {0x100010}},
        {"negative ADDIU subtracts", {lui(V0, 0x11), addiu(A0, V0, -0x10)}, {0x10fff0}},
        {"ORI adds zero-extended", {lui(V0, 0x10), ori(A0, V0, 0x8000)}, {0x108000}},
        {"DADDIU", {lui(V0, 0x10), daddiu(V0, V0, 0x20)}, {0x100020}},
        {"cleared after a jump's delay slot", {lui(V0, 0x10), j(0x100100), NOP, addiu(A0, V0, 0x10)}, {}},
        {"kept across a conditional branch", {lui(V0, 0x10), beq(A0, 0, B + 4, B + 12), NOP, addiu(A0, V0, 0x10)}, {0x100010}},
        {"unaligned or outside is not kept", {lui(V0, 0x10), addiu(A0, V0, 2), lui(V1, 0x30), addiu(A0, V1, 0)}, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> words = c.code;
        words.resize(64, NOP);
        Image img = image_of(B, words);
        U32_Set out;
        address_constants(R5900_ISA, img, B, B + uint32_t(4 * c.code.size()), B, B + 0x10000, out);
        EXPECT_EQ(keys(out), c.found) << c.name;
    }
}

TEST(Scanners, EntryLike) {
    EXPECT_TRUE(entry_like(image_of(B, {alloc(32)}), B));
    EXPECT_TRUE(entry_like(image_of(B, {lui(V0, 0x12), lw(V0, 8, V0), alloc(32)}), B));
    EXPECT_FALSE(entry_like(image_of(B, {NOP, lw(V0, 8, V0), alloc(32)}), B));       // load base not from a LUI
    EXPECT_FALSE(entry_like(image_of(B, {lui(V0, 1), lw(V1, 8, V1), alloc(32)}), B));  // nor here
    EXPECT_FALSE(entry_like(image_of(B, {addiu(SP, SP, 32)}), B));
    EXPECT_FALSE(entry_like(image_of(B, {lui(V0, 1), lui(V1, 2), lui(A0, 3), lui(T0, 4), alloc(16)}), B));
}

TEST(Scanners, FindDef) {
    // V0 is set at word 0; a JAL (which writes ra) lies between.
    Image img = image_of(B, {lw(V0, 0, A0), jal(0x100100), NOP, addu(V1, V0, A0)});
    Def stop = find_def(img, B, at(3), V0, 8, true);
    EXPECT_FALSE(stop.found);
    Def past = find_def(img, B, at(3), V0, 8, false);
    ASSERT_TRUE(past.found);
    EXPECT_EQ(past.at, B);
    EXPECT_FALSE(find_def(img, B, at(3), V0, 2, false).found);  // beyond the limit
    EXPECT_FALSE(find_def(img, at(1), at(3), V0, 8, false).found);  // below lo
    EXPECT_TRUE(find_def(img, B, at(3), RA, 8, true).found);       // the JAL itself writes ra
    // A coprocessor branch is a transfer too.
    Image cop = image_of(B, {lw(V0, 0, A0), bc1f(at(1), at(4)), NOP, addu(V1, V0, A0)});
    EXPECT_FALSE(find_def(cop, B, at(3), V0, 8, true).found);
    EXPECT_TRUE(find_def(cop, B, at(3), V0, 8, false).found);
}

TEST(Scanners, PointersInData) {
    // lo = 0x1000, hi = 0x2000: hi itself is no pointer, lo is.
    std::vector<uint8_t> bytes;
    for (uint32_t v : {0x1000u, 0x1ffcu, 0x2000u, 0x1004u, 0x1008u, 0x100cu, 0x1002u}) {
        for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(v >> (8 * k)));
    }
    U32_Set ptrs;
    std::vector<Pointer_Pair> pairs;
    scan(bytes, 0x1000, 0x2000, ptrs, pairs);
    EXPECT_EQ(keys(ptrs), (std::vector<uint32_t>{0x1000, 0x1004, 0x1008, 0x100c, 0x1ffc}));
    ASSERT_EQ(pairs.size(), 3u);  // three in a row give two overlapping pairs
    EXPECT_EQ(pairs[0].a, 0x1000u);
    EXPECT_EQ(pairs[0].b, 0x1ffcu);
    EXPECT_EQ(pairs[2].a, 0x1008u);
    EXPECT_EQ(pairs[2].b, 0x100cu);
}

TEST(Scanners, MixedWordsInWritableCode) {
    // Two pointers, a break, then three: only the run of three is a table;
    // all five are mixed words.
    Image img = image_of(B, {at(8), at(9), NOP, at(10), at(11), at(12), NOP, NOP, JR_RA, NOP, NOP, NOP, NOP}, {}, 7);
    U32_Set words;
    std::vector<Mixed_Table> tables;
    mixed_words(img, B, at(13), words, tables);
    EXPECT_EQ(words.size(), 5u);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].start, at(3));
    EXPECT_EQ(tables[0].words, (std::vector<uint32_t>{at(10), at(11), at(12)}));

    // A code section that is not writable has no mixed words.
    Image ro = image_of(B, {at(8), at(9), at(10), NOP}, {}, 6);
    U32_Set none;
    mixed_words(ro, B, at(16), none, tables);
    EXPECT_TRUE(none.empty());

    // Nor has a writable code section outside the entry's 16 MiB window.
    Image far = image_of(B, {at(8), at(9), at(10), NOP}, {}, 7);
    far.entry = 0x01000000;
    mixed_words(far, B, at(16), none, tables);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(tables.size(), 1u);
}

// ---------------------------------------------------------------------------
// Entry passes.

Module module_of(uint32_t lo, uint32_t hi) {
    Module m;
    m.lo = lo;
    m.hi = hi;
    return m;
}

TEST(EntryPasses, PointerEntries) {
    std::vector<uint32_t> w(40, NOP);
    w[0] = JR_RA;
    w[1] = alloc(16);  // a delay slot, but a stack allocation: an entry
    w[4] = JR_RA;
    w[5] = lui(V0, 1);  // a delay slot beginning with LUI: not an entry
    w[6] = alloc(16);
    w[10] = lui(V0, 1);  // preamble of three, allocation at c + 12: an entry
    w[11] = addiu(V0, V0, 4);
    w[12] = lw(V1, 0, V0);
    w[13] = alloc(16);
    w[20] = lui(V0, 1);  // preamble of four, allocation at c + 16: not
    w[21] = addiu(V0, V0, 4);
    w[22] = lw(V1, 0, V0);
    w[23] = lw(A0, 0, V0);
    w[24] = alloc(16);
    w[30] = JR_RA;  // keeps the preamble runs from being return boundaries
    Image img = image_of(B, w);
    Module m = module_of(B, at(40));
    U32_Set candidates;
    for (int i : {1, 5, 10, 20}) candidates.add(at(i));
    module_entries(R5900_ISA, img, m, {}, candidates);
    EXPECT_TRUE(m.entries.has(at(1)));
    EXPECT_FALSE(m.entries.has(at(5)));
    EXPECT_TRUE(m.entries.has(at(10)));
    EXPECT_FALSE(m.entries.has(at(20)));
}

TEST(EntryPasses, ReturnBoundaries) {
    // JR ra, delay slot, three zero words, code: the code is a boundary. The
    // second return's code is a call target, so it is an entry but no
    // boundary entry. The last return is followed only by zeros.
    Image img = image_of(B, {JR_RA, NOP, NOP, NOP, NOP, addiu(V0, 0, 1), JR_RA, NOP, addiu(V0, 0, 2), JR_RA, NOP, NOP});
    Module m = module_of(B, at(12));
    U32_Set entries;
    entries.add(at(8));
    module_entries(R5900_ISA, img, m, entries, {});
    EXPECT_EQ(keys(m.entries), (std::vector<uint32_t>{at(5), at(8)}));
    EXPECT_EQ(keys(m.boundary), (std::vector<uint32_t>{at(5)}));
}

TEST(EntryPasses, ThunkBody) {
    // Interval [0, 12) words; a J out at word 4 ends the code before the
    // zeros; the fragment at word 6 jumps out (to word 20).
    auto try_fragment = [](std::vector<uint32_t> frag, uint32_t slot = NOP) {
        std::vector<uint32_t> w(24, NOP);
        w[0] = addiu(V0, 0, 1);
        w[3] = addiu(A0, A0, 1);
        w[4] = j(at(20));
        w[5] = slot;
        w[20] = JR_RA;
        for (size_t i = 0; i < frag.size(); ++i) w[6 + i] = frag[i];
        Image img = image_of(B, w);
        Module m = module_of(B, at(24));
        return thunk_body(R5900_ISA, img, m, at(6), B, at(12));
    };
    EXPECT_TRUE(try_fragment({addiu(A0, A0, 8), j(at(20)), NOP}));
    EXPECT_FALSE(try_fragment({jal(at(20)), NOP, j(at(20)), NOP}));    // calls out
    EXPECT_FALSE(try_fragment({alloc(16), j(at(20)), NOP}));          // adjusts the stack
    EXPECT_FALSE(try_fragment({addiu(A0, A0, 8), j(at(1)), NOP}));     // back into the function
    EXPECT_FALSE(try_fragment({addiu(A0, A0, 8), NOP, NOP, NOP, NOP, NOP}));  // runs into the next entry
    EXPECT_FALSE(try_fragment({addiu(A0, A0, 8), j(at(20)), j(at(22)), NOP}));  // a jump in its own delay slot
    EXPECT_FALSE(try_fragment({addiu(A0, A0, 8), j(at(20)), NOP}, jr(A1)));  // a jump in the slot of the J before
}

TEST(EntryPasses, VtableEntries) {
    // The function at word 0 jumps through a register; two fragments inside
    // its interval, behind its JR and behind a J out, and a third one in the
    // interval of the entry at word 16. The table of their addresses lies at
    // word 24 of the writable code.
    auto entries_with = [](uint32_t first, uint32_t second) {
        std::vector<uint32_t> w(32, NOP);
        w[0] = first;
        w[1] = second;
        w[2] = lw(V0, 0, V1);
        w[3] = jr(V0);
        w[5] = addiu(A0, A0, 8);
        w[6] = j(at(20));
        w[8] = addiu(A0, A0, 16);
        w[9] = j(at(20));
        w[16] = addiu(V0, 0, 1);
        w[17] = jr(V1);
        w[19] = addiu(A0, A0, 4);
        w[20] = jr(A1);
        w[24] = at(5);
        w[25] = at(8);
        w[26] = at(19);
        Image img = image_of(B, w, {}, 7);
        Module m = module_of(B, at(32));
        m.entries.add(B);
        m.entries.add(at(16));
        std::vector<Mixed_Table> tables = {{at(24), {at(5), at(8), at(19)}}};
        vtable_entries(R5900_ISA, img, m, tables);
        return keys(m.entries);
    };
    // The function loads the address of the two words of its own interval:
    // they are its jump table, not function pointers. The word of the other
    // interval is a group of its own and is used.
    EXPECT_EQ(entries_with(lui(V1, 0x10), addiu(V1, V1, 0x60)), (std::vector<uint32_t>{B, at(16), at(19)}));
    // Without that load all three are entries.
    EXPECT_EQ(entries_with(lw(V1, 0, A0), NOP), (std::vector<uint32_t>{B, at(5), at(8), at(16), at(19)}));
}

// ---------------------------------------------------------------------------
// Label passes.

TEST(LabelPasses, TableLabels) {
    std::vector<uint32_t> w(64, NOP);
    w[0] = JR_RA;  // p = word 2: the word two before is a return
    w[2] = addiu(V0, 0, 1);
    w[10] = addu(V0, V0, V1);  // p = word 12: two before is an ADDU
    w[11] = addiu(V1, 0, 1);
    w[12] = addiu(V0, 0, 2);
    w[20] = addiu(V0, 0, 3);  // p = word 26 behind five zeros
    w[26] = addiu(V0, 0, 4);
    w[30] = addiu(V0, 0, 5);  // p = word 36 behind four zeros and two ordinary words
    w[31] = addiu(V0, 0, 6);
    w[36] = addiu(V0, 0, 7);
    w[46] = JR_RA;  // p = word 50 behind two zeros and the return's delay slot
    w[47] = addiu(V0, 0, 8);
    w[50] = addiu(V0, 0, 9);
    w[56] = b(at(56), at(52));  // p = word 58: two before is a branch backwards
    w[58] = addiu(V0, 0, 10);
    Image img = image_of(B, w);
    Module m = module_of(B, at(64));
    m.entries.add(at(40));
    U32_Set ptrs;
    for (int i : {2, 12, 26, 36, 50, 58}) ptrs.add(at(i));
    // Pairs: both sides of the entry at word 40 (not labels), and a pair
    // whose second word is that entry (both labels).
    std::vector<Pointer_Pair> pairs = {{at(38), at(42)}, {at(44), at(40)}};
    table_labels(R5900_ISA, img, m, ptrs, pairs);
    EXPECT_EQ(keys(m.table_labels), (std::vector<uint32_t>{at(2), at(26), at(40), at(44), at(50), at(58)}));
}

// A switch: LUI/ADDIU of the table, the scaled index added, LW, JR.
std::vector<uint32_t> switch_code(uint32_t table) {
    std::vector<uint32_t> w(48, NOP);
    w[0] = lui(V1, int32_t(table >> 16));
    w[1] = sll(A0, A0, 2);
    w[2] = addiu(V1, V1, int32_t(table & 0xFFFF));
    w[3] = addu(V1, V1, A0);
    w[4] = lw(V0, 0, V1);
    w[5] = jr(V0);
    w[7] = JR_RA;
    w[9] = JR_RA;
    w[11] = JR_RA;
    // The table at word 32: three targets inside, then one outside.
    w[32] = at(7);
    w[33] = at(9);
    w[34] = at(11);
    w[35] = at(40);
    w[40] = alloc(16);
    return w;
}

TEST(LabelPasses, JumpTablesInWritableCode) {
    Image img = image_of(B, switch_code(at(32)), {}, 7);
    Module m = module_of(B, at(48));
    m.entries.add(B);
    m.entries.add(at(40));
    jump_tables(img, m);
    EXPECT_EQ(keys(m.table_labels), (std::vector<uint32_t>{at(7), at(9), at(11)}));

    // The same table in a section that is not writable code is not read.
    Image ro = image_of(B, switch_code(at(32)), {}, 6);
    Module n = module_of(B, at(48));
    n.entries.add(B);
    jump_tables(ro, n);
    EXPECT_TRUE(n.table_labels.empty());

    // A table is read for 1024 words at most, however many more point inside.
    std::vector<uint32_t> big = switch_code(at(1100));
    big.resize(2200, NOP);
    for (int i = 0; i < 1025; ++i) big[size_t(1100 + i)] = at(i);
    Image bimg = image_of(B, big, {}, 7);
    Module bm = module_of(B, at(2200));
    bm.entries.add(B);
    jump_tables(bimg, bm);
    EXPECT_EQ(bm.table_labels.size(), 1024u);
    EXPECT_TRUE(bm.table_labels.has(at(1023)));
    EXPECT_FALSE(bm.table_labels.has(at(1024)));

    // An LW more than 8 words before the JR is not part of a switch.
    std::vector<uint32_t> far = switch_code(at(32));
    far.insert(far.begin() + 5, 8, NOP);
    far.resize(48);
    Image fimg = image_of(B, far, {}, 7);
    Module fm = module_of(B, at(48));
    fm.entries.add(B);
    jump_tables(fimg, fm);
    EXPECT_TRUE(fm.table_labels.empty());

    // Other forms of the addition, and a transfer inside the pattern.
    struct Case {
        const char* name;
        std::vector<std::pair<int, uint32_t>> words;  // word index, new word
        bool found;
    };
    const Case cases[] = {
        {"the table's address in the ADDU's rt", {{3, addu(V1, A0, V1)}}, true},
        {"DADDU", {{3, daddu(V1, V1, A0)}}, true},
        {"a branch between the ADDU and the LW", {{4, beq(A1, 0, at(4), at(6))}, {5, lw(V0, 0, V1)}, {6, jr(V0)}}, false},
        {"a branch between the LW and the JR", {{5, beq(A1, 0, at(5), at(7))}, {7, jr(V0)}}, false},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> w = switch_code(at(32));
        for (auto [i, word] : c.words) w[size_t(i)] = word;
        Image cimg = image_of(B, w, {}, 7);
        Module cm = module_of(B, at(48));
        cm.entries.add(B);
        cm.entries.add(at(40));
        jump_tables(cimg, cm);
        std::vector<uint32_t> want;
        if (c.found) want = {at(7), at(9), at(11)};
        EXPECT_EQ(keys(cm.table_labels), want) << c.name;
    }
}

TEST(LabelPasses, ReachedCode) {
    // The entry calls word 6 and returns; word 6 returns; word 10 is reached
    // by nothing. A boundary entry at word 12 is no root.
    Image img = image_of(B, {jal(at(6)), NOP, JR_RA, NOP, NOP, NOP, addiu(V0, 0, 1), JR_RA, NOP, NOP,
                             addiu(V0, 0, 2), NOP, addiu(V0, 0, 3), NOP});
    Module m = module_of(B, at(14));
    m.entries.add(B);
    m.entries.add(at(12));
    m.boundary.add(at(12));
    EXPECT_EQ(keys(reached_code(R5900_ISA, img, m)),
              (std::vector<uint32_t>{at(0), at(1), at(2), at(3), at(6), at(7), at(8)}));
}

// n ADDIUs, then the given words.
std::vector<uint32_t> run_of(int n, std::vector<uint32_t> tail) {
    std::vector<uint32_t> w(size_t(n), addiu(V0, V0, 1));
    w.insert(w.end(), tail.begin(), tail.end());
    return w;
}

TEST(LabelPasses, DropDataLabels) {
    struct Case {
        const char* name;
        std::vector<uint32_t> code;
        bool kept;
    };
    const Case cases[] = {
        {"ADDIU and a return", {addiu(V0, 0, 1), JR_RA, NOP}, true},
        {"a call", {jal(0x100000), NOP}, false},
        {"a system call", {SYSCALL}, false},
        {"an unknown word", {INVALID}, false},
        {"a malformed SPECIAL word", {sll(V0, V0, 2) | 1u << 21, JR_RA, NOP}, false},
        {"a branch 252 bytes ahead", {beq(A0, 0, 0x100000, 0x100000 + 252), NOP, JR_RA, NOP}, true},
        {"a branch 256 bytes ahead", {beq(A0, 0, 0x100000, 0x100000 + 256), NOP, JR_RA, NOP}, false},
        {"a jump out of the range", {j(0x300000), NOP}, false},
        {"a coprocessor branch", {bc1f(0x100000, 0x100008), NOP, JR_RA, NOP}, false},
        {"a branch backwards", {addiu(V0, 0, 1), beq(A0, 0, 0x100004, 0x100000 - 4), NOP, JR_RA, NOP}, false},
        {"a branch to the label itself", {addiu(V0, 0, 1), beq(A0, 0, 0x100004, 0x100000), NOP, JR_RA, NOP}, true},
        {"a system call in a delay slot", {JR_RA, SYSCALL}, false},
        {"63 instructions and a return", run_of(63, {JR_RA, NOP}), true},
        {"64 instructions and a return", run_of(64, {JR_RA, NOP}), false},
        // The branch counts as an examined instruction and so does its slot.
        {"61 instructions, a branch, its slot and a return",
         run_of(61, {beq(A0, 0, at(61), at(63)), NOP, JR_RA, NOP}), true},
        {"62 instructions, a branch and its slot", run_of(62, {beq(A0, 0, at(62), at(63)), NOP, JR_RA, NOP}), false},
        {"63 instructions and a branch", run_of(63, {beq(A0, 0, at(63), at(63)), NOP, JR_RA, NOP}), false},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> w = c.code;
        w.resize(80, NOP);
        Image img = image_of(B, w, {}, 7);
        Module m = module_of(B, at(80));
        U32_Set labels;
        labels.add(B);
        drop_data_labels(img, m, {}, labels);
        EXPECT_EQ(labels.has(B), c.kept) << c.name;
    }
    // A branch whose target wraps past the top of the address space lands
    // below the label, however near it lies.
    constexpr uint32_t TOP = 0xFFFFFFF0;
    Image wrap = image_of(TOP, {beq(A0, 0, TOP, TOP + 20), NOP, JR_RA, NOP}, {}, 7);
    U32_Set top;
    top.add(TOP);
    drop_data_labels(wrap, module_of(TOP, 0xFFFFFFFC), {}, top);
    EXPECT_FALSE(top.has(TOP));

    // Outside writable code nothing is dropped.
    Image ro = image_of(B, {INVALID, NOP}, {}, 6);
    U32_Set labels;
    labels.add(B);
    drop_data_labels(ro, module_of(B, at(2)), {}, labels);
    EXPECT_TRUE(labels.has(B));
}

// ---------------------------------------------------------------------------
// Module building.

TEST(Building, MergeIntoTheFunctionBefore) {
    // F at word 0 branches to word 6, 8 bytes past G's entry at word 4.
    std::vector<uint32_t> w = {beq(A0, 0, at(0), at(6)), NOP, JR_RA, NOP, addiu(V0, 0, 1), NOP,
                               addiu(V0, 0, 2), JR_RA, NOP, NOP, NOP, NOP};
    Image img = image_of(B, w);
    Module m = module_of(B, at(12));
    m.entries.add(B);
    m.entries.add(at(4));
    Built b = build_module(R5900_ISA, img, m, {}, {});
    ASSERT_EQ(b.main.size(), 1u);
    EXPECT_EQ(b.main[0]->end, at(12));
    EXPECT_TRUE(b.merged.has(at(4)));
    ASSERT_EQ(b.extra.size(), 1u);
    EXPECT_EQ(b.extra[0]->entry, at(4));
    EXPECT_EQ(b.extra[0]->start, B);
    std::vector<Func*> funcs = drop_data(m, b);
    EXPECT_EQ(funcs.size(), 2u);
    for (Func* f : funcs) func_free(f);

    // When G's entry is a call target it stays a function of its own, and
    // the branch target inside it becomes an extra function.
    U32_Set calls;
    calls.add(at(4));
    Built c = build_module(R5900_ISA, img, m, {}, calls);
    EXPECT_EQ(c.main.size(), 2u);
    ASSERT_EQ(c.extra.size(), 1u);
    EXPECT_EQ(c.extra[0]->entry, at(6));
    EXPECT_EQ(c.extra[0]->start, at(4));
    for (Func* f : drop_data(m, c)) func_free(f);
}

TEST(Building, JumpIntoAnotherFunctionMakesAnExtraOne) {
    // Entries at 0, 4, 8; the function at 0 jumps to word 10 (inside the
    // function at 8, which does not follow it).
    std::vector<uint32_t> w = {j(at(10)), NOP, NOP, NOP, JR_RA, NOP, NOP, NOP, addiu(V0, 0, 1), NOP, addiu(V0, 0, 2),
                               JR_RA, NOP, NOP};
    Image img = image_of(B, w);
    Module m = module_of(B, at(14));
    for (int i : {0, 4, 8}) m.entries.add(at(i));
    Built b = build_module(R5900_ISA, img, m, {}, {});
    ASSERT_EQ(b.extra.size(), 1u);
    EXPECT_EQ(b.extra[0]->entry, at(10));
    EXPECT_EQ(b.extra[0]->start, at(8));
    EXPECT_EQ(b.extra[0]->end, at(14));
    for (Func* f : drop_data(m, b)) func_free(f);
}

// The entries of a module's functions after data dropping; frees them.
std::vector<uint32_t> kept_entries(const Image& img, const Module& m) {
    Built b = build_module(R5900_ISA, img, m, {}, {});
    std::vector<uint32_t> entries;
    for (Func* f : drop_data(m, b)) {
        entries.push_back(f->entry);
        func_free(f);
    }
    return entries;
}

TEST(Building, DataFunctionsAreDropped) {
    // The function at word 4 holds an SLL with a non-zero rs; only it jumps
    // to word 14, inside the function at 12, so that extra function goes too.
    std::vector<uint32_t> w = {addiu(V0, 0, 1), JR_RA, NOP, NOP, sll(V0, V0, 2) | 1u << 21, j(at(14)), NOP, NOP,
                               JR_RA, NOP, NOP, NOP, addiu(V0, 0, 3), NOP, addiu(V0, 0, 4), JR_RA, NOP, NOP};
    Image img = image_of(B, w);
    Module m = module_of(B, at(18));
    for (int i : {0, 4, 8, 12}) m.entries.add(at(i));
    Built b = build_module(R5900_ISA, img, m, {}, {});
    ASSERT_EQ(b.extra.size(), 1u);
    EXPECT_EQ(b.extra[0]->entry, at(14));
    for (Func* f : drop_data(m, b)) func_free(f);
    EXPECT_EQ(kept_entries(img, m), (std::vector<uint32_t>{B, at(8), at(12)}));

    // A boundary entry's function that branches to hi is data unless it
    // jumps through a register.
    Module t = module_of(B, at(6));
    t.entries.add(B);
    t.entries.add(at(2));
    t.boundary.add(at(2));
    Image tail = image_of(B, {JR_RA, NOP, beq(A0, 0, at(2), at(6)), NOP, addiu(V0, 0, 1), NOP});
    EXPECT_EQ(kept_entries(tail, t), (std::vector<uint32_t>{B}));
    Image jumps = image_of(B, {JR_RA, NOP, beq(A0, 0, at(2), at(6)), NOP, jr(V0), NOP});
    EXPECT_EQ(kept_entries(jumps, t), (std::vector<uint32_t>{B, at(2)}));
    // One that calls through register 0 is data too.
    Image zero = image_of(B, {JR_RA, NOP, jalr(0), NOP, JR_RA, NOP});
    EXPECT_EQ(kept_entries(zero, t), (std::vector<uint32_t>{B}));
}

// ---------------------------------------------------------------------------
// Code ranges.

Gen_Run run_with(std::initializer_list<std::pair<const std::string, std::string>> opts) {
    Gen_Run r;
    r.name = "prepare";
    r.options = opts;
    return r;
}

TEST(CodeRanges, FromOptions) {
    Image img = image_of(B, std::vector<uint32_t>(16, NOP));
    Code_Ranges one = code_ranges(run_with({{"code_lo", "100000"}, {"code_hi", "0x100040"}}), img);
    ASSERT_EQ(one.ranges.size(), 1u);
    EXPECT_EQ(one.ranges[0].hi, at(16));  // exactly the end of mem
    EXPECT_FALSE(one.from_sections);

    EXPECT_EXIT(code_ranges(run_with({{"code_lo", "100000"}}), img), testing::ExitedWithCode(1),
                "prepare: no code_hi option");
    EXPECT_EXIT(code_ranges(run_with({{"code_lo", "100000"}, {"code_hi", "100041"}}), img), testing::ExitedWithCode(1),
                "test.elf: code range 00100000-00100041 outside the image or out of order");
    EXPECT_EXIT(code_ranges(run_with({{"code_lo", "fff00"}, {"code_hi", "100010"}}), img), testing::ExitedWithCode(1),
                "outside the image or out of order");
}

TEST(CodeRanges, FromATable) {
    Image img = image_of(B, std::vector<uint32_t>(16, NOP));
    std::string dir = testing::TempDir();
    auto table = [&](const char* name, const char* text) {
        // The plain and the shuffled run of this program may run at once.
        std::string p = dir + std::to_string(getpid()) + name;
        FILE* f = fopen(p.c_str(), "w");
        fputs(text, f);
        fclose(f);
        return p;
    };
    std::string touching = table("touch.tsv", "lo\thi\n100000\t100010\n100010\t100020\n");
    EXPECT_EQ(code_ranges(run_with({{"code_ranges", touching}}), img).ranges.size(), 2u);
    std::string inside = table("inside.tsv", "lo\thi\n100000\t100010\n100008\t100020\n");
    EXPECT_EXIT(code_ranges(run_with({{"code_ranges", inside}}), img), testing::ExitedWithCode(1),
                "code range 00100008-00100020 outside the image or out of order");
    std::string empty = table("empty.tsv", "lo\thi\n");
    EXPECT_EXIT(code_ranges(run_with({{"code_ranges", empty}}), img), testing::ExitedWithCode(1),
                "test.elf: no code ranges");
    for (const std::string& p : {touching, inside, empty}) std::remove(p.c_str());
}

TEST(CodeRanges, FromSections) {
    std::vector<uint32_t> w(32, NOP);
    // .text with .unpacked: the unpacked range alone.
    Image packed = image_of(B, w, {{".text", B, 0x40, 6}, {".unpacked", at(16), 0x40, 7}});
    Code_Ranges r = code_ranges(run_with({}), packed);
    ASSERT_EQ(r.ranges.size(), 1u);
    EXPECT_EQ(r.ranges[0].lo, at(16));
    EXPECT_TRUE(r.from_sections);
    // Without .text every executable section but .vutext, sorted.
    Image split = image_of(B, w, {{".code2", at(16), 0x40, 6}, {".vutext", at(8), 0x20, 6}, {".code1", B, 0x20, 6}});
    Code_Ranges s = code_ranges(run_with({}), split);
    ASSERT_EQ(s.ranges.size(), 2u);
    EXPECT_EQ(s.ranges[0].lo, B);
    EXPECT_EQ(s.ranges[1].lo, at(16));
    Image overlap = image_of(B, w, {{".a", B, 0x40, 6}, {".b", at(8), 0x40, 6}});
    EXPECT_EXIT(code_ranges(run_with({}), overlap), testing::ExitedWithCode(1),
                "test.elf: executable sections overlap; give code_lo and code_hi");
    Image none = image_of(B, w, {{".data", B, 0x40, 3}});
    EXPECT_EXIT(code_ranges(run_with({}), none), testing::ExitedWithCode(1),
                "test.elf: no .text or executable section; give code_lo and code_hi");
}

TEST(Pipeline, OptionRangesKeepEveryLabel) {
    // A LUI-built address pointing at data in a writable code range: with
    // ranges from options no label is dropped.
    std::vector<uint32_t> w = {lui(V0, 0x10), addiu(V0, V0, 0x10), JR_RA, NOP, INVALID, INVALID, NOP, NOP};
    Image img = image_of(B, w, {}, 7);
    Discovery d = discover_module(run_with({{"code_lo", "100000"}, {"code_hi", "100020"}}), img);
    EXPECT_TRUE(d.labels.has(at(4)));
    EXPECT_EQ(d.lo, B);
    EXPECT_EQ(d.hi, at(8));
    discovery_free(d);
    Discovery s = discover_module(run_with({}), img);
    EXPECT_FALSE(s.labels.has(at(4)));
    discovery_free(s);
}

}  // namespace
