// Random functions with control flow for the native-versus-interpreter
// differentials: forward branches of every conditional kind (branch-likely
// ones too) whose delay slots may write a compared register, if-else arms,
// counted loops nested three deep with every form of back edge, early exits
// from one or two levels and a first pass that enters the body halfway (by a
// branch or a register jump), jumps through a table in RAM and to a computed
// address, calls of two callees (by jal, jalr and branch-and-link), traps,
// FPU compares with their condition branches, 128-bit kinds, and the
// straight-line kinds of the random sequences. Each function draws most of
// its registers from a few (the generator's hot set).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "enc.h"
#include "random_code.h"

namespace random_flow {

using namespace enc;
using random_code::Gen;
using random_code::random_insn;

constexpr uint32_t CODE = 0x00100000;
constexpr uint32_t SLOT_WORDS = 512;
// No statement starts past this; none of the at most 30 needs more than 14
// words of its own.
constexpr uint32_t WORDS_MAX = SLOT_WORDS - 80;
constexpr uint32_t WINDOW_LO = 0x00200000, WINDOW_HI = 0x00210000;
constexpr uint32_t TABLES = random_code::RAM_BASE - 0x8000;  // jump tables, 16 bytes a site
constexpr uint32_t AT = 1, S7 = 23, RA = 31;
constexpr uint32_t COUNTER0 = 20;  // the loop counters s4, s5, s6 by depth
constexpr int DEPTH_MAX = 3;
constexpr int FUNCS_PER_SEED = 40;

// The registers random code writes: the loop counters, the saved return
// address, at (the jump address), the memory bases, sp and ra stay out.
constexpr uint8_t FREE[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 28, 30};

inline bool is_free(uint32_t n) {
    for (uint8_t f : FREE)
        if (f == n && n != 0) return true;
    return false;
}

// What the runs covered, printed at the end.
struct Tally {
    uint64_t functions = 0, words = 0, loops = 0, tables = 0, calls = 0, trap_runs = 0, traps_held = 0;
    uint64_t event_runs = 0, events_taken = 0;
};
inline Tally g_tally;

struct Code {
    uint32_t entry = 0;
    std::vector<uint32_t> words;
    std::vector<uint32_t> labels;                          // interior entries
    std::vector<std::pair<uint32_t, uint32_t>> table;     // jump table words in RAM
    bool traps = false;
    bool calls = false;  // calls the interpreted function
    bool unlabelled = false;  // jumps through a register to an address that is no interior entry
};

// What a target's runs can take: functions that trap, computed jumps to
// addresses no block starts at, and the straight-line kinds.
struct Options {
    bool traps = true;
    bool all_labelled = false;  // every computed jump target is an interior entry
    uint32_t (*insn)(Gen&) = random_insn;
};

struct Builder {
    Gen& g;
    const Options& o;
    Code& c;
    uint32_t callee_native, callee_interp;
    uint32_t& sites;
    bool leaf;                          // no calls, jumps, loops or traps
    bool traps;                         // traps, and then no register jumps
    std::vector<std::vector<size_t>> exits;  // early exits of the open loops
    uint32_t statements;                // the function's statements left

    uint32_t pc() const { return c.entry + uint32_t(4 * c.words.size()); }
    size_t put(uint32_t w) {
        c.words.push_back(w);
        return c.words.size() - 1;
    }
    bool room() const { return statements > 0 && c.words.size() < WORDS_MAX; }
    void aim(size_t at, uint32_t target) {
        c.words[at] = (c.words[at] & 0xFFFF0000u) | off(c.entry + uint32_t(4 * at), target);
    }
    void aim_jump(size_t at, uint32_t target) { c.words[at] = J(c.words[at] >> 26, target); }

