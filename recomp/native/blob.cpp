// The native code file writer: finishes the code (slow-path stubs, jump
// shortening, the MXCSR constants, the import slots, every patch), builds the
// shared pool of VU microcode words and serialises native.bin. The format is
// described with Blob_Header in native.h.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "core/coldsort/coldsort.h"
#include "recomp/native/native_a64.h"
#include "recomp/native/native_internal.h"
#include "recomp/native/native_wasm.h"
#include "recomp/native/native_x64.h"

namespace recomp::native {

// ---------------------------------------------------------------------------
// The position map of relaxation.

void x64_move(Asm& a, int64_t at, int64_t shift) {
    // Each entry holds the total shift from its position onwards, not the step at that position. A
    // second entry at the same place therefore replaces the first, as when a shortened jump ends
    // exactly on an alignment point that needed no padding.
    if (!a.moves.empty()) {
        auto& last = a.moves.back();
        // The lookups below are binary searches, so the list must stay sorted by position.
        CORE_CHECK(at >= last.first, "native: moves out of order");
        if (at == last.first) {
            last.second = shift;
            return;
        }
    }
    a.moves.emplace_back(at, shift);
}

// Finds the last move at or before the position and subtracts its total. With moves (100, 3) and
// (200, 7), position 99 stays 99, 100 becomes 97 and 250 becomes 243. The input is a position
// before relaxation; mapping a result a second time would shift it twice.
int64_t x64_moved(const Asm& a, int64_t position) {
    auto it = std::upper_bound(a.moves.begin(), a.moves.end(), position,
                               [](int64_t p, const std::pair<int64_t, int64_t>& m) { return p < m.first; });
    if (it == a.moves.begin()) return position;
    return position - std::prev(it)->second;
}

namespace {

// x64_moved for many lookups over a finished position map: the moves are
// bucketed by position, so that a lookup searches only the few moves of its
// bucket instead of the whole list (a large program has millions).
struct Move_Map {
    static constexpr int SHIFT = 8;
    // Only a reference: the map must be rebuilt after the list changes, as each round of x64_relax
    // does.
    const std::vector<std::pair<int64_t, int64_t>>& moves;
    std::vector<uint32_t> first;  // per bucket: the first move at or after its start

