// The mod region: EE address space above RAM that the console does not have,
// where the mods' segments sit at their link addresses with the mod stack and
// its guard word behind them. It marks which words are mod code (the bus
// refuses stores there), keeps the mods' native entries, and counts how
// calls into it were run.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/mem/mem.h"
#include "ps2/native/mods_internal.h"
#include "ps2/native/native.h"

namespace ps2::native {

// Holds the one loaded region and answers questions about addresses in it. mod_ram_load checks the
// images, builds the region in a local and publishes it at the end; mod_ram_free undoes that.
// Lookups turn an address into a region offset, then use the sorted spans for function lengths or
// the per-word tables for code marks and native entries. The bus keeps its own copies of the
// pointer and size, so bus_attach must follow each load and free.
Mod_Region mod_region;
uint64_t mod_native_calls = 0;
uint64_t mod_interp_calls = 0;

namespace {

constexpr const char* REGION_AREA = "ee.mods";

// One watched mapping of the largest region for the whole process: the
// write watch keeps its ranges for good, and a region loaded again (tests
// install more than once) takes its first bytes.
std::span<uint8_t> region_memory() {
    static std::span<uint8_t> m;
    if (m.empty()) m = core::snap_map(MOD_REGION_MAX);
    return m;
}

void bus_attach() {
    mem::mod_region = mod_region.bytes.empty() ? nullptr : mod_region.bytes.data();
    mem::mod_region_size = mod_region.size;
    mem::mod_code_check = mod_region.size ? mod_code_check : nullptr;
}

// The region offset of a word-aligned address in the region, or false.
bool word_offset(uint32_t address, uint32_t& offset) {
    const mem::Mod_Offset m = mem::mod_offset(address);
    if (!m.inside || mod_region.size == 0 || address % 4 != 0) return false;
    offset = m.offset;
    return true;
}

}  // namespace

std::string mod_ram_load(std::span<const mods::Mod_Image> images, std::span<const std::string> ids) {
    CORE_CHECK(images.size() == ids.size(), "mod_ram_load: %d images, %d ids", images.size(), ids.size());
    if (!mod_region.bytes.empty()) return "mod: region loaded twice";
    if (images.empty()) return {};
    uint64_t end = MOD_REGION_LO;
    for (size_t i = 0; i < images.size(); i++) {
        const mods::Mod_Image& m = images[i];
        if (m.low < MOD_REGION_LO || m.high > MOD_REGION_HI)
            return core::fmt("mod %s: image %08x-%08x is outside the mod region", ids[i], m.low, m.high);
        // Image ranges are half open, so an image may start exactly where another ends.
        for (size_t j = 0; j < i; j++)
            if (m.low < images[j].high && images[j].low < m.high)
                return core::fmt("mod %s and mod %s: images %08x-%08x and %08x-%08x overlap", ids[j], ids[i],
                                 images[j].low, images[j].high, m.low, m.high);
        end = std::max<uint64_t>(end, m.high);
    }
    // The guard goes at the next multiple of 16 after the highest image, and the total is rounded
    // up to 4096. With images ending at 0E001234, the guard offset is 1240 hex, the size 6000 hex
    // and the stack top 0E006000; the stack gets the rounding as extra room.
    const uint64_t guard = (end - MOD_REGION_LO + 15) / 16 * 16;
    const uint64_t size = (guard + 4 + MOD_STACK_BYTES + 4095) / 4096 * 4096;
    if (size > MOD_REGION_MAX)
        return core::fmt("mod: images and stack need %d bytes, the region has %d", size, MOD_REGION_MAX);

    Mod_Region r;
    r.size = uint32_t(size);
    r.bytes = region_memory().first(size);
    // The mapping is reused between loads, so clear what an earlier region may have left. Bytes
    // that no segment fills also start as zero.
    std::memset(r.bytes.data(), 0, size);
    r.marks.assign(size / 4, 0);
    for (size_t i = 0; i < images.size(); i++) {
        for (const mods::Mod_Segment& s : images[i].segments)
            if (!s.bytes.empty())
                std::memcpy(r.bytes.data() + (s.address - MOD_REGION_LO), s.bytes.data(), s.bytes.size());
        for (const mods::Mod_Func& f : images[i].funcs) {
            // Function addresses may carry segment bits, which the mask removes. A function at
            // 2E000100 has offset 100 hex, so its marks start at index 64.
            const uint32_t offset = (f.address & 0x1FFFFFFF) - MOD_REGION_LO, words = f.size / 4;
            if (words > 0) std::fill_n(r.marks.begin() + offset / 4, words, 1);
            r.spans.push_back(Mod_Span{offset, words});
        }
        r.images.push_back(Mod_Region_Image{images[i].low, images[i].high, ids[i]});
    }
    // mod_func_words does a binary search over the spans, which needs them ordered by offset.
    std::stable_sort(r.spans.begin(), r.spans.end(),
                     [](const Mod_Span& a, const Mod_Span& b) { return a.offset < b.offset; });
    r.guard_offset = uint32_t(guard);
    const uint32_t g = MOD_GUARD;
    std::memcpy(r.bytes.data() + guard, &g, 4);
    // The OR equals a sum here: the size is at most 01000000, and that bit and those below it are
    // clear in the region's base. A full region gives 0F000000.
    r.stack_top = MOD_REGION_LO | r.size;
    mod_region = std::move(r);
    core::snap_area_add(mod_region.bytes, REGION_AREA);
    bus_attach();
    return {};
}

// Gives a length just for the exact start of a function. With spans at offsets 100 and 180 hex,
// address 0E000104 finds the second, whose offset differs, and returns 0.
uint32_t mod_func_words(uint32_t address) {
    uint32_t offset;
    if (!word_offset(address, offset)) return 0;
    const auto it = std::lower_bound(mod_region.spans.begin(), mod_region.spans.end(), offset,
                                     [](const Mod_Span& s, uint32_t o) { return s.offset < o; });
    return it != mod_region.spans.end() && it->offset == offset ? it->words : 0;
}

void mod_native_set(uint32_t address, cpu::Native_Fn entry) {
    uint32_t offset = 0;
    CORE_CHECK(word_offset(address, offset), "mod_native_set: %08x is no word of the mod region", address);
    // The table is allocated on the first entry, so a region run wholly by the interpreter carries
    // none, and mod_native_lookup tests for that before indexing.
    if (mod_region.natives.empty()) mod_region.natives.assign(mod_region.size / 4, nullptr);
    mod_region.natives[offset / 4] = entry;
}

cpu::Native_Fn mod_native_lookup(uint32_t address) {
    uint32_t offset;
    if (mod_region.natives.empty() || !word_offset(address, offset)) return nullptr;
    return mod_region.natives[offset / 4];
}

// Counts a call when an entry is found; mod_native_lookup is the way to ask without touching the
// count.
cpu::Native_Fn mod_native_enter(uint32_t address) {
    cpu::Native_Fn f = mod_native_lookup(address);
    if (f) mod_native_calls++;
    return f;
}

void mod_code_check(uint32_t address, uint32_t n) {
    if (mod_region.size == 0 || n == 0) return;
    const uint32_t c = address & 0x0FFFFFFF;
    // An address below the region wraps to a large value, so the one comparison below rejects both
    // sides.
    const uint32_t first = c - MOD_REGION_LO;
    if (first >= mod_region.size) return;
    // The end is computed in 64 bits and clamped to the region, which keeps the loop inside marks.
    // An 8-byte store at offset 1FC hex tests words 127 and 128, so one that merely runs into code
    // is caught too.
    const uint32_t last = uint32_t(std::min<uint64_t>(uint64_t(first) + n - 1, mod_region.size - 1));
    bool code = false;
    for (uint32_t w = first / 4; w <= last / 4; w++) code = code || mod_region.marks[w];
    if (!code) return;
    // The mod is found by the store's first byte. A store that begins outside every image and
    // reaches into code gets the message without a name.
    for (const Mod_Region_Image& m : mod_region.images)
        if (c >= m.low && c < m.high)
            cpu::ee_fatal("mod %s: store into its code at %08x (mods cannot change their code)", m.id, address);
    cpu::ee_fatal("mod: store into mod code at %08x", address);
}

// Compares the word below the stack with the value written at load, so an overflow is reported at
// the next check, after it has happened. Mods that write this word themselves trigger it as well.
void mod_stack_check(uint32_t hook_address) {
    if (mod_region.size == 0) return;
    uint32_t g;
    std::memcpy(&g, mod_region.bytes.data() + mod_region.guard_offset, 4);
    if (g != MOD_GUARD)
        cpu::ee_fatal("mod: the hook at %08x overflowed the %d-byte mod stack", hook_address, MOD_STACK_BYTES);
}

void mod_ram_free() {
    if (!mod_region.bytes.empty()) {
        // The snapshot area is dropped by its data pointer, so this must come before mod_region is
        // reset. The mapping itself stays for the next load.
        core::snap_area_drop(mod_region.bytes.data());
        std::memset(mod_region.bytes.data(), 0, mod_region.bytes.size());
    }
    mod_region = Mod_Region{};
    mod_native_calls = mod_interp_calls = 0;
    bus_attach();
}

// Prints nothing without a region. Call it before mod_ram_free, which resets both the size and the
// counts.
void mod_ram_stats() {
    if (mod_region.size == 0) return;
    core::eprintf_line("mod: %d interpreted calls into the region, %d native calls", mod_interp_calls,
                       mod_native_calls);
}

}  // namespace ps2::native