    // A conditional branch of a random kind with its offset left at zero;
    // rs and rt are the registers it compares (0 for none).
    uint32_t cond_branch(uint32_t& rs, uint32_t& rt) {
        static constexpr uint8_t two[] = {4, 5, 20, 21};        // BEQ BNE BEQL BNEL
        static constexpr uint8_t one[] = {6, 7, 22, 23};        // BLEZ BGTZ BLEZL BGTZL
        rs = g.src();
        rt = 0;
        switch (g.below(8)) {
        case 0: case 1: rt = g.below(6) == 0 ? rs : g.src(); return I(two[g.below(4)], rs, rt, 0);
        case 2: case 3: return I(one[g.below(4)], rs, 0, 0);
        case 4: case 5: return I(1, rs, g.below(4), 0);          // BLTZ BGEZ BLTZL BGEZL
        case 6: rs = 0; return 0x45000000u | g.below(4) << 16;   // BC1F BC1T BC1FL BC1TL
        default: rs = rt = 0; return I(two[g.below(4)], 0, 0, 0);  // always or never taken
        }
    }
    // A delay slot: any random instruction, or one that writes a register
    // the branch compares.
    uint32_t delay(uint32_t rs, uint32_t rt) {
        const uint32_t w = g.below(2) ? rs : rt;
        if (is_free(w) && g.below(3) == 0) {
            switch (g.below(3)) {
            case 0: return addiu(w, w, int32_t(g.below(5)) - 2);
            case 1: return daddu(w, g.src(), g.src());
            default: return lw(w, int32_t(g.below(64)) * 4 - 128, random_code::RAM_BASE_REG);
            }
        }
        return o.insn(g);
    }
    uint32_t any_delay() { return g.below(4) == 0 ? NOP : o.insn(g); }

    void straight() {
        for (uint32_t k = 1 + g.below(4); k > 0; k--) put(o.insn(g));
    }
    void branch_over(int depth) {
        uint32_t rs, rt;
        const size_t b = put(cond_branch(rs, rt));
        put(delay(rs, rt));
        block(depth, 1 + g.below(2));
        aim(b, pc());
    }
    void if_else(int depth) {
        uint32_t rs, rt;
        const size_t b = put(cond_branch(rs, rt));
        put(delay(rs, rt));
        block(depth, 1 + g.below(2));
        const bool jump = g.below(2);
        const size_t j = put(jump ? J(2, 0) : I(4, 0, 0, 0));
        put(any_delay());
        aim(b, pc());
        block(depth, 1 + g.below(2));
        if (jump)
            aim_jump(j, pc());
        else
            aim(j, pc());
    }
    void loop(int depth) {
        g_tally.loops++;
        const uint32_t n = COUNTER0 + uint32_t(depth);
        put(addiu(n, 0, int32_t(1 + g.below(4))));
        // The first pass may enter the body halfway, past its first
        // statements, by a branch or by a jump through a register.
        size_t into = SIZE_MAX;
        bool by_register = false;
        uint32_t rs, rt;
        if (g.below(3) == 0) {
            by_register = !leaf && !traps && g.below(2);
            if (by_register) {
                into = put(lui(AT, 0));
                put(ori(AT, AT, 0));
                put(jr(AT));
            } else {
                into = put(cond_branch(rs, rt));
            }
            put(by_register ? any_delay() : delay(rs, rt));
        }
        const uint32_t top = pc();
        exits.emplace_back();
        block(depth + 1, 1 + g.below(2));
        if (by_register) {
            c.words[into] = lui(AT, pc() >> 16);
            c.words[into + 1] = ori(AT, AT, pc() & 0xFFFF);
            if (g.below(2) || o.all_labelled) c.labels.push_back(pc());
            else c.unlabelled = true;
        } else if (into != SIZE_MAX) {
            aim(into, pc());
        }
        block(depth + 1, g.below(2));
        switch (g.below(4)) {
        case 0: put(addiu(n, n, -1)); put(branch(5, pc(), n, 0, top)); put(any_delay()); break;   // bne
        case 1: put(addiu(n, n, -1)); put(branch(21, pc(), n, 0, top)); put(any_delay()); break;  // bnel
        case 2: put(branch(7, pc(), n, 0, top)); put(addiu(n, n, -1)); break;  // bgtz, the step in its slot
        default: put(addiu(n, n, -1)); put(branch(23, pc(), n, 0, top)); put(any_delay()); break; // bgtzl
        }
        for (size_t e : exits.back()) aim(e, pc());
        exits.pop_back();
    }
    // A branch out of the innermost loop or of one around it.
    void loop_exit() {
        uint32_t rs, rt;
        exits[g.below(uint32_t(exits.size()))].push_back(put(cond_branch(rs, rt)));
        put(delay(rs, rt));
    }
    void table_jump(int depth) {
        g_tally.tables++;
        const uint32_t site = sites++;
        put(I(12, g.src(), AT, 3));  // andi at, x, 3
        put(R(0, AT, AT, 2, 0));     // sll at, at, 2
        put(addu(AT, AT, random_code::RAM_BASE_REG));
        put(lw(AT, int32_t(TABLES - random_code::RAM_BASE + site * 16), AT));
        put(jr(AT));
        put(any_delay());
        const bool labelled = g.below(2) || o.all_labelled;
        c.unlabelled = c.unlabelled || !labelled;
        std::vector<size_t> ends;
        for (uint32_t k = 0; k < 4; k++) {
            c.table.push_back({TABLES + site * 16 + 4 * k, pc()});
            if (labelled) c.labels.push_back(pc());
            block(depth, 1);
            if (k < 3) {
                ends.push_back(put(J(2, 0)));
                put(any_delay());
            }
        }
        for (size_t e : ends) aim_jump(e, pc());
    }
    void computed_jump(int depth) {
        const size_t hi = put(lui(AT, 0));
        const size_t lo = put(ori(AT, AT, 0));
        put(jr(AT));
        put(any_delay());
        block(depth, 1);  // skipped
        const uint32_t target = pc();
        c.words[hi] = lui(AT, target >> 16);
        c.words[lo] = ori(AT, AT, target & 0xFFFF);
        if (g.below(2) || o.all_labelled) c.labels.push_back(target);
        else c.unlabelled = true;
    }
    void call() {
        g_tally.calls++;
        const uint32_t callee = g.below(2) ? callee_native : callee_interp;
        c.calls = c.calls || callee == callee_interp;
        switch (g.below(4)) {
        case 0: case 1: put(J(3, callee)); put(any_delay()); break;  // jal
        case 2:
            put(lui(AT, callee >> 16));
            put(ori(AT, AT, callee & 0xFFFF));
            put(jalr(RA, AT));
            put(any_delay());
            break;
        default: {                                                   // BLTZAL BGEZAL BLTZALL BGEZALL
            const uint32_t rs = g.src();
            put(regimm(pc(), 16 + g.below(4), rs, callee));
            put(delay(rs, 0));
        }
        }
    }
    void trap() {
        static constexpr uint8_t r_kinds[] = {48, 49, 50, 51, 52, 54};  // TGE TGEU TLT TLTU TEQ TNE
        static constexpr uint8_t i_kinds[] = {8, 9, 10, 11, 12, 14};    // TGEI TGEIU TLTI TLTIU TEQI TNEI
        const uint32_t x = g.src(), y = g.src();
        switch (g.below(6)) {
        case 0: put(R(x, x, 0, 0, 54)); break;                           // tne x, x: never
        case 1: put(R(x, 0, 0, 0, 51)); break;                           // tltu x, zero: never
        case 2: put(R(x, x, 0, 0, 50)); break;                           // tlt x, x: never
        case 3: put(R(x, y, 0, 0, 52)); break;                           // teq x, y: seldom
        case 4: put(R(x, y, 0, 0, r_kinds[g.below(6)])); break;
        default: put(I(1, x, i_kinds[g.below(6)], g.imm())); break;
        }
        c.traps = true;
    }
    void fpu_compare() {
        if (g.below(2)) put(0x44800000u | g.src() << 16 | g.below(4) << 11);  // mtc1 x, f0-f3
        static constexpr uint8_t conds[] = {0, 2, 4, 6};                      // C.F C.EQ C.LT C.LE
        put(0x46000030u | g.below(4) << 16 | g.below(4) << 11 | conds[g.below(4)]);
    }