    explicit Move_Map(const Asm& a) : moves(a.moves) {
        CORE_CHECK(moves.size() < UINT32_MAX, "native: too many moves");
        const int64_t top = moves.empty() ? 0 : std::max<int64_t>(moves.back().first, 0);
        // One bucket for the last move and one more as an end mark. With the last move at 600
        // there are four buckets starting at 0, 256, 512 and 768, and the fourth holds the move
        // count, which bounds the search in the third.
        first.resize(size_t(top >> SHIFT) + 2);
        size_t m = 0;
        for (size_t b = 0; b < first.size(); b++) {
            const int64_t start = int64_t(b) << SHIFT;
            while (m < moves.size() && moves[m].first < start) m++;
            first[b] = uint32_t(m);
        }
    }
    int64_t operator()(int64_t position) const {
        size_t lo = 0, hi = moves.size();
        if (position >= 0) {
            const size_t b = size_t(position >> SHIFT);
            // Past the last bucket the range is empty at the end of the list, so the last move,
            // which carries the full shift, applies.
            if (b + 1 < first.size()) lo = first[b], hi = first[b + 1];
            else lo = first.back();
        } else {
            hi = first.empty() ? 0 : first[0];
        }
        auto it = std::upper_bound(moves.begin() + lo, moves.begin() + hi, position,
                                   [](int64_t p, const std::pair<int64_t, int64_t>& m) { return p < m.first; });
        // Compared with the start of the whole list, not of the bucket: when no move of the bucket
        // applies, the one that does is the last of an earlier bucket, and std::prev steps back to
        // it.
        if (it == moves.begin()) return position;
        return position - std::prev(it)->second;
    }
};

}  // namespace

// Only the index is checked. A label not yet bound gives a negative position, which the callers
// have to handle.
static int64_t label_pos(const Asm& a, int64_t label) {
    CORE_CHECK(label >= 0 && uint64_t(label) < a.labels.size(), "native: label %v out of range", label);
    return a.labels[size_t(label)];
}

// Where a branch's instruction starts: E9 rel32 one byte before the field,
// 0F 8x rel32 (and, for ordering only, the other kinds) two bytes before.
static int64_t insn_start(const Branch& b) { return b.at - (b.kind == BRANCH_JMP ? 1 : 2); }

// Removes jumps that do nothing and sets the starting state of the others for x64_relax, which has
// to follow. No bytes move here; only condition codes, labels and states change.
void x64_relax_drops(Asm& a) {
    const size_t n = a.branches.size();
    for (size_t i = 1; i < n; i++) CORE_CHECK(a.branches[i].at > a.branches[i - 1].at, "native: jumps out of order");
    for (size_t i = 1; i < a.aligns.size(); i++) CORE_CHECK(a.aligns[i] >= a.aligns[i - 1], "native: aligns out of order");
    // Both jump kinds start as short, and x64_relax takes that back where the target is too far.
    // Other kinds keep their size.
    a.relax_state.assign(n, RELAX_FIXED);
    for (size_t i = 0; i < n; i++)
        if (a.branches[i].kind == BRANCH_JMP || a.branches[i].kind == BRANCH_JCC) a.relax_state[i] = RELAX_SHORT;

    // Sorted position lists with binary search: a large file has millions
    // of labels, which a node-based set makes slow to build.
    auto has = [](const std::vector<int64_t>& sorted, int64_t p) {
        return std::binary_search(sorted.begin(), sorted.end(), p);
    };
    const std::vector<int64_t>& align_set = a.aligns;
    struct Pair {
        size_t jcc, jmp;
        int64_t key;
    };
    std::vector<Pair> candidates;
    for (size_t i = 0; i < n; i++) {
        const Branch& b = a.branches[i];
        if (b.kind != BRANCH_JMP) continue;
        const int64_t e = b.at + 4;
        // Padding may follow an alignment point, and the rewrite fills it with 0xCC. Without the
        // jump, control would fall into those bytes.
        if (has(align_set, e)) continue;
        if (label_pos(a, b.label) == e) {
            a.relax_state[i] = RELAX_DROPPED;
            continue;
        }
        if (i == 0) continue;
        const Branch& c = a.branches[i - 1];
        // The pattern is a jcc over a jmp: the jcc's field ends where the jmp's opcode starts, and
        // the jcc targets the end of the jmp. With the jmp's field at 17, its opcode is at 16, its
        // end at 21, and the jcc's field at 12. An alignment point between the two rules the pair
        // out.
        if (c.kind == BRANCH_JCC && c.at == b.at - 5 && label_pos(a, c.label) == e && !has(align_set, b.at - 1))
            candidates.push_back(Pair{i - 1, i, b.at - 1});
    }
    if (candidates.empty()) return;
    // A jmp that is itself a branch target stays: mark the candidates that
    // some label points at, in one pass over the labels.
    std::vector<int64_t> keys;
    keys.reserve(candidates.size());
    for (const Pair& p : candidates) keys.push_back(p.key);
    std::sort(keys.begin(), keys.end());
    std::vector<int64_t> targeted;
    for (int64_t l : a.labels)
        if (has(keys, l)) targeted.push_back(l);
    std::sort(targeted.begin(), targeted.end());
    for (const Pair& p : candidates) {
        // Whoever jumps to this jmp relies on it to go on to its target; with the jmp gone they
        // would run into the code behind it.
        if (has(targeted, p.key)) continue;
        Branch& jcc = a.branches[p.jcc];
        // The low bit of the second opcode byte inverts the condition, for example 84 (je) to 85
        // (jne). The jcc now goes straight to the jmp's target and otherwise falls through to
        // where it used to jump.
        a.code[size_t(jcc.at - 1)] ^= 1;
        jcc.label = a.branches[p.jmp].label;
        a.relax_state[p.jmp] = RELAX_DROPPED;
    }
}

// One walk over branches and alignment points in code order.
template <class On_Align, class On_Branch>
static void relax_walk(Asm& a, On_Align on_align, On_Branch on_branch) {
    // An alignment point at the very start of a branch is handled before it, since its padding
    // lies in front of the instruction. Both lists must be in ascending order.
    size_t ai = 0;
    for (size_t i = 0; i < a.branches.size(); i++) {
        const int64_t start = insn_start(a.branches[i]);
        while (ai < a.aligns.size() && a.aligns[ai] <= start) on_align(a.aligns[ai++]);
        on_branch(i);
    }
    while (ai < a.aligns.size()) on_align(a.aligns[ai++]);
}

// Bytes up to the next multiple of 16: 13 for position 35, 0 for 48.
static int64_t padding(int64_t p) { return (16 - (p & 15)) & 15; }

// Repeats until no short jump is out of reach. A round computes the position map for the current
// states and widens the jumps that fail; a state only ever goes from short to fixed, so the loop
// ends. The code itself is rewritten once, after the last round.
void x64_relax(Asm& a) {
    CORE_CHECK(a.relax_state.size() == a.branches.size(), "native: x64_relax before x64_relax_drops");
    for (bool changed = true; changed;) {
        changed = false;
        a.moves.clear();
        int64_t shrink = 0;
        relax_walk(
            a,
            [&](int64_t p) {
                // The padding is recomputed for the new position, so an alignment point can win or
                // lose bytes. With p = 35 and 3 bytes saved, the padding goes from 13 to 0 and the
                // total becomes 16: the code at 48 moves to 32. With p = 32 it goes from 0 to 3,
                // which uses up the saving.
                const int64_t old_pad = padding(p), new_pad = padding(p - shrink);
                shrink += old_pad - new_pad;
                x64_move(a, p + old_pad, shrink);
            },
            [&](size_t i) {
                const Branch& b = a.branches[i];
                if (a.relax_state[i] == RELAX_DROPPED) {
                    shrink += 5;
                } else if (a.relax_state[i] == RELAX_SHORT) {
                    // The short form has two bytes, against five for the long jmp and six for the
                    // long jcc.
                    shrink += b.kind == BRANCH_JMP ? 3 : 4;
                } else {
                    return;
                }
                x64_move(a, b.at + 4, shrink);
            });
        const Move_Map moved(a);
        for (size_t i = 0; i < a.branches.size(); i++) {
            if (a.relax_state[i] != RELAX_SHORT) continue;
            const Branch& b = a.branches[i];
            const int64_t lp = label_pos(a, b.label);
            // The short form's end is its new start plus two. The position the
            // old end maps to is not it when an alignment point follows the
            // jump: there it lies after the padding that the shortening adds.
            const int64_t end = moved(insn_start(b)) + 2;
            // An unbound label counts as out of reach, so the jump keeps its long form and resolve
            // reports the label.
            const int64_t rel = lp < 0 ? INT64_MAX : moved(lp) - end;
            if (rel < -128 || rel > 127) {
                a.relax_state[i] = RELAX_FIXED;
                // The longer form moves the code after it and may push other jumps out of reach,
                // so everything is measured again.
                changed = true;
            }
        }
    }

    // The rewrite, in the same walk.
    const Move_Map moved(a);
    std::vector<uint8_t> out;
    out.reserve(a.code.size());
    const std::vector<uint8_t>& old = a.code;
    int64_t c = 0;
    // c is the read position in the old code; everything before it has been copied, replaced or
    // skipped.
    auto copy_to = [&](int64_t p) {
        CORE_CHECK(p >= c && uint64_t(p) <= old.size(), "native: relaxed code size");
        out.insert(out.end(), old.begin() + c, old.begin() + p);
        c = p;
    };
    relax_walk(
        a,
        [&](int64_t p) {
            if (p < c) return;  // a second alignment point at the same place
            copy_to(p);
            while (out.size() % 16) out.push_back(0xCC);
            // The old padding is skipped, because the new padding has just been written to suit
            // the output's own position.
            c = p + padding(p);
        },
        [&](size_t i) {
            Branch& b = a.branches[i];
            if (a.relax_state[i] == RELAX_DROPPED) {
                copy_to(b.at - 1);
                c += 5;
            } else if (a.relax_state[i] == RELAX_SHORT) {
                const int64_t start = insn_start(b);
                copy_to(start);
                // The low four bits of the long opcode's second byte are the condition, so 0F 84
                // becomes 74. They are read after x64_relax_drops may have inverted them.
                out.push_back(b.kind == BRANCH_JMP ? 0xEB : uint8_t(0x70 | (old[size_t(b.at - 1)] & 15)));
                // The displacement is filled in by resolve, which needs the field's new place and
                // kind set below.
                out.push_back(0);
                c += b.kind == BRANCH_JMP ? 5 : 6;
                b.kind = BRANCH_SHORT;
                b.at = int64_t(out.size()) - 1;
            } else {
                b.at = moved(b.at);
            }
        });
    copy_to(int64_t(old.size()));
    // The last move holds the total saving, so the bytes written must agree with the map that all
    // positions go through.
    if (!a.moves.empty())
        CORE_CHECK(int64_t(out.size()) == int64_t(old.size()) - a.moves.back().second, "native: relaxed code size");
    a.code = std::move(out);

    // Labels, import references and alignment points now hold final positions. Positions kept
    // elsewhere, such as entries and fault sites, do not, so a.moves must survive for make_blob to
    // map them.
    for (int64_t& l : a.labels)
        if (l >= 0) l = moved(l);
    for (Branch& r : a.imp_refs) r.at = moved(r.at);
    for (int64_t& p : a.aligns) p = moved(p);
    std::vector<Branch> kept;
    kept.reserve(a.branches.size());
    for (size_t i = 0; i < a.branches.size(); i++)
        if (a.relax_state[i] != RELAX_DROPPED) kept.push_back(a.branches[i]);
    a.branches = std::move(kept);
    a.relax_state.clear();
}

// ---------------------------------------------------------------------------
// The tail of the code and the patches.

int64_t finish(Asm& a) {
    // AArch64 code pads with NOP words, so that every word of it decodes.
    if (a.arch == arm64) {
        CORE_CHECK(a.code.size() % 4 == 0, "native: AArch64 code off its word grid");
        while (a.code.size() % 16) emit32(a, A64_NOP);
    }
    while (a.code.size() % 16) emit8(a, 0x00);
    if (a.mxcsr_used) {
        // Bound after relaxation, so these positions are already final and must not go through the
        // map.
        bind(a, a.mxcsr_labels[0]);
        emit32(a, MXCSR_NEAREST);
        bind(a, a.mxcsr_labels[1]);
        emit32(a, MXCSR_ZERO);
        while (a.code.size() % 16) emit8(a, 0x00);
    }
    const int64_t code_size = code_pos(a);
    // One zeroed 8-byte slot for each import follows the code. The returned size leaves the slots
    // out, and resolve uses it as their base.
    a.code.resize(a.code.size() + 8 * a.imp_names.size(), 0);
    return code_size;
}

// Must run after finish, since displacements depend on final positions and on where the import
// slots begin. Import 3, for example, has its slot at code_size + 24.
void resolve(Asm& a, int64_t code_size) {
    for (const Branch& b : a.branches) {
        const int64_t target = label_pos(a, b.label);
        CORE_CHECK(target >= 0, "native: unbound label %d", b.label);
        patch(a, b, target);
    }
    for (const Branch& r : a.imp_refs) {
        CORE_CHECK(r.label >= 0 && uint64_t(r.label) < a.imp_names.size(), "native: import out of range");
        patch(a, r, code_size + 8 * r.label);
    }
}

// ---------------------------------------------------------------------------
// The microcode pool.

namespace {

struct Range_Ref {
    uint32_t start;
    uint32_t count;
    uint32_t flat;  // index among all ranges in program order
};

bool range_before(const Range_Ref& x, const Range_Ref& y) {
    if (x.start != y.start) return x.start < y.start;
    // The longer range comes first, so that a shorter one with the same start and the same words
    // falls inside its chunk.
    return x.count > y.count;
}

struct Chunk {
    uint32_t start;
    std::vector<uint32_t> words;
};

}  // namespace

// Ranges are visited by start address and merged into chunks where they overlap or touch with
// equal words. Words A B C at 0x100 and B C D at 0x104 share one chunk A B C D, with indices 0 and
// 1. The result has one index for each range, in program order.
Blob_Pool blob_pool(std::span<const Blob_Program> programs) {
    std::vector<const Blob_Range*> flat;
    for (const Blob_Program& p : programs)
        for (const Blob_Range& r : p.ranges) flat.push_back(&r);
    CORE_CHECK(flat.size() <= UINT32_MAX, "native: too many microcode ranges");
    std::vector<Range_Ref> order;
    order.reserve(flat.size());
    for (size_t i = 0; i < flat.size(); i++) {
        CORE_CHECK(flat[i]->words.size() <= UINT32_MAX, "native: microcode range too long");
        order.push_back(Range_Ref{flat[i]->start, uint32_t(flat[i]->words.size()), uint32_t(i)});
    }
    core::coldsort::sort_by<Range_Ref>(order, range_before);

    struct Place {
        size_t chunk;
        uint32_t offset;
    };
    std::vector<Chunk> chunks;
    std::vector<size_t> active;
    std::unordered_map<std::string, Place> seen;
    std::vector<Place> place(flat.size());
    for (const Range_Ref& ref : order) {
        const std::vector<uint32_t>& words = flat[ref.flat]->words;
        std::string key(reinterpret_cast<const char*>(words.data()), words.size() * 4);
        auto it = seen.find(key);
        // Equal contents share one place whatever their addresses.
        if (it != seen.end()) {
            place[ref.flat] = it->second;
            continue;
        }
        const uint64_t at = ref.start;
        // Starts only ascend, so a chunk that ends before this one can meet no later range. One
        // that ends exactly here stays, as the range can be appended to it.
        std::erase_if(active, [&](size_t c) { return uint64_t(chunks[c].start) + 4 * chunks[c].words.size() < at; });
        bool placed = false;
        for (size_t k = active.size(); k-- > 0;) {
            Chunk& c = chunks[active[k]];
            if (c.start > at || (at - c.start) % 4 != 0) continue;
            const uint64_t o = (at - c.start) / 4;
            if (o > c.words.size()) continue;
            // m is the overlap, which must match word for word; only the rest is appended. Growth
            // at the end leaves the offsets already handed out valid.
            const size_t m = std::min<size_t>(c.words.size() - size_t(o), words.size());
            if (m != 0 && !std::equal(words.begin(), words.begin() + m, c.words.begin() + o)) continue;
            c.words.insert(c.words.end(), words.begin() + m, words.end());
            place[ref.flat] = Place{active[k], uint32_t(o)};
            placed = true;
            break;
        }
        if (!placed) {
            chunks.push_back(Chunk{ref.start, words});
            active.push_back(chunks.size() - 1);
            place[ref.flat] = Place{chunks.size() - 1, 0};
        }
        seen.emplace(std::move(key), place[ref.flat]);
    }

    Blob_Pool pool;
    std::vector<uint64_t> first(chunks.size());
    for (size_t c = 0; c < chunks.size(); c++) {
        first[c] = pool.words.size();
        pool.words.insert(pool.words.end(), chunks[c].words.begin(), chunks[c].words.end());
    }
    CORE_CHECK(pool.words.size() <= UINT32_MAX, "native: microcode pool too large");
    for (const Place& p : place) pool.index.push_back(uint32_t(first[p.chunk] + p.offset));
    return pool;
}

// ---------------------------------------------------------------------------
// The file.

namespace {

struct Out {
    std::vector<uint8_t> bytes;
    void u32(uint32_t v) {
        // Least significant byte first, whatever the host's byte order.
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        bytes.insert(bytes.end(), b, b + 4);
    }
};

uint32_t count32(size_t n, const char* what) {
    CORE_CHECK(n <= UINT32_MAX, "native: too many %s", what);
    return uint32_t(n);
}

}  // namespace

// A code position of the input mapped to its final offset.
static uint32_t final_offset(const Move_Map& map, int64_t pos, int64_t code_size) {
    const int64_t moved = map(pos);
    // The end of the code itself is allowed, since a fault site's end may lie one past the last
    // instruction.
    CORE_CHECK(moved >= 0 && moved <= code_size, "native: code position %v outside the code", pos);
    return uint32_t(moved);
}

std::vector<uint8_t> make_blob(Asm& a, std::span<const Blob_Entry> entries, std::span<const Blob_Record8> records8,
                               std::span<const Blob_Program> programs, std::span<const Blob_Record3> records3) {
    // A wasm32 file's code is one module, and its entries carry function
    // indices where x86-64 files carry code offsets.
    const bool wasm = a.arch == wasm32;
    int64_t code_size = 0;
    if (wasm) {
        a.code = wasm_finish(a);
    } else {
        if (!is_x64(a) && a.arch != arm64) NATIVE_NOT_BUILT(a, "make_blob");
        // Everything that adds code comes before relaxation, so that its jumps are shortened too.
        // The tail and the patches come after it, when positions no longer change.
        emit_slow_entries(a);
        emit_shared(a);
        // The field sets of every x86-64 target come from cache_fields.
        emit_set_tables(a);
        // AArch64 words keep their size: nothing to relax.
        if (is_x64(a)) {
            x64_relax_drops(a);
            x64_relax(a);
        }
        code_size = finish(a);
        resolve(a, code_size);
    }
    CORE_CHECK(a.code.size() <= UINT32_MAX, "native: code too large");
    const Blob_Pool pool = blob_pool(programs);

    size_t range_count = 0;
    for (const Blob_Program& p : programs) range_count += p.ranges.size();

    Out o;
    Blob_Header h{};
    std::memcpy(h.magic, "LWKN", 4);
    h.version = BLOB_VERSION;
    h.arch = uint32_t(a.arch);
    h.imports = count32(a.imp_names.size(), "imports");
    h.entries = count32(entries.size(), "entries");
    h.records8 = count32(records8.size(), "records");
    h.records3 = count32(records3.size(), "records");
    h.spans = count32(programs.size(), "programs");
    h.ranges = count32(range_count, "ranges");
    h.pool_words = count32(pool.words.size(), "pool words");
    h.code_bytes = uint32_t(a.code.size());
    h.code_size = uint32_t(code_size);
    h.fault_sites = count32(a.faults.size(), "fault sites");
    h.fast_mask = a.faults.empty() ? 0 : a.ram_mask;
    // The whole file in one allocation: the code alone is most of it.
    size_t names_bytes = 0;
    for (const std::string& name : a.imp_names) names_bytes += 2 + name.size();
    // The factors are the record sizes written below, such as five words for a program. They only
    // reserve space.
    o.bytes.reserve(sizeof h + names_bytes + 8 * entries.size() + 32 * records8.size() + 12 * records3.size() +
                    20 * programs.size() + 12 * range_count + 4 * pool.words.size() + 12 * a.faults.size() +
                    a.code.size());
    o.bytes.resize(sizeof h);
    std::memcpy(o.bytes.data(), &h, sizeof h);
    const Move_Map moved(a);
    auto offset = [&](int64_t pos) { return wasm ? uint32_t(pos) : final_offset(moved, pos, code_size); };

    for (const std::string& name : a.imp_names) {
        CORE_CHECK(name.size() <= 0xFFFF, "native: import name too long");
        o.bytes.push_back(uint8_t(name.size()));
        o.bytes.push_back(uint8_t(name.size() >> 8));
        o.bytes.insert(o.bytes.end(), name.begin(), name.end());
    }
    for (const Blob_Entry& e : entries) {
        o.u32(e.address);
        o.u32(offset(e.pos));
    }
    for (const Blob_Record8& r : records8) {
        for (uint32_t w : r.words) o.u32(w);
        o.u32(offset(r.pos));
    }
    for (const Blob_Record3& r : records3)
        for (uint32_t w : r.words) o.u32(w);
    // A running count: programs with 2, 0 and 3 ranges get first ranges 0, 2 and 2.
    uint32_t first_range = 0;
    for (const Blob_Program& p : programs) {
        o.u32(p.unit);
        o.u32(p.kind);
        o.u32(offset(p.pos));
        o.u32(first_range);
        o.u32(uint32_t(p.ranges.size()));
        first_range += uint32_t(p.ranges.size());
    }
    // Counts in the same nested order in which blob_pool collected the ranges, so each range meets
    // its own index.
    size_t flat = 0;
    for (const Blob_Program& p : programs) {
        for (const Blob_Range& r : p.ranges) {
            o.u32(r.start);
            o.u32(uint32_t(r.words.size()));
            o.u32(pool.index[flat++]);
        }
    }
    for (uint32_t w : pool.words) o.u32(w);
    for (const Fault_Site& f : a.faults) {
        // The two ends still need mapping, while the recovery label was already moved by
        // x64_relax.
        const uint32_t start = final_offset(moved, f.start, code_size);
        const int64_t recovery = label_pos(a, f.recovery);
        CORE_CHECK(recovery >= 0, "native: unbound label %d", f.recovery);
        o.u32(start);
        o.u32(uint32_t(recovery));
        o.u32(final_offset(moved, f.end, code_size) - start);
    }
    o.bytes.insert(o.bytes.end(), a.code.begin(), a.code.end());
    // A member is not moved implicitly on return, so without std::move the whole file would be
    // copied.
    return std::move(o.bytes);
}

Blob_Written write_blob(const std::string& path, Asm& a, std::span<const Blob_Entry> entries,
                        std::span<const Blob_Record8> records8, std::span<const Blob_Program> programs,
                        std::span<const Blob_Record3> records3) {
    std::vector<uint8_t> bytes = make_blob(a, entries, records8, programs, records3);
    uint32_t code_bytes;
    // Copied out because the byte buffer cannot simply be read as a Blob_Header. The count is
    // returned even when the write fails.
    std::memcpy(&code_bytes, bytes.data() + offsetof(Blob_Header, code_bytes), 4);
    const core::Error err = core::write_whole(path, bytes);
    return Blob_Written{!err.failed(), int64_t(code_bytes)};
}

}  // namespace recomp::native
