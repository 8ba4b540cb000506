// Blobs of learned R3000 functions: files in the native code format whose
// spans each stand for one guest function (kind 2, one range of words in
// RAM holding the entry). The whole blob is checked before anything is
// registered, so a refused blob leaves the registry as it was.
#include <vector>

#include "core/core.h"
#include "psx/cpu/cpu.h"
#include "psx/native/native.h"

namespace psx::native {

namespace {

constexpr uint32_t SPAN_LEARNED_R3000 = 2;

// The loaded blobs: the registry holds copies of the words, and the code
// stays mapped for the rest of the run.
std::vector<core::Native_Image>* kept;

__attribute__((ms_abi)) void run_events_hook() { cpu::hooks.run_events(); }

std::string check_blob(const core::Native_Image& b) {
    if (!b.functions.empty() || !b.labels.empty()) return "not a learned blob";
    for (const core::Native_Span& s : b.spans) {
        if (s.kind != SPAN_LEARNED_R3000 || s.range_count != 1) return "a span that is not a learned R3000 function";
        const core::Native_Range& r = b.ranges[s.range_first];
        if (!cpu::span_in_ram(r.start, r.count) || s.address < r.start ||
            uint64_t(s.address) >= uint64_t(r.start) + 4 * uint64_t(r.count))
            return "a learned function outside RAM";
    }
    return {};
}

}  // namespace

bool load_learned_file(const std::string& path) {
    core::Page_Bytes f = core::file_read_pages(path);
    if (f.err) {
        core::eprintf_line("learned: %s: %v", path, f.err);
        return false;
    }
    const bool ok = load_learned_blob(f.bytes, path);
    core::file_free_pages(f.bytes);
    return ok;
}

bool load_learned_blob(std::span<const uint8_t> blob, const std::string& path) {
    core::Import_Map table;
    imports(table);
    table["io.run_events"] = uint64_t(uintptr_t(&run_events_hook));
    core::Native_Load load = core::native_load(blob, table);
    std::string err = load.error;
    if (err.empty()) err = check_blob(load.image);
    if (!err.empty()) {
        core::native_free(&load.image);
        core::eprintf_line("learned: %s: %s", path, err);
        return false;
    }
    core::Native_Image& b = load.image;
    for (const core::Native_Span& s : b.spans) {
        const core::Native_Range& r = b.ranges[s.range_first];
        cpu::register_learned(s.address, r.start, std::span<const uint32_t>(b.pool).subspan(r.pool_index, r.count),
                              reinterpret_cast<cpu::Native_Proc>(b.code + s.code_offset));
    }
    core::eprintf_line("learned: %d functions from %s", b.spans.size(), path);
    if (!kept) kept = new std::vector<core::Native_Image>();
    b.functions = {};
    b.labels = {};
    b.spans = {};
    b.ranges = {};
    b.pool = {};
    kept->push_back(std::move(b));
    return true;
}

void learned_blobs_free() {
    cpu::learned_clear();
    if (!kept) return;
    for (core::Native_Image& b : *kept) core::native_free(&b);
    kept->clear();
}

}  // namespace psx::native
