// VU programs as source text: one C++ package per unit with the microcode
// of every program (so that the runner can tell at a start which compiled
// program matches micro memory), one run procedure per program (a loop
// around a switch over the pc, one case per entry, straight-line pair text
// and the control transfers that end a case), and the registration of both.
#include <bit>
#include <cstdio>
#include <filesystem>

#include "core/core.h"
#include "recomp/vu/emit_internal.h"
#include "recomp/vu/vu_helpers_text.h"

namespace recomp::vu {

const std::string_view VU_HELPERS = VU_HELPERS_TEXT;
const std::string_view VU_DIV_FLAGS =
    "// The divide flags at once, as macro mode sets them.\n"
    "[[gnu::always_inline]] inline void div_flags(vu::Vu& v, f32 a, f32 b) {\n"
    "    const u32 f = div_bits(a, b);\n"
    "    v.q_flags = f;\n"
    "    v.status = (v.status & ~0x30u) | f | f << 6;\n"
    "}\n"
    "// What a micro program left in flight arrives after a macro instruction.\n"
    "[[gnu::always_inline]] inline void macro_done(vu::Vu& v) {\n"
    "    if (v.pend == 0) return;\n"
    "    if ((v.pend & 2) != 0) v.status = (v.status & ~0x30u) | v.q_flags | v.q_flags << 6;\n"
    "    if ((v.pend & 1) != 0) v.q = v.q_next;\n"
    "    if ((v.pend & 4) != 0) v.p = v.p_next;\n"
    "    v.pend = 0;\n"
    "}\n";

namespace {

namespace fs = std::filesystem;

void write_code_table(std::string& b, const std::string& name, std::span<const uint32_t> words) {
    line(b, core::fmt("constexpr u32 %s[%d] = {", name, words.size()));
    for (size_t k = 0; k < words.size(); k++) {
        b += core::fmt(k % 8 == 0 ? "\t0x%08x," : " 0x%08x,", words[k]);
        if (k % 8 == 7 || k + 1 == words.size()) b += '\n';
    }
    line(b, "};\n");
}

bool can_kick(std::span<const uint32_t> words) {
    for (size_t k = 0; k + 1 < words.size(); k += 2) {
        const uint32_t w = words[k];
        if ((w & 0xFE00003Cu) == 0x8000003Cu && ext_of(w) == 0x6C) return true;
    }
    return false;
}

bool counts_cycles(const std::vector<Pair>& pairs, std::span<const uint8_t> mask) {
    for (size_t d = 0; d < pairs.size(); d++) {
        if (!mask.empty() && !mask[d]) continue;
        if (pairs[d].i_bit) continue;
        const int32_t c = lower_ext(pairs[d].lower);
        if (is_fdiv(c) || is_efu(c)) return true;
    }
    return false;
}

std::string ret(uint32_t pc, const char* kind) {
    return core::fmt("\t\t\treturn vu::out(budget, left, 0x%04x, vu::%s);", pc, kind);
}

// The branch text of pair d: its own step, the condition and target, the
// link, the delay slot, and the taken and not-taken ways on.
void branch_text(std::string& b, const Analysis& an, const Delays& dl, size_t d, Unit unit, Vu_Tally& tally,
                 Clamp_Cache* c) {
    const Pair& p = an.pairs[d];
    const uint32_t pc = uint32_t(8 * d), mask = unit_mask(unit), n = uint32_t(an.pairs.size());
    const uint32_t w = p.lower, op = w >> 25, is = (w >> 11) & 15, it = (w >> 16) & 15;
    emit_step(b, p, pc, unit, tally, c, p.q_pending, p.p_pending);
    const bool late = dl.delayed[d] != 0;
    const std::string s_text = late ? core::fmt("vu::vi_branch(v, %d, 0x%04x)", is, pc) : core::fmt("vi[%d]", is);
    const std::string t_text = late ? core::fmt("vu::vi_branch(v, %d, 0x%04x)", it, pc) : core::fmt("vi[%d]", it);
    const int32_t imm = int32_t((w & 0x7FF) << 21) >> 21;
    const uint32_t rel = uint32_t(int32_t(pc + 8) + imm * 8) & mask;
    const bool reg_jump = op == 0x24 || op == 0x25;
    if (op == 0x20 || op == 0x21 || reg_jump) line(b, "\t\t\tconst bool tk = true;");
    else if (op == 0x28) line(b, core::fmt("\t\t\tconst bool tk = %s == %s;", s_text, t_text));
    else if (op == 0x29) line(b, core::fmt("\t\t\tconst bool tk = %s != %s;", s_text, t_text));
    else {
        static constexpr const char* CMP[4] = {"<", ">", "<=", ">="};
        line(b, core::fmt("\t\t\tconst bool tk = i16(%s) %s 0;", s_text, CMP[(op - 0x2C) & 3]));
    }
    if (reg_jump) line(b, core::fmt("\t\t\tconst u32 tg = (u32(vi[%d]) * 8) & 0x%x;", is, mask));
    else line(b, core::fmt("\t\t\tconst u32 tg = 0x%04x;", rel));
    if ((op == 0x21 || op == 0x25) && it != 0) line(b, core::fmt("\t\t\tvi[%d] = 0x%x;", it, (pc + 16) / 8));
    const Pair slot = d + 1 < n ? an.pairs[d + 1] : classify_pair(0, 0);
    const Qp_Sets after = qp_after(p, p.q_pending, p.p_pending);
    emit_step(b, slot, pc + 8, unit, tally, c, after.q, after.p);
    line(b, "\t\t\tif (tk) {");
    const uint32_t ti = rel / 8;
    if (p.branch == 3 || (ti < n && (dl.history[ti] || dl.delayed[ti]))) line(b, "\t\t\t\tvu::vih_clear(v);");
    if (p.wait_role == 2) line(b, "\t\t\t\tlap = ~u32(0);");
    if (p.wait_role == 1) {
        line(b, core::fmt("\t\t\t\tif (lap == 0x%04x && vu::vu_settled(v)) {return vu::out(budget, left, 0x%04x, vu::Park);}",
                          p.wait_head, p.wait_head));
        line(b, core::fmt("\t\t\t\tlap = 0x%04x;", p.wait_head));
    }
    line(b, "\t\t\t\tif (left <= 0) {return vu::out(budget, left, tg, vu::Leave);}");
    line(b, "\t\t\t\tpc = tg;");
    line(b, "\t\t\t} else {");
    if (p.wait_role == 1) line(b, "\t\t\t\tlap = ~u32(0);");
    line(b, core::fmt("\t\t\t\tpc = 0x%04x;", (pc + 16) & mask));
    line(b, "\t\t\t}");
    line(b, "\t\t\tcontinue;");
}

// The registers no pair of the program writes, vf0 aside; none where a pair
// goes to the interpreter, which may write any.
uint32_t unwritten(const Analysis& an, Unit unit) {
    uint32_t written = 1;
    std::string scratch;
    for (size_t d = 0; d < an.pairs.size(); d++) {
        const Pair& p = an.pairs[d];
        if (p.order == 3 && !p.i_bit) return 0;
        if (emit_upper(scratch, p.upper, p.flag_work, nullptr)) return 0;
        written |= 1u << upper_target(p.upper);
        if (p.i_bit || p.branch != 0) continue;
        if (emit_lower(scratch, p.lower, uint32_t(8 * d), unit == Unit::VU0 ? "vu::VU0_MEM" : "vu::VU1_MEM", "v.q_next",
                       true))
            return 0;
        if (lower_writes_vf(p.lower)) written |= 1u << ((p.lower >> 16) & 31);
        scratch.clear();
    }
    return ~written;
}

void run_procedure(std::string& b, const Vu_Program& prog, size_t index, Unit unit, uint32_t status_kept,
                   Vu_Tally& tally) {
    const bool kick_before = text_can_xgkick;
    text_can_xgkick = can_kick(prog.words);
    const Analysis an = analyze(prog.words, prog.mask, prog.entries, unit, status_kept);
    const Delays dl = delay_pairs(an.pairs, prog.mask, {});
    text_counts_cycles = counts_cycles(an.pairs, prog.mask);
    const uint32_t mask = unit_mask(unit);
    const size_t n = an.pairs.size();
    const bool with_cache = !prog.entries.empty();
    Clamp_Cache cache;
    cache_start(cache);
    Clamp_Cache* c = with_cache ? &cache : nullptr;
    cache.fixed = unwritten(an, unit);

    line(b, core::fmt("u64 run_%d(u32 start, i32* budget) {", index));
    line(b, core::fmt("\tauto& v = vu::vu%d;", uint32_t(unit)));
    bool waits = false;
    for (const Pair& p : an.pairs) waits = waits || p.wait_role != 0;
    if (waits) line(b, "\tu32 lap = ~u32(0);\n\t(void)lap;");
    line(b, "\tauto& vf = v.vf;\n\tauto& vi = v.vi;\n\t(void)vf;\n\t(void)vi;");
    const size_t fixed_at = b.size();
    line(b, "\ti32 left = *budget;\n\tu32 pc = start;\n\tfor (;;) {\n\t\tswitch (pc) {");
    bool ended = true, open = false;
    for (size_t d = 0; d < n; d++) {
        if (!prog.mask.empty() && !prog.mask[d]) continue;
        const Pair& p = an.pairs[d];
        const uint32_t pc = uint32_t(8 * d);
        // Only where control enters (entries and dispatch targets): a case
        // of its own for every pair would end the locals that hold registers
        // read again a pair later, and each label is a join the host
        // compiler carries no value into. A start anywhere else takes the
        // default case, which hands the pair back to the interpreter.
        if (ended || !with_cache || an.targets[d]) {
            if (open) line(b, ended ? "\t\t}" : "\t\t}\n\t\t[[fallthrough]];");
            line(b, core::fmt("\t\tcase 0x%04x: {", pc));
            open = true;
            cache_clear(cache);
        }
        ended = true;
        if (slot_conflict(an.pairs, d)) {
            line(b, ret(pc, "Leave"));
        } else if (p.i_bit || p.branch == 0) {
            if (p.e_bit) {
                emit_step(b, p, pc, unit, tally, c, p.q_pending, p.p_pending);
                const Pair slot = d + 1 < n ? an.pairs[d + 1] : classify_pair(0, 0);
                const Qp_Sets after = qp_after(p, p.q_pending, p.p_pending);
                emit_step(b, slot, pc + 8, unit, tally, c, after.q, after.p);
                line(b, ret((pc + 16) & mask, "End"));
            } else {
                if (dl.history[d]) {
                    const uint32_t h = vi_written(p.upper, p.lower);
                    if (h & (1u << 20))
                        line(b, core::fmt("\t\t\tvu::vih_push(v, 0x%x | u32(vi[%d]));", h, (h >> 16) & 15));
                    else line(b, core::fmt("\t\t\tvu::vih_push(v, 0x%x);", h));
                }
                emit_step(b, p, pc, unit, tally, c, p.q_pending, p.p_pending);
                if (d + 1 < n && (prog.mask.empty() || prog.mask[d + 1])) ended = false;
                else line(b, ret((pc + 8) & mask, "Leave"));
            }
        } else {
            branch_text(b, an, dl, d, unit, tally, c);
        }
    }
    if (open) line(b, "\t\t}");
    line(b, "\t\tdefault:\n\t\t\treturn vu::out(budget, left, pc, vu::Leave);\n\t\t}\n\t}\n}\n");
    std::string fixed;
    for (uint32_t r = 1; r < 32; r++)
        if ((cache.fixed_used >> r) & 1) line(fixed, core::fmt("\tconst f4 c%d_0 = clamp4(vf[%d].f);", r, r));
    b.insert(fixed_at, fixed);
    text_can_xgkick = kick_before;
}

}  // namespace

std::string vu_package_text(std::span<const Vu_Program> programs, Unit unit, std::string_view runtime,
                            Vu_Tally& tally, int64_t& pairs) {
    const uint32_t u = uint32_t(unit);
    const uint32_t status_kept = status_kept_of(programs);
    std::string b;
    line(b, "// Generated by loomwork. Do not edit.");
    const std::string path = mips::import_path(runtime, true);
    const size_t colon = path.find(':');
    line(b, core::fmt("#include \"%s/native/native_source.h\"\n", colon == std::string::npos ? path : path.substr(colon + 1)));
    line(b, core::fmt("namespace vu%d {", u));
    line(b, "using namespace ::lw::types;\nnamespace vu = ::lw::vu;\n");
    b += VU_HELPERS;
    if (unit == Unit::VU0) b += VU_DIV_FLAGS;
    b += '\n';
    std::string reg = "void register_fn() {\n";
    pairs = 0;
    for (size_t p = 0; p < programs.size(); p++) {
        const Vu_Program& prog = programs[p];
        if (prog.mask.empty()) {
            write_code_table(b, core::fmt("code_%d", p), prog.words);
            reg += core::fmt("\tvu::vu1_register(code_%d, run_%d, 0x%03x);\n", p, p, status_kept);
            pairs += int64_t(prog.words.size() / 2);
        } else {
            const auto spans = ranges(prog.mask);
            reg += core::fmt("\tvu::vu%d_register_ranges({", u);
            for (size_t k = 0; k < spans.size(); k++) {
                const auto [lo, hi] = spans[k];
                const size_t end = std::min<size_t>(2 * size_t(hi), prog.words.size());
                write_code_table(b, core::fmt("code_%d_%d", p, k),
                                 std::span(prog.words).subspan(std::min<size_t>(2 * size_t(lo), end), end - std::min<size_t>(2 * size_t(lo), end)));
                reg += core::fmt("%s{0x%04x, code_%d_%d}", k == 0 ? "" : ", ", lo * 8, p, k);
                pairs += int64_t(hi - lo);
            }
            reg += core::fmt("}, run_%d, 0x%03x);\n", p, status_kept);
        }
        run_procedure(b, prog, p, unit, status_kept, tally);
    }
    reg += "}\n";
    b += reg;
    line(b, core::fmt("\n}  // namespace vu%d", u));
    return b;
}

bool vu_generate(const mips::Image& image, const std::string& out, std::string_view runtime,
                 const std::string& capture_path, Unit unit, Vu_Tally& tally, uint64_t& programs) {
    programs = 0;
    if (unit == Unit::VU0 && capture_path.empty()) return true;
    const Found found = find_programs(image, capture_path, unit);
    if (!found.ok) return false;
    int64_t pairs = 0;
    const std::string text = vu_package_text(found.programs, unit, runtime, tally, pairs);
    const std::string dir = core::fmt("%s/vu%d", out, uint32_t(unit));
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string path = dir + "/code.cpp";
    const core::Error e = core::write_whole(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (e) {
        std::fputs(core::fmt("cannot write %s %v\n", path, e).c_str(), stderr);
        return false;
    }
    std::fputs(core::fmt("%d VU%d programs, %d pairs -> %s\n", found.programs.size(), uint32_t(unit), pairs, path).c_str(),
               stdout);
    programs = found.programs.size();
    return true;
}

}  // namespace recomp::vu
