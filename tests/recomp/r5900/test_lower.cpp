// Lowering of discovered functions into items: delay slots, likely
// branches, calls, jumps through registers, labelled delay slots, cycle
// charging and the native memory charge, over small hand-made functions.
#include <gtest/gtest.h>

#include "enc.h"
#include "harness.h"
#include "ps2/mem/mem.h"

using namespace enc;
using recomp::r5900::Item;
using recomp::r5900::Item_Kind;

namespace {

// Each test places hand-encoded words at F, lowers the first placed function and flattens its
// items into one line of text, so a single string comparison checks the whole lowering. Order
// counts as much as content: it shows whether a compare or cycle charge falls before or after the
// delay slot. The placed functions are freed only once the text, which is a separate string, has
// been built.
constexpr uint32_t F = 0x00100000;

// One word per item: kind and the operands that matter for it.
std::string text(const std::vector<Item>& items) {
    std::string s;
    for (const Item& it : items) {
        // The separator goes in before the switch, so a kind without a case would still show up as
        // a doubled space.
        if (!s.empty()) s += ' ';
        switch (it.kind) {
        // In the expected texts "+" marks a block the preceding items run straight into; a block
        // after a goto or return has none.
        case Item_Kind::Block: s += core::fmt("B%x%s", it.b, it.flag ? "+" : ""); break;
        case Item_Kind::Insn:
            s += ps2::r5900::op_name(it.insn.op);
            if (it.pending) s += core::fmt("/%v", it.pending);
            break;
        case Item_Kind::Cycles: s += core::fmt("C%v", it.a); break;
        // A zero address prints as a bare R, as after a tail call.
        case Item_Kind::Return: s += it.a ? core::fmt("R%x", it.a) : std::string("R"); break;
        case Item_Kind::Goto: s += core::fmt("G%x>%x%s", it.a, it.b, it.flag ? "^" : ""); break;
        case Item_Kind::Call: s += core::fmt("Call%x>%x%s", it.a, it.b, it.flag ? "t" : ""); break;
        case Item_Kind::Test: s += "Test"; break;
        case Item_Kind::Link: s += core::fmt("Link%v=%x", it.a, it.b); break;
        case Item_Kind::Skip: s += "Skip"; break;
        case Item_Kind::Target: s += core::fmt("T%v", it.a); break;
        case Item_Kind::Call_Reg: s += core::fmt("CallR%x", it.a); break;
        case Item_Kind::Dispatch: s += core::fmt("D%x", it.a); break;
        case Item_Kind::Leave: s += core::fmt("L%x", it.b); break;
        case Item_Kind::Merge: s += "M"; break;
        }
    }
    return s;
}

struct Case {
    const char* name;
    std::vector<uint32_t> words;
    std::vector<uint32_t> labels;  // extra labels (calls into the middle)
    bool exact, native;
    const char* want;
};

}  // namespace

TEST(Lower, items_of_small_functions) {
    const uint32_t L = F + 16;
    // In the bnel case C2 pays for the ADDIU and the branch on both paths, while C1 and LW sit
    // behind Skip, so only the taken path pays 3. In the labelled delay slot case the slot is
    // emitted twice: once inside the branch's block, and once as B100004 for jumps to the label.
    // The goto to 100008 keeps the untaken path from running it again. In the native case LW/5
    // only notes the five cycles so far; C7 still charges all seven instructions.
    const std::vector<Case> cases = {
        {"one block", {addiu(2, 2, 1), jr(31), NOP}, {}, false, false, "B100000 ADDIU SLL C3 R100004"},
        {"always-taken beq closes the block",
         {branch(4, F, 0, 0, L), addiu(2, 2, 1), addiu(3, 3, 1), NOP, jr(31), NOP}, {}, false, false,
         "B100000 Test ADDIU C2 Skip G100000>100010 M M B100010 SLL C2 R100010"},
        {"bnel with a load in its delay slot",
         {addiu(2, 2, 1), branch(21, F + 4, 4, 5, F + 20), lw(2, 0, 4), jr(31), NOP, addiu(3, 3, 1), jr(31), NOP}, {},
         false, false, "B100000 ADDIU Test C2 Skip C1 LW G100004>100014 M M SLL C2 R10000c B100014 ADDIU SLL C3 R100018"},
        {"jal with its delay slot stays open",
         {jal(0x00200000), addiu(4, 4, 1), jr(31), NOP}, {}, false, false,
         "B100000 Link31=100008 ADDIU C2 Call100008>200000 SLL C2 R100008"},
        {"jal to pc + 8 is only its link", {jal(F + 8), NOP, jr(31), NOP}, {}, false, false,
         "B100000 Link31=100008 SLL C2 SLL C2 R100008"},
        {"jr through a register", {jr(8), addiu(2, 2, 1)}, {}, false, false, "B100000 T8 ADDIU C2 D100000 M"},
        {"j out of the function is a tail call", {j(0x00300000), NOP}, {}, false, false,
         "B100000 SLL C2 Call100008>300000t R"},
        {"a delay slot past the end executes nothing", {addiu(2, 2, 1), branch(5, F + 4, 4, 0, F)}, {}, false, false,
         "B100000 ADDIU Test C2 Skip G100004>100000^ M M Call10000c>100008t R"},
        {"a labelled delay slot starts its own block",
         {branch(5, F, 4, 0, F + 12), addiu(2, 2, 1), addiu(3, 3, 1), jr(31), NOP}, {F + 4}, false, false,
         "B100000 Test ADDIU C2 Skip G100000>10000c M M G100004>100008 B100004 ADDIU C1 B100008+ ADDIU C1 "
         "B10000c+ SLL C2 R10000c"},
        {"native loads keep their cycles pending",
         {addu(2, 2, 2), addu(2, 2, 2), addu(2, 2, 2), addu(2, 2, 2), lw(3, 0, 4), jr(31), NOP}, {}, false, true,
         "B100000 ADDU ADDU ADDU ADDU LW/5 SLL C7 R100014"},
        {"exact beql with a syscall in its delay slot",
         {branch(20, F, 4, 5, F + 16), 0x0000000C, jr(31), NOP, jr(31), NOP}, {}, true, false,
         "B100000 Test Skip L100000 M M C1 B100008+ T31 SLL C2 R M B100010 T31 SLL C2 R M"},
    };
    for (const Case& c : cases) {
        harness::machine_reset();
        harness::Placed p = harness::place(F, c.words, {F}, c.labels);
        // The second argument scales the charge: with 1, three instructions give C3.
        const std::string got = text(recomp::r5900::lower(*p.funcs[0], 1, true, c.exact, c.native));
        // EXPECT rather than ASSERT lets a mismatch still reach the free below and the remaining
        // cases.
        EXPECT_EQ(got, c.want) << c.name;
        harness::free_placed(p);
    }
}

TEST(Lower, a_word_that_does_not_decode_ends_the_block) {
    harness::machine_reset();
    harness::Placed p = harness::place(F, {addiu(2, 2, 1), 0x74000000, addiu(3, 3, 1), jr(31), NOP}, {F}, {F + 8});
    // At 2 cycles per instruction, ADDIU and the undecodable word make C4, and the three
    // instructions from the label at F + 8 make C6.
    EXPECT_EQ(text(recomp::r5900::lower(*p.funcs[0], 2, true, false, false)),
              "B100000 ADDIU C4 INVALID R B100008 ADDIU SLL C6 R10000c");
    harness::free_placed(p);
}
