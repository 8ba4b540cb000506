// The mods' native code: a blob of recompiled mod functions, taken only when
// every function in it is word for word the mod code now in the region. A
// blob built for another version, set or order of mods (which moves the
// functions) is refused whole, and the mods then run on the interpreter.
#include <cstring>

#include "core/core.h"
#include "core/core_native.h"
#include "ps2/native/mods_internal.h"
#include "ps2/native/native.h"

namespace ps2::native {

namespace {

std::string blob_check(const core::Native_Image& image) {
    if (!image.functions.empty() || !image.labels.empty()) return "not a mods blob";
    for (const core::Native_Span& s : image.spans) {
        if (s.kind != core::NATIVE_SPAN_EE || s.range_count != 1) return "a span that is not a mod function";
        const core::Native_Range& r = image.ranges[s.range_first];
        const uint32_t n = mod_func_words(r.start);
        const uint64_t offset = uint64_t((r.start & 0x0FFFFFFF) - MOD_REGION_LO);
        bool same = r.start == s.address && n != 0 && r.count == n && r.start % 4 == 0 &&
                    offset + 4ull * n <= mod_region.size;
        for (uint32_t i = 0; same && i < n; i++) {
            uint32_t w;
            std::memcpy(&w, mod_region.bytes.data() + offset + 4ull * i, 4);
            same = image.pool[size_t(r.pool_index) + i] == w;
        }
        if (!same) return core::fmt("its function at %08x is not the mods' code", r.start);
    }
    return {};
}

}  // namespace

std::string load_mods(const std::string& path) {
    if (mod_region.bytes.empty())
        return core::fmt("mods: %s: no mods in the region (load_mods comes after mods_load)", path);
    core::Page_Bytes file = core::file_read_pages(path);
    if (file.err) return core::fmt("mods: %s: %v", path, file.err);
    // The mods' code is entered as the game's is: of the bound convention.
    core::Native_Load load = core::native_load(file.bytes, native_imports(nullptr, cpu::native_sysv),
                                               cpu::native_sysv ? core::NATIVE_ARCH_SYSV : core::NATIVE_ARCH);
    core::file_free_pages(file.bytes);
    std::string why = load.error.empty() ? blob_check(load.image) : load.error;
    if (!why.empty()) {
        if (load.image.code) core::native_free(&load.image);
        return core::fmt("mods: %s: %s", path, why);
    }
    core::Native_Image& image = load.image;
    for (const core::Native_Span& s : image.spans)
        mod_native_set(s.address, reinterpret_cast<cpu::Native_Fn>(image.code + s.code_offset));
    mod_native_resolve();
    core::eprintf_line("mods: %d functions from %s", image.spans.size(), path);
    // The code stays mapped for the run; the region's entries point into it.
    image.spans = {};
    image.ranges = {};
    image.pool = {};
    return {};
}

}  // namespace ps2::native
