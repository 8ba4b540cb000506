// wasm32 control-flow structuring: turns the pieces of a finished function
// (straight code, label binds, jumps, conditional branches) into one body of
// blocks and loops. A label reached forward gets a block that ends at it, a
// label reached backward a loop that starts at it; constructs that cross are
// widened, and labels that still cannot be reached by structured branches go
// through a dispatch loop with a br_table on local 11.
#include <algorithm>
#include <map>

#include "recomp/native/native_internal.h"
#include "recomp/native/native_wasm.h"

namespace recomp::native {

namespace {

// Appends a finished function to the module's code section as one structured body. wasm_finalize
// notes how far the branches to each label reach, in piece indexes, and makes a construct of each
// reach; repair then makes the constructs nest, and a further pass keeps them from spanning
// dispatch arms. Both steps can demote a label, which drops its constructs. A last walk over the
// pieces copies code, opens and closes constructs and turns each branch into a depth, after which
// the per-function state is cleared.
struct Label_Info {
    int64_t bind = 0;
    // lo is the first piece that branches forward to the label and hi the last that branches back
    // to it. The starting values mean there is none, and fail the tests that make constructs.
    int64_t lo = INT64_MAX;
    int64_t hi = -1;
    int64_t block = -1;
    int64_t loop = -1;
};

struct Construct {
    int64_t start;
    int64_t end;
    Label label;
    uint8_t kind;  // 0 block, 1 loop
    // Dropped entries stay in the list, because Label_Info refers to constructs by index.
    uint8_t dropped;
};

struct Layout {
    std::map<Label, Label_Info> infos;
    std::vector<Construct> cons;
    std::map<Label, bool> demoted;

    void demote(Label label) {
        demoted[label] = true;
        const Label_Info& info = infos.at(label);
        if (info.block >= 0) cons[size_t(info.block)].dropped = 1;
        if (info.loop >= 0) cons[size_t(info.loop)].dropped = 1;
    }
    bool is_demoted(Label label) const { return demoted.count(label) != 0; }

