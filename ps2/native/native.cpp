// The boot step that puts native.bin to work: the file is read, checked
// against the mods' hooked set, bound with the EE import table, its
// functions entered into the native function table over a text range that
// spans them all, and its compiled VU programs handed to the units. The code
// stays mapped for the whole run.
#include "core/core.h"
#include "core/core_native.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"
#include "ps2/native/native_source.h"
#include "ps2/vu/vu.h"

namespace ps2::native {

namespace {

constexpr std::string_view HOOKS_PREFIX = "mod_hooks:";

std::string hooks_name(uint64_t hash) { return core::fmt("mod_hooks:%016x", hash); }

std::string hooked_refusal(const std::string& file, uint64_t hash) {
    const std::string mods = hash != 0 ? core::fmt("hooked set %016x", hash) : "none";
    return core::fmt("built for %s, the mods hook %s: convert or build it again for this mod set (the recomp option "
                     "mod_hooks)",
                     file, mods);
}

}  // namespace

std::string hooked_set_check(std::span<const uint8_t> bytes, uint64_t hash, uint32_t arch) {
    const core::Native_Slots s = core::native_slots(bytes, arch);
    if (!s.error.empty()) return {};
    std::string_view built;
    bool has_built = false;
    for (std::string_view n : s.names)
        if (n.starts_with(HOOKS_PREFIX)) built = n, has_built = true;
    const std::string wanted = hash != 0 ? hooks_name(hash) : std::string();
    if (has_built == (hash != 0) && (!has_built || built == wanted)) return {};
    const std::string file = has_built ? core::fmt("hooked set %s", built.substr(HOOKS_PREFIX.size())) : "no hooked set";
    return hooked_refusal(file, hash);
}

std::string hooked_set_text(uint64_t built, uint64_t hash) {
    return hooked_refusal(built != 0 ? core::fmt("hooked set %016x", built) : "no hooked set", hash);
}

std::vector<vu::Micro_Range> span_ranges(const core::Native_Image& image, const core::Native_Span& span) {
    std::vector<vu::Micro_Range> out;
    out.reserve(span.range_count);
    for (uint32_t k = 0; k < span.range_count; k++) {
        const core::Native_Range& r = image.ranges[span.range_first + k];
        out.push_back({r.start, std::span<const uint32_t>(image.pool).subspan(r.pool_index, r.count)});
    }
    return out;
}

void vu_programs_register(const core::Native_Image& image) {
    if (image.spans.empty() || core::env_get("VUNATIVE") == "0") return;
    bool has[2] = {false, false};
    uint32_t reads[2] = {0, 0};
    for (const core::Native_Span& s : image.spans) {
        if (s.kind > 1) continue;
        has[s.kind] = true;
        reads[s.kind] |= vu::micro_status_reads(span_ranges(image, s));
    }
    uint32_t widened[2];
    for (int u = 0; u < 2; u++) {
        widened[u] = vu::status_mask_widen(reads[u]);
        vu::status_read_mask[u] = has[u] ? widened[u] : 4095;
    }
    int count = 0;
    for (const core::Native_Span& s : image.spans) {
        if (s.kind > 1) continue;
        vu::vu_micro_register(s.kind, span_ranges(image, s), image.code + s.code_offset, widened[s.kind]);
        count++;
    }
    core::eprintf_line("native: %d VU microprograms", count);
}

bool load_native(const std::string& path, uint64_t hash, uint32_t arch) {
    const std::string mode = core::env_get("NATIVE");
    if (mode == "0") {
        core::eprint_line("native: NATIVE=0, and there are no recompiled functions to keep");
        return false;
    }
    spin_on = core::env_get("SPIN") != "0";
    if (!mem::ram_base) {
        core::eprint_line("native: load_native comes after init, which maps RAM");
        return false;
    }
    if (source_register) return load_source(path, hash);
    core::Page_Bytes file = core::file_read_pages(path);
    if (file.err) {
        core::eprintf_line("native: %s: %v", path, file.err);
        return false;
    }
    if (std::string why = hooked_set_check(file.bytes, hash, arch); !why.empty()) {
        core::eprintf_line("native: %s: %s", path, why);
        core::file_free_pages(file.bytes);
        return false;
    }
    // The runner runs the System V convention's code, as the tool on this
    // host writes it.
    const bool sysv = arch == core::NATIVE_ARCH_SYSV;
    core::Import_Map imports = native_imports(nullptr, sysv);
    if (hash != 0) imports.emplace(hooks_name(hash), 0);
    // Fault sites are served where RAM has its fenced reservation.
    core::Native_Load load = core::native_load(file.bytes, imports, arch, mem::fastmem_mask());
    core::file_free_pages(file.bytes);
    if (!load.error.empty()) {
        core::eprintf_line("native: %s: %s", path, load.error);
        return false;
    }
    core::Native_Image& image = load.image;
    if (image.functions.empty()) {
        core::eprintf_line("native: %s: no functions", path);
        core::native_free(&image);
        return false;
    }
    uint32_t lo = image.functions[0].address, hi = lo;
    for (const core::Native_Func& f : image.functions) {
        lo = std::min(lo, f.address);
        hi = std::max(hi, f.address);
    }
    // A table entry per word of the range: a range wider than RAM, or one
    // that wraps the address space, is no text this machine can hold.
    if (uint64_t(hi) + 4 - lo > mem::RAM_SIZE || uint64_t(hi) + 4 > 0xFFFFFFFFull) {
        core::eprintf_line("native: %s: functions at %08x-%08x do not fit one text range of RAM's size", path, lo,
                           hi);
        core::native_free(&image);
        return false;
    }
    hi += 4;
    cpu::native_sysv = sysv;
    cpu::text_range(lo, hi);
    if (mode == "interp") {
        // The file is checked and bound as for a native run, so that the
        // two runs of a disc differ only in who runs the EE code.
        core::eprintf_line("native: NATIVE=interp: %d functions from %s left to the interpreter (%08x-%08x)",
                           image.functions.size(), path, lo, hi);
        image.functions.clear();
        text_watch_reset();
    }
    if (!image.fault_sites.empty()) {
        fault_sites_add(image.code, image.fault_sites);
        core::eprintf_line("native: fastmem: %d fault sites", image.fault_sites.size());
    }
    for (const core::Native_Func& f : image.functions)
        cpu::fn_set(f.address, reinterpret_cast<cpu::Native_Fn>(image.code + f.code_offset));
    if (mode != "interp") {
        core::eprintf_line("native: %d functions from %s, standalone (%08x-%08x)", image.functions.size(), path, lo,
                           hi);
        text_watch_load(image);
    }
    vu_programs_register(image);
    // The code, and the pool that registered VU programs refer to, stay for
    // the whole run.
    image.functions = {};
    image.labels = {};
    static auto* kept = new std::vector<core::Native_Image>();
    kept->push_back(std::move(image));
    return true;
}

void native_fail(const std::string& message) { cpu::ee_fatal("%s", message); }

}  // namespace ps2::native
