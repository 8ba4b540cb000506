// Learned functions on the EE side: native code for guest functions, loaded
// from blobs in the native code file format, valid only while guest memory
// still holds the words it was compiled from. Lookups are memoised per entry
// and compare the words again only after code_epoch has moved.
#include <unordered_map>
#include <vector>

#include "core/coldsort/coldsort.h"
#include "core/core_native.h"
#include "core/core_snap.h"
#include "ps2/cpu/cpu.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/interp/interp.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"

namespace ps2::native {

using cpu::Learned_Run;
using cpu::learned_top;
using interp::branch_exit;
using interp::interp_loop;
using interp::interp_unwind_find;
using interp::unwind_learned;

namespace {

constexpr uint32_t SPAN_EE_FUNCTION = 4;

std::unordered_map<uint32_t, std::vector<Learned_Fn>>* learned_map;

struct Memo {
    uint32_t key;  // address | 1 when the entry holds that address's list
    std::vector<Learned_Fn>* list;
};
Memo learned_memo[4096];

cpu::Learned_Stats& counts = cpu::learned_counts;

bool hook_added;

void on_state_save(int64_t) {}

void on_state_load(int64_t) {
    learned_gen++;
    mem::code_pages_clear_all();
}

std::string check_blob(const core::Native_Image& b) {
    if (!b.functions.empty() || !b.labels.empty()) return "not a learned blob";
    for (const core::Native_Span& s : b.spans)
        if (s.kind != SPAN_EE_FUNCTION || s.range_count != 1) return "a span that is not a learned EE function";
    for (const core::Native_Span& s : b.spans) {
        const core::Native_Range& r = b.ranges[s.range_first];
        const uint64_t end = uint64_t(r.start) + 4 * uint64_t(r.count);
        if ((r.start & 0xFE000003) != 0 || r.count == 0 || r.count > (mem::RAM_SIZE - r.start) / 4 ||
            s.address < r.start || s.address >= end)
            return "a learned function outside RAM";
    }
    return {};
}

}  // namespace

void learned_epoch_hook() {
    if (hook_added) return;
    hook_added = true;
    core::snap_hooks.push_back({on_state_save, on_state_load, nullptr, nullptr});
}

bool load_learned_blob(std::span<const uint8_t> bytes, const char* name) {
    if (!mem::ram_base) {
        core::eprint_line("learned: load_learned comes after init, which maps RAM");
        return false;
    }
    // Learned code is bound in the convention of the bound native code, which
    // its runtime calls enter.
    core::Native_Load load = core::native_load(bytes, native_imports(nullptr, cpu::native_sysv),
                                               cpu::native_sysv ? core::NATIVE_ARCH_SYSV : core::NATIVE_ARCH);
    std::string err = load.error;
    if (err.empty()) {
        err = check_blob(load.image);
        if (!err.empty()) core::native_free(&load.image);
    }
    if (!err.empty()) {
        core::eprintf_line("learned: %s: %s", name, err);
        return false;
    }
    core::Native_Image& blob = load.image;
    if (!learned_map) {
        learned_map = new std::unordered_map<uint32_t, std::vector<Learned_Fn>>();
        learned_epoch_hook();
    }
    for (const core::Native_Span& s : blob.spans) {
        const core::Native_Range& r = blob.ranges[s.range_first];
        Learned_Fn fn{};
        fn.start = r.start;
        fn.words = std::span<const uint32_t>(blob.pool).subspan(r.pool_index, r.count);
        fn.code = reinterpret_cast<Learned_Code>(blob.code + s.code_offset);
        fn.epoch = 0;
        fn.verified = false;
        fn.gen = 0;
        (*learned_map)[s.address].push_back(fn);
    }
    std::memset(learned_memo, 0, sizeof learned_memo);
    counts.loaded = true;
    counts.functions += blob.spans.size();
    core::eprintf_line("learned: %d EE functions from %s", blob.spans.size(), name);
    // The functions' words and code stay in use for the rest of the run; the
    // image is kept so that what owns them stays reachable.
    blob.spans = {};
    blob.ranges = {};
    static auto* kept_blobs = new std::vector<core::Native_Image>();
    kept_blobs->push_back(std::move(blob));
    return true;
}

Learned_Code learned_find(uint32_t address) {
    Memo& m = learned_memo[(address >> 2) & 0xFFF];
    if (m.key != (address | 1)) {
        std::vector<Learned_Fn>* list = nullptr;
        if (learned_map) {
            auto it = learned_map->find(address);
            if (it != learned_map->end()) list = &it->second;
        }
        m = {address | 1, list};
    }
    if (!m.list || m.list->empty()) return nullptr;
    std::vector<Learned_Fn>& list = *m.list;
    for (size_t k = 0; k < list.size(); k++) {
        Learned_Fn& v = list[k];
        if (v.verified && v.epoch == mem::code_epoch && v.gen == learned_gen) {
            counts.calls++;
            return v.code;
        }
        const uint32_t n = uint32_t(v.words.size());
        counts.words += n;
        if (std::memcmp(mem::ram_base + v.start, v.words.data(), 4 * size_t(n)) != 0) continue;
        mem::code_pages_mark(v.start, 4 * n);
        v.epoch = mem::code_epoch;
        v.gen = learned_gen;
        v.verified = true;
        counts.calls++;
        if (k != 0) std::swap(list[0], list[k]);
        return list[0].code;
    }
    counts.interpreted++;
    return nullptr;
}

void learned_refuse(std::span<const Learned_Refused> list) {
    std::vector<uint32_t> kept;
    for (const Learned_Refused& e : list) {
        bool has = false;
        if (learned_map) {
            auto it = learned_map->find(e.address);
            has = it != learned_map->end() && !it->second.empty();
        }
        if (!has) kept.push_back(e.address);
    }
    core::coldsort::sort(std::span<uint32_t>(kept));
    size_t distinct = 0;
    for (size_t k = 0; k < kept.size(); k++)
        if (k == 0 || kept[k] != kept[k - 1]) distinct++;
    if (!kept.empty()) learned_epoch_hook();
    core::eprintf_line("learned: %d EE entries left to the interpreter open no LEARN run", distinct);
}

// ---------------------------------------------------------------------------
// The imports that learned native code calls.

namespace {

// Ends an unwind that stops at the learned function l.
void unwind_stop_at(Learned_Run* l) {
    if (unwind_learned == l) {
        unwind_learned = nullptr;
        cpu::state.unwinding = false;
    }
}

void jr_to(uint32_t pc, uint32_t target) {
    Learned_Run* l = learned_top;
    if (!l) return;
    if (target == l->run.ra && cpu::gpr(29)->w[0] == l->run.sp) return;  // its own return
    if (!interp_unwind_find(target, l->run)) return;
    if (!branch_exit(l->entry, pc, target)) interp_loop(l->entry, nullptr, &l->run, target);
    unwind_stop_at(l);
}

}  // namespace

ZL_MS_ABI void learned_jr(uint32_t pc) { jr_to(pc, cpu::gpr(31)->w[0]); }

ZL_MS_ABI void learned_jr_to(uint32_t pc, uint32_t target) { jr_to(pc, target); }

ZL_MS_ABI void learned_goto(uint32_t pc, uint32_t target) {
    Learned_Run* l = learned_top;
    if (!l) {
        cpu::call(target);
        return;
    }
    if (!branch_exit(l->entry, pc, target)) {
        cpu::Cpu& c = cpu::state;
        Learned_Code code = c.cycles < c.next_event ? learned_find(target) : nullptr;
        if (code) {
            cpu::native_enter(code);
        } else {
            core::Learn_Run* learn = core::learn_enabled(core::Learn_Cpu::Ee) ? core::learn_open(core::Learn_Cpu::Ee, target) : nullptr;
            learn = interp_loop(l->entry, learn, &l->run, target);
            if (learn) core::learn_close(learn);
        }
    }
    unwind_stop_at(l);
}

ZL_MS_ABI void learned_left() { unwind_stop_at(learned_top); }

// Nothing in this system fills a table of learned spans for native code to
// enter directly, so native code always takes its ordinary path.
ZL_MS_ABI Learned_Code learned_entry(uint32_t) { return nullptr; }

// A learned record's words outside RAM: device registers answer reads with
// side effects (FIFOs, status bits cleared by reading), so they read as 0;
// the scratchpad and the boot ROM are memory.
uint32_t learn_read_word(uint32_t address) {
    const uint32_t p = address & 0x1FFFFFFF;
    const bool scratchpad = (address & 0xF0000000) == 0x70000000;
    if (!scratchpad && p >= 0x10000000 && p < 0x1FC00000) return 0;
    return mem::rd32(address);
}

}  // namespace ps2::native