    std::vector<int64_t> order() const {
        std::vector<int64_t> o(cons.size());
        for (size_t i = 0; i < o.size(); i++) o[i] = int64_t(i);
        std::sort(o.begin(), o.end(), [&](int64_t x, int64_t y) {
            const Construct &a = cons[size_t(x)], &b = cons[size_t(y)];
            // Outermost first: the earlier start, then the later end. Indexes are sorted instead
            // of the constructs, so the references in Label_Info hold.
            if (a.start != b.start) return a.start < b.start;
            if (a.end != b.end) return a.end > b.end;
            return x < y;
        });
        return o;
    }
};

}  // namespace

// Nesting repair: constructs taken outermost first; one that crosses the top
// of the open stack is widened, or for a block crossed by a loop, demoted.
static void repair(Layout& L) {
    std::vector<int64_t> stack;
    for (int64_t ci : L.order()) {
        Construct& c = L.cons[size_t(ci)];
        if (c.dropped) continue;
        while (!stack.empty() && (L.cons[size_t(stack.back())].dropped || L.cons[size_t(stack.back())].end <= c.start))
            stack.pop_back();
        std::vector<int64_t> side;
        while (!stack.empty()) {
            Construct& t = L.cons[size_t(stack.back())];
            if (t.dropped) {
                stack.pop_back();
                continue;
            }
            // Past this test t ends inside c, so the two cross. A block's end and a loop's start
            // are tied to their labels, while the other side may move outward. Blocks [2,6) and
            // [4,9) become [2,6) inside [2,9); a block [2,6) crossed by a loop [4,9) has no free
            // side to move, so its label is demoted.
            if (!(t.end < c.end)) break;
            const int64_t ti = stack.back();
            stack.pop_back();
            if (c.kind == 1 && t.kind == 0) {
                L.demote(t.label);
            } else if (c.kind == 1) {
                t.end = c.end;
                side.push_back(ti);
            } else {
                c.start = t.start;
                side.push_back(ti);
            }
        }
        if (c.kind == 0) {
            // c now starts where the crossed constructs do and encloses them, so it goes beneath
            // them. side was filled from the top of the stack down and is put back in reverse.
            stack.push_back(ci);
            for (size_t k = side.size(); k-- > 0;)
                if (!L.cons[size_t(side[k])].dropped) stack.push_back(side[k]);
        } else {
            for (int64_t s : side)
                if (!L.cons[size_t(s)].dropped) stack.push_back(s);
            stack.push_back(ci);
        }
    }
}

void wasm_finalize(Asm& a) {
    Wasm_State& w = a.wasm;
    CORE_CHECK(w.in_func, "native: wasm32 layout with no function");
    const bool saved_ctx_only = a.ctx_only;
    // a.ctx_only may already be set for the next function, so the finished one's own value is used
    // during the layout and the caller's is restored at the end.
    a.ctx_only = w.func_ctx_only;
    wa_flush(a);
    const std::vector<Piece>& P = w.pieces;
    const int64_t n = int64_t(P.size());

    Layout L;
    for (int64_t p = 0; p < n; p++) {
        if (P[size_t(p)].kind != PIECE_JUMP && P[size_t(p)].kind != PIECE_COND) continue;
        const Label label = P[size_t(p)].label;
        auto b = w.bind_map.find(label);
        CORE_CHECK(b != w.bind_map.end(), "native: wasm32 branch to label %d, not bound in its function", int(label));
        Label_Info& info = L.infos[label];
        info.bind = b->second;
        if (p < info.bind) {
            info.lo = std::min(info.lo, p);
        } else {
            info.hi = std::max(info.hi, p);
        }
    }
    for (int64_t i = 0; i < n; i++) {
        if (P[size_t(i)].kind != PIECE_LABEL) continue;
        auto it = L.infos.find(P[size_t(i)].label);
        if (it == L.infos.end()) continue;
        Label_Info& info = it->second;
        // With branches at pieces 3 and 9 and the label at 5, the block is [3,5) and the loop
        // [5,10), which takes in the branch back.
        if (info.lo < info.bind) {
            info.block = int64_t(L.cons.size());
            L.cons.push_back(Construct{info.lo, info.bind, it->first, 0, 0});
        }
        if (info.hi > info.bind) {
            info.loop = int64_t(L.cons.size());
            L.cons.push_back(Construct{info.bind, info.hi + 1, it->first, 1, 0});
        }
    }
    repair(L);

    // Arms and their regions: a construct may not reach over the start of an
    // arm, so its label joins the dispatch until none does.
    std::vector<int64_t> arms;
    for (;;) {
        arms.assign(1, 0);
        for (int64_t i = 0; i < n; i++)
            if (P[size_t(i)].kind == PIECE_LABEL && L.is_demoted(P[size_t(i)].label)) arms.push_back(i);
        bool more = false;
        for (Construct& c : L.cons) {
            if (c.dropped) continue;
            // Looks for an arm that starts strictly inside the construct; one that starts together
            // with it is fine. A demotion adds an arm that may cut further constructs, so the pass
            // repeats. It ends because each repeat follows the drop of at least one more
            // construct.
            auto next = std::upper_bound(arms.begin(), arms.end(), c.start);
            if (next != arms.end() && *next < c.end) {
                L.demote(c.label);
                more = true;
            }
        }
        if (!more) break;
    }
    const std::vector<int64_t> order = L.order();
    const int64_t narms = int64_t(arms.size());

    std::vector<uint8_t>& out = w.code_section;
    const int64_t body_start = int64_t(out.size());
    // Held words past the four of locals 7 to 10 take a fourth group.
    const size_t more = w.held.size() > 4 ? w.held.size() - 4 : 0;
    // The i32 count is 13 with one parameter and 12 with two, so the i64 locals start at 14 either
    // way and local numbers do not depend on the signature.
    const uint8_t decl[9] = {uint8_t(more ? 0x04 : 0x03), uint8_t(w.func_ctx_only ? 13 : 12), WA_I32, 0x03, WA_I64,
                             0x06, WA_V128, uint8_t(more), WA_I32};
    out.insert(out.end(), decl, decl + (more ? 9 : 7));
    if (narms > 1) {
        // One loop around narms blocks, with the br_table innermost. Depth k leaves k + 1 blocks
        // and lands at the start of arm k. Wasm locals start at zero, so the function enters at
        // arm 0; setting WL_DISPATCH and branching to the loop runs the table again.
        out.push_back(0x03), out.push_back(0x40);
        for (int64_t k = 0; k < narms; k++) out.push_back(0x02), out.push_back(0x40);
        out.push_back(0x20), out.push_back(WL_DISPATCH);
        out.push_back(0x0E);
        wa_uleb(out, uint64_t(narms));
        for (int64_t k = 0; k < narms; k++) wa_uleb(out, uint64_t(k));
        out.push_back(0x00);
        out.push_back(0x0B);
    }

    size_t fix = 0;
    // Copies code [start, end) and moves the call fixups that lie in it.
    auto copy = [&](int64_t start, int64_t end) {
        const int64_t at = int64_t(out.size());
        // Fixups were recorded in code order and pieces are copied in that order, so one cursor
        // serves. A call at 46 in a piece from 40, copied to 100, moves to 106.
        while (fix < w.calls.size() && w.calls[fix].at < end) {
            const Call_Fixup& f = w.calls[fix];
            CORE_CHECK(f.at >= start && f.at + 5 <= end, "native: wasm32 call outside code");
            w.module_calls.push_back(Call_Fixup{at + (f.at - start), f.label});
            fix++;
        }
        out.insert(out.end(), a.code.begin() + start, a.code.begin() + end);
    };

    std::vector<int64_t> stack;
    size_t op = 0;
    int64_t arm = 0;
    for (int64_t i = 0; i <= n; i++) {
        // Order matters at a boundary: close what ends here, then step to the next arm, then open
        // what starts here. The extra pass at n closes constructs that run to the last piece.
        while (!stack.empty() && L.cons[size_t(stack.back())].end == i) {
            out.push_back(0x0B);
            stack.pop_back();
        }
        if (arm + 1 < narms && arms[size_t(arm + 1)] == i) {
            CORE_CHECK(stack.empty(), "native: wasm32 construct across a region");
            out.push_back(0x0B);
            arm++;
        }
        while (op < order.size() && L.cons[size_t(order[op])].start <= i) {
            const int64_t ci = order[op++];
            const Construct& c = L.cons[size_t(ci)];
            if (c.dropped) continue;
            CORE_CHECK(c.start == i, "native: wasm32 construct opened late");
            out.push_back(c.kind == 0 ? 0x02 : 0x03);
            out.push_back(0x40);
            stack.push_back(ci);
        }
        if (i == n) break;
        const Piece& p = P[size_t(i)];
        if (p.kind == PIECE_CODE) {
            copy(p.start, p.end);
            continue;
        }
        if (p.kind == PIECE_LABEL) continue;
        const bool conditional = p.kind == PIECE_COND;
        if (conditional) copy(p.start, p.end);
        w.stat_branches++;
        if (L.is_demoted(p.label)) {
            w.stat_dispatched++;
            const int64_t bind_piece = L.infos.at(p.label).bind;
            auto k = std::find(arms.begin(), arms.end(), bind_piece);
            CORE_CHECK(k != arms.end(), "native: wasm32 region");
            // Counts what lies between the branch and the dispatch loop: open constructs, the
            // blocks of later arms, and the if around a conditional branch. With three arms, in
            // arm 0, one construct open and a conditional branch, that is 1 + 2 + 1 = 4.
            const int64_t depth = int64_t(stack.size()) + (narms - arm - 1) + (conditional ? 1 : 0);
            if (conditional) out.push_back(0x04), out.push_back(0x40);
            out.push_back(0x41);
            wa_sleb(out, k - arms.begin());
            out.push_back(0x21), out.push_back(WL_DISPATCH);
            out.push_back(0x0C);
            wa_uleb(out, uint64_t(depth));
            if (conditional) out.push_back(0x0B);
            continue;
        }
        const Label_Info& info = L.infos.at(p.label);
        // A label already passed is reached through its loop, one still ahead through its block.
        // The depth written below counts outward from the innermost open construct, which is 0.
        const int64_t target = info.bind <= i ? info.loop : info.block;
        auto it = std::find(stack.begin(), stack.end(), target);
        CORE_CHECK(target >= 0 && it != stack.end(), "native: wasm32 branch out of its construct");
        out.push_back(conditional ? 0x0D : 0x0C);
        wa_uleb(out, uint64_t(stack.end() - it - 1));
    }
    CORE_CHECK(stack.empty() && fix == w.calls.size(), "native: wasm32 layout");
    if (narms > 1) out.push_back(0x0B);
    out.push_back(0x0B);
    const int32_t type = w.func_ctx_only ? wa_type(a, {WA_I32}, 0) : wa_type(a, {WA_I32, WA_I32}, 0);
    w.bodies.push_back(Wasm_Body{body_start, int64_t(out.size()), type});

    const int64_t index = int64_t(w.bodies.size()) - 1;
    w.stat_funcs++;
    if (int64_t(out.size()) - body_start > w.stat_largest) {
        w.stat_largest = int64_t(out.size()) - body_start;
        w.stat_largest_func = index;
    }
    if (narms > w.stat_arms) {
        w.stat_arms = narms;
        w.stat_arms_func = index;
    }

    // Code positions start again from 0 for the next function, so what refers to the old ones is
    // cleared with the code. held_next is left alone, as wasm_hold may already have filled it for
    // that function.
    w.pieces.clear();
    w.calls.clear();
    w.bind_map.clear();
    a.code.clear();
    w.piece_start = 0;
    w.set_end = -1;
    w.in_func = false;
    w.held.clear();
    w.held_written = 0;
    a.func_open = false;
    a.ctx_only = saved_ctx_only;
}

}  // namespace recomp::native
