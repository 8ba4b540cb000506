// The checking mode and the start statistics of compiled micro programs.
// A checked start runs twice from the same state, interpreted and compiled,
// compares the two outcomes and reports what differs; the machine always
// goes on with the interpreted outcome, so a faulty program shows itself
// without changing what the game sees. The statistics count per frame which
// starts found a compiled program and list at the end how each program fared.
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "ps2/vu/vu_internal.h"

namespace ps2::vu {

bool vu_stats_on[2] = {false, false};
int64_t vu_starts_compiled[2] = {0, 0};
int64_t vu_starts_interpreted[2] = {0, 0};
int vucheck_reports = 0;

namespace {

constexpr int VUCHECK_MAX_REPORTS = 20;

Vu& unit_vu(int unit) { return unit ? vu1 : vu0; }

// The state a run leaves that the comparison looks at.
struct Outcome {
    Vu vu;
    std::vector<uint8_t> mem;
    uint64_t kick_hash;
    bool parked;
    uint32_t stale;
};

// Floats compare as numbers: a NaN never equals, +0 equals -0.
bool float_same(float a, float b) { return a == b; }

std::string vf_text(const Vf& v) { return core::fmt("%08x %08x %08x %08x", v.u[0], v.u[1], v.u[2], v.u[3]); }

int program_index(int unit, const Vu_Compiled* program) {
    const std::vector<Vu_Compiled*>& list = vu_registries[unit].programs;
    for (size_t k = 0; k < list.size(); k++)
        if (list[k] == program) return int(k);
    return -1;
}

void run_once(int unit, uint32_t pc, bool compiled, Outcome& out) {
    Vu& v = unit_vu(unit);
    vu1_kick_hash = 0;
    vu_run(unit, pc, compiled);
    if (unit == 1) vu1_kick_flush();
    out.vu = v;
    out.mem.assign(v.mem.begin(), v.mem.end());
    out.kick_hash = vu1_kick_hash;
    out.parked = unit == 0 && vu0_parked;
}

}  // namespace

void vucheck(int unit, uint32_t pc, const Vu_Compiled* program) {
    Vu& v = unit_vu(unit);
    uint32_t& stale = unit ? vu1_status_stale : vu0_status_stale;
    const Vu before = v;
    const std::vector<uint8_t> mem_before(v.mem.begin(), v.mem.end());
    const bool parked_before = vu0_parked;

    Outcome in{}, co{};
    run_once(unit, pc, false, in);

    v = before;
    std::memcpy(v.mem.data(), mem_before.data(), mem_before.size());
    vu0_parked = parked_before;
    // The compiled run's XGKICKs only hash: the GIF takes the interpreted packets.
    vu1_kick_mute = true;
    const uint32_t saved_stale = stale;
    stale = 0;
    run_once(unit, pc, true, co);
    co.stale = stale;
    stale = saved_stale;
    vu1_kick_mute = false;

    // The machine goes on with the interpreted outcome.
    v = in.vu;
    std::memcpy(v.mem.data(), in.mem.data(), in.mem.size());
    vu0_parked = in.parked;

    const Vu& a = in.vu;
    const Vu& b = co.vu;
    const bool kick = in.kick_hash != co.kick_hash;
    bool vf = false, vi = false;
    for (int k = 0; k < 32; k++) vf = vf || a.vf[k].q != b.vf[k].q;
    for (int k = 0; k < 16; k++) vi = vi || a.vi[k] != b.vi[k];
    const bool acc = a.acc.q != b.acc.q;
    // pend is always 0 after a run; it counts with Q, whose results it holds.
    const bool q = !float_same(a.q, b.q) || !float_same(a.q_next, b.q_next) || a.pend != b.pend;
    const bool p = !float_same(a.p, b.p) || !float_same(a.p_next, b.p_next);
    // R has no item of its own; it counts with I, its neighbour among the
    // special registers.
    const bool i = !float_same(a.i, b.i) || a.r != b.r;
    const bool clip = a.clip != b.clip;
    const bool mac = a.mac != b.mac;
    const uint32_t kept_bits = ~(co.stale & 0xFFF);
    bool status = ((a.status ^ b.status) & kept_bits) != 0;
    if (!status && a.q_flags != b.q_flags && (co.stale & 0x30) == 0) status = true;
    const bool tpc = a.tpc != b.tpc;
    const bool parked = in.parked != co.parked;
    const bool mem = in.mem != co.mem;
    if (!(kick || vf || vi || acc || q || p || i || clip || mac || status || tpc || parked || mem)) return;
    if (vucheck_reports >= VUCHECK_MAX_REPORTS) return;
    vucheck_reports++;
    core::eprintf_line(
        "vucheck: vu%d program %d entry %04x differs: kick %v vf %v vi %v acc %v q %v p %v i %v clip %v mac %v "
        "(%04x/%04x) status %v (%04x/%04x) tpc %v parked %v mem %v",
        unit, program_index(unit, program), pc, kick, vf, vi, acc, q, p, i, clip, mac, a.mac, b.mac, status,
        a.status, b.status, tpc, parked, mem);
    for (int k = 0; k < 32; k++)
        if (a.vf[k].q != b.vf[k].q) core::eprintf_line("  vf%d %v / %v", k, vf_text(a.vf[k]), vf_text(b.vf[k]));
    for (int k = 0; k < 16; k++)
        if (a.vi[k] != b.vi[k]) core::eprintf_line("  vi%d %04x / %04x", k, a.vi[k], b.vi[k]);
}

void vu_start_count(int unit, uint32_t address) {
    if (!vu_stats_on[unit]) return;
    if (micro_lookup(unit, address)) vu_starts_compiled[unit]++;
    else vu_starts_interpreted[unit]++;
}

bool vu_start_checked(int unit, uint32_t address) {
    if (!vu_check_on) return false;
    const Vu_Compiled* program = micro_lookup(unit, address);
    if (!program) return false;
    vucheck(unit, address, program);
    return true;
}

void vu_starts_report(int64_t frame) {
    for (int u = 0; u < 2; u++) {
        if (!vu_stats_on[u]) continue;
        core::eprintf_line("vu%d starts to f%d: %d compiled, %d interpreted", u, frame, vu_starts_compiled[u],
                           vu_starts_interpreted[u]);
        vu_starts_compiled[u] = vu_starts_interpreted[u] = 0;
    }
}

void vu_stats_dump() {
    for (int u = 0; u < 2; u++) {
        if (!vu_stats_on[u]) continue;
        const std::vector<Vu_Compiled*>& list = vu_registries[u].programs;
        for (size_t k = 0; k < list.size(); k++) {
            const Vu_Compiled& p = *list[k];
            if (p.runs <= 0 && p.checks <= 0) continue;
            const uint32_t start = p.spans.empty() ? 0 : p.spans[0].start;
            core::eprintf_line("vu%d program %d at %04x, %d pairs%s: %d runs, %d checks, %d misses", u, int64_t(k),
                               start, p.pairs, p.code ? ", native" : "", p.runs, p.checks, p.misses);
        }
    }
}

}  // namespace ps2::vu
