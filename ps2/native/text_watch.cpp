// The code watch over native.bin's functions. The file names, per function,
// the guest words it was compiled from; their pages carry the text mark, so
// every store there (native code, the interpreter, the bus's devices) comes
// here. A function whose words no longer match its code leaves the function
// table, and its entry is redirected to the interpreter for the native
// callers that reach it by a direct call; once every word is back it is
// native again. Stores are compared at once; a slice handed to a device is
// written after it is handed out, so those functions wait, interpreted, for
// the next settle (a cache flush, a state load, a program load).
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/core_code.h"
#include "core/core_native.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"
#include "ps2/native/text_watch_internal.h"

namespace ps2::native {

namespace {

// mov ecx, entry; mov rax, text_redirect; jmp rax
constexpr size_t REDIRECT_BYTES = 17;
// A near function's entry (call of the trampoline, ret) before its near body,
// where direct callers land: its redirection starts in the body, and the
// entry jumps to it.
constexpr size_t NEAR_HEAD = 6;
constexpr size_t PATCH_MAX = NEAR_HEAD + REDIRECT_BYTES;
constexpr uint64_t DROP_LINES_MAX = 16;

struct Watched_Entry {
    uint32_t address;
    uint8_t* code;
    bool owner;  // the function table's entry for the address is this code
};

struct Watched {
    uint32_t entry;
    uint32_t start;  // RAM offset of the first word
    uint32_t count;
    const uint32_t* words;
    std::vector<uint8_t> differs;  // per word: RAM holds another value
    uint32_t ndiff = 0;
    bool dropped = false;
    bool queued = false;  // written through a slice, not compared since
    bool redirectable = false;
    uint8_t* code = nullptr;
    uint8_t saved[PATCH_MAX] = {};
    size_t patch_len = 0;  // bytes the redirection overwrites
    std::vector<Watched_Entry> entries;
};

// Host-side bookkeeping over host code: never part of machine state, and
// settled again from RAM after every state load.
std::vector<Watched> watched;
std::vector<std::vector<uint32_t>> page_fns;
std::vector<uint32_t> queue;
Text_Watch_Stats stats;

ZL_MS_ABI void text_redirect(uint32_t address) { cpu::call_win(address); }
void text_redirect_sysv(uint32_t address) { cpu::call_sysv(address); }

// The frame's start as func_begin writes it for this target: the four pushes,
// the optional ones, the frame and the context slot, then the load of the
// state base. The redirection overwrites bytes of it only.
bool prologue_at(const uint8_t* p, const uint8_t* end) {
    static constexpr uint8_t pushes[] = {0x53, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56};
    // x64_sysv near functions: the entry, then the near body's pushes of r13,
    // r14 and the context, then the cache reloads and the event poll (a
    // compare and a jcc, ten bytes or more), which no label of the function
    // lies inside.
    static constexpr uint8_t near_body[] = {0x41, 0x55, 0x41, 0x56, 0x57};
    if (cpu::native_sysv && size_t(end - p) >= PATCH_MAX && p[0] == 0xE8 && p[5] == 0xC3)
        return std::memcmp(p + NEAR_HEAD, near_body, sizeof near_body) == 0;
    auto has = [&](std::initializer_list<uint8_t> bytes) {
        if (size_t(end - p) < bytes.size() || !std::equal(bytes.begin(), bytes.end(), p)) return false;
        p += bytes.size();
        return true;
    };
    const uint8_t* const start = p;
    if (size_t(end - p) < sizeof pushes || std::memcmp(p, pushes, sizeof pushes) != 0) return false;
    p += sizeof pushes;
    has({0x41, 0x57, 0x55});
    has({0x56, 0x57});
    if (!has({0x48, 0x83, 0xEC}) || end - p < 1) return false;
    p++;
    // mov [rsp + slot], rcx (Windows) or rdi (System V): the context.
    if (!has({0x48, 0x89, uint8_t(cpu::native_sysv ? 0x7C : 0x4C), 0x24}) || end - p < 1) return false;
    p++;
    if (!has({0x48, 0x8B, 0x1D}) || end - p < 4) return false;
    return size_t(p + 4 - start) >= REDIRECT_BYTES;
}

uint32_t ram_word(uint32_t offset) {
    uint32_t w;
    std::memcpy(&w, mem::ram_base + offset, 4);
    return w;
}

void drop(Watched& f) {
    f.dropped = true;
    stats.drops++;
    // A slice's function waits for its compare without a line of its own.
    if (f.ndiff != 0 && ++stats.logged <= DROP_LINES_MAX)
        core::eprintf_line("native: %08x: its text changed; interpreted until it is restored", f.entry);
    for (const Watched_Entry& e : f.entries)
        if (e.owner) cpu::fn_set(e.address, nullptr);
    if (!f.redirectable) {
        // Direct callers would still run the old code: nothing native may run.
        core::eprintf_line("native: %08x: its entry cannot be redirected; every function interpreted", f.entry);
        cpu::fn_table_enable(false);
        return;
    }
    // A near function's entry jumps over its call to the body's redirection.
    uint8_t patch[PATCH_MAX] = {0xEB, uint8_t(NEAR_HEAD - 2), 0xCC, 0xCC, 0xCC, 0xCC};
    uint8_t* r = patch + (f.patch_len == PATCH_MAX ? NEAR_HEAD : 0);
    // mov ecx | edi, entry (the first argument); mov rax, redirect; jmp rax
    r[0] = uint8_t(cpu::native_sysv ? 0xBF : 0xB9);
    std::memcpy(r + 1, &f.entry, 4);
    r[5] = 0x48;
    r[6] = 0xB8;
    const uint64_t target = cpu::native_sysv ? reinterpret_cast<uint64_t>(&text_redirect_sysv)
                                             : reinterpret_cast<uint64_t>(&text_redirect);
    std::memcpy(r + 7, &target, 8);
    r[15] = 0xFF;
    r[16] = 0xE0;
    core::code_write(f.code, patch, f.patch_len);
}

void restore(Watched& f) {
    f.dropped = false;
    stats.restores++;
    if (f.redirectable) core::code_write(f.code, f.saved, f.patch_len);
    for (const Watched_Entry& e : f.entries)
        if (e.owner) cpu::fn_set(e.address, reinterpret_cast<cpu::Native_Fn>(e.code));
}

// The function's words from i0 up to i1 compared with RAM again.
void compare(Watched& f, uint32_t i0, uint32_t i1) {
    for (uint32_t i = i0; i < i1; i++) {
        const uint8_t d = ram_word(f.start + 4 * i) != f.words[i];
        f.ndiff += d;
        f.ndiff -= f.differs[i];
        f.differs[i] = d;
    }
}

void follow(Watched& f) {
    const bool native = f.ndiff == 0 && !f.queued;
    if (!native && !f.dropped) drop(f);
    else if (native && f.dropped) restore(f);
}

void changed(uint32_t offset, uint32_t length, bool stored) {
    if (length == 0) return;
    const uint64_t end = uint64_t(offset) + length;
    for (uint32_t p = offset >> mem::CODE_PAGE_SHIFT; p <= uint32_t((end - 1) >> mem::CODE_PAGE_SHIFT); p++) {
        if (end <= text_span_lo[p] || offset >= text_span_hi[p]) continue;
        for (uint32_t id : page_fns[p]) {
            Watched& f = watched[id];
            const uint64_t lo = std::max<uint64_t>(offset, f.start);
            const uint64_t hi = std::min<uint64_t>(end, f.start + 4ull * f.count);
            if (lo >= hi) continue;
            if (stored) {
                stats.stores++;
                compare(f, uint32_t((lo - f.start) / 4), uint32_t((hi - f.start + 3) / 4));
            } else if (!f.queued) {
                f.queued = true;
                queue.push_back(id);
            }
            follow(f);
        }
    }
}

void settle_one(Watched& f) {
    f.queued = false;
    if (std::memcmp(mem::ram_base + f.start, f.words, 4ull * f.count) == 0) {
        std::fill(f.differs.begin(), f.differs.end(), uint8_t(0));
        f.ndiff = 0;
    } else {
        compare(f, 0, f.count);
    }
    follow(f);
}

void settle(bool all) {
    if (all) {
        // The first full settle, once the program is in RAM, starts the
        // watch; until then nothing guest ran.
        mem::text_changed = changed;
        for (Watched& f : watched) settle_one(f);
    } else {
        for (uint32_t id : queue)
            if (watched[id].queued) settle_one(watched[id]);
    }
    queue.clear();
}

}  // namespace

uint32_t text_span_lo[mem::CODE_PAGES];
uint32_t text_span_hi[mem::CODE_PAGES];

void text_watch_reset() {
    for (uint8_t& m : mem::code_pages) m &= uint8_t(~mem::CODE_PAGE_TEXT);
    watched.clear();
    page_fns.clear();
    std::fill(std::begin(text_span_lo), std::end(text_span_lo), mem::RAM_SIZE);
    std::fill(std::begin(text_span_hi), std::end(text_span_hi), 0u);
    queue.clear();
    stats = {};
    mem::text_changed = nullptr;
    mem::text_settle = nullptr;
}

void text_watch_load(const core::Native_Image& image) {
    text_watch_reset();
    // Each function's code runs from its entry up to the next function's;
    // its interior entries lie in between.
    std::vector<const core::Native_Span*> fns;
    for (const core::Native_Span& s : image.spans)
        if (s.kind == core::NATIVE_SPAN_EE && s.range_count == 1) fns.push_back(&s);
    if (fns.empty()) return;
    std::sort(fns.begin(), fns.end(),
              [](const core::Native_Span* x, const core::Native_Span* y) { return x->code_offset < y->code_offset; });
    std::vector<core::Native_Func> entries(image.functions);
    std::sort(entries.begin(), entries.end(),
              [](const core::Native_Func& x, const core::Native_Func& y) { return x.code_offset < y.code_offset; });
    page_fns.assign(mem::CODE_PAGES, {});
    size_t e = 0;
    for (size_t k = 0; k < fns.size(); k++) {
        const core::Native_Span& s = *fns[k];
        const core::Native_Range& r = image.ranges[s.range_first];
        const uint32_t m = r.start & 0x0FFFFFFF;
        const uint64_t next = k + 1 < fns.size() ? fns[k + 1]->code_offset : ~uint64_t(0);
        Watched f;
        f.entry = s.address;
        f.start = m;
        f.count = r.count;
        f.words = image.pool.data() + r.pool_index;
        f.code = image.code + s.code_offset;
        while (e < entries.size() && entries[e].code_offset < s.code_offset) e++;
        for (; e < entries.size() && entries[e].code_offset < next; e++) {
            uint8_t* code = image.code + entries[e].code_offset;
            f.entries.push_back({entries[e].address, code,
                                 cpu::fn_get(entries[e].address) == reinterpret_cast<cpu::Native_Fn>(code)});
        }
        // Only text in RAM, as one range, can be watched; other functions
        // keep their code whatever the guest writes.
        const bool in_ram = r.start < 0xB0000000 && ((mem::MIRROR_SEGMENTS >> (r.start >> 28)) & 1) &&
                            r.count != 0 && uint64_t(m) + 4ull * r.count <= mem::RAM_SIZE;
        if (!in_ram) continue;
        f.redirectable = prologue_at(f.code, image.code + image.code_len);
        f.patch_len = f.redirectable && f.code[0] == 0xE8 ? PATCH_MAX : REDIRECT_BYTES;
        if (f.redirectable) std::memcpy(f.saved, f.code, f.patch_len);
        f.differs.assign(f.count, 0);
        const uint32_t id = uint32_t(watched.size());
        for (uint32_t p = m >> mem::CODE_PAGE_SHIFT; p <= (m + 4 * (f.count - 1)) >> mem::CODE_PAGE_SHIFT; p++) {
            page_fns[p].push_back(id);
            text_span_lo[p] = std::min(text_span_lo[p], m);
            text_span_hi[p] = std::max(text_span_hi[p], m + 4 * f.count);
            mem::code_pages[p] |= mem::CODE_PAGE_TEXT;
        }
        watched.push_back(std::move(f));
    }
    mem::text_settle = settle;
}

bool text_dropped(uint32_t entry) {
    for (const Watched& f : watched)
        if (f.entry == entry) return f.dropped;
    return false;
}

Text_Watch_Stats text_watch_stats() {
    Text_Watch_Stats s = stats;
    s.functions = watched.size();
    s.redirectable = 0;
    for (const Watched& f : watched) s.redirectable += f.redirectable;
    return s;
}

}  // namespace ps2::native