    // A 128-bit kind: parallel operations and moves to and from VU0.
    void wide() {
        // {sa, funct}: PADDW PEXTLW PCPYLD PAND POR PCPYUD PADDUW PCPYH
        static constexpr uint8_t kinds[][2] = {{0x00, 8}, {0x12, 8}, {0x0E, 9}, {0x12, 9}, {0x12, 0x29},
                                               {0x0E, 0x29}, {0x10, 0x28}, {0x1B, 0x29}};
        switch (g.below(4)) {
        case 0: put(0x48A00000u | g.src() << 16 | (1 + g.below(31)) << 11); return;  // qmtc2
        case 1: put(0x48200000u | g.dest() << 16 | g.below(32) << 11); return;        // qmfc2
        default: {
            const auto& k = kinds[g.below(sizeof kinds / sizeof kinds[0])];
            put(MMI(k[1] == 0x29 && k[0] == 0x1B ? 0 : g.src(), g.src(), g.dest(), k[0], k[1]));
        }
        }
    }

    void statement(int depth) {
        statements--;
        switch (g.below(19)) {
        case 0: case 1: case 2: case 3: straight(); return;
        case 4: case 5: case 6: branch_over(depth); return;
        case 7: case 8: if_else(depth); return;
        case 9: fpu_compare(); return;
        case 10: case 11: if (!leaf && depth < DEPTH_MAX) loop(depth); else straight(); return;
        case 12: if (!exits.empty()) loop_exit(); else branch_over(depth); return;
        case 13: if (!leaf && !traps) table_jump(depth); else straight(); return;
        case 14: if (!leaf && !traps) computed_jump(depth); else branch_over(depth); return;
        case 15: case 16: if (!leaf) call(); else straight(); return;
        case 17: wide(); return;
        default: if (traps) trap(); else straight(); return;
        }
    }
    void block(int depth, uint32_t n) {
        for (; n > 0 && room(); n--) statement(depth);
    }
};

// The function at entry: ra kept in s7 around its body.
inline Code make_function(Gen& g, uint32_t entry, uint32_t callee_native, uint32_t callee_interp, uint32_t& sites,
                          const Options& o = {}) {
    Code c;
    c.entry = entry;
    const bool traps = g.below(3) == 0 && o.traps;
    Builder b{g, o, c, callee_native, callee_interp, sites, false, traps, {}, 6 + g.below(25)};
    b.put(daddu(S7, RA, 0));
    while (b.room()) b.block(0, 1);
    b.put(daddu(RA, S7, 0));
    b.put(jr(RA));
    b.put(b.any_delay());
    return c;
}

// A callee: branches and straight-line code, nothing that leaves it.
inline Code make_callee(Gen& g, uint32_t entry, const Options& o = {}) {
    Code c;
    c.entry = entry;
    uint32_t no_sites = 0;
    Builder b{g, o, c, 0, 0, no_sites, true, false, {}, 2 + g.below(5)};
    while (b.room()) b.block(0, 1);
    b.put(jr(RA));
    b.put(b.any_delay());
    return c;
}

// One seed's code: FUNCS_PER_SEED functions at CODE, one slot each, every
// one drawing most of its registers from a few of the seed's eight, then the
// callee that runs natively and the one the runtime interprets.
struct Seed_Code {
    std::vector<Code> funcs;
    uint32_t callee_native = CODE + FUNCS_PER_SEED * SLOT_WORDS * 4;
    uint32_t callee_interp = callee_native + SLOT_WORDS * 4;
};

inline Seed_Code make_seed(Gen& g, const Options& o = {}) {
    Seed_Code s;
    std::vector<uint8_t> pool(FREE + 1, FREE + sizeof FREE);
    std::shuffle(pool.begin(), pool.end(), g.rng);
    pool.resize(8);
    g.dests.assign(FREE, FREE + sizeof FREE);
    uint32_t sites = 0;
    for (uint32_t i = 0; i < FUNCS_PER_SEED; i++) {
        g.hot = pool;
        std::shuffle(g.hot.begin(), g.hot.end(), g.rng);
        g.hot.resize(3 + g.below(4));
        s.funcs.push_back(make_function(g, CODE + i * SLOT_WORDS * 4, s.callee_native, s.callee_interp, sites, o));
    }
    g.hot = pool;
    s.funcs.push_back(make_callee(g, s.callee_native, o));
    s.funcs.push_back(make_callee(g, s.callee_interp, o));
    return s;
}

// The function's words as objdump shows them (the plain listing without it).
inline std::string listing(const Code& c) {
    char path[] = "/tmp/zl_flow_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return random_code::listing(c.entry, c.words);
    const bool written = write(fd, c.words.data(), c.words.size() * 4) == ssize_t(c.words.size() * 4);
    close(fd);
    std::string text;
    if (!written) {
        unlink(path);
        return random_code::listing(c.entry, c.words);
    }
    const std::string command = core::fmt(
        "mipsel-linux-gnu-objdump -D -b binary -m mips:5900 --adjust-vma=0x%x %s 2>/dev/null", c.entry, path);
    if (FILE* p = popen(command.c_str(), "r")) {
        char line[256];
        bool body = false;
        while (std::fgets(line, sizeof line, p)) {
            if (body) text += line;
            body = body || std::strstr(line, "<.data>:") != nullptr;
        }
        pclose(p);
    }
    unlink(path);
    return text.empty() ? random_code::listing(c.entry, c.words) : text;
}

}  // namespace random_flow
