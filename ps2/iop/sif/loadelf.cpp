// The file-load service's EE executable loader: an executable from the disc
// copied into EE RAM whole (games load overlays this way) or one named
// section of it. Every check of the chosen segments or section passes before
// the first byte is written; nothing runs.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/sif/sif_internal.h"
#include "ps2/mem/mem.h"

namespace ps2::iop::sif {

namespace {

// The lowest address, compared before masking, that a segment or section may name.
constexpr uint32_t LOAD_FLOOR = 0x80000;

// A segment that has passed its checks. load_all collects these so that a bad later segment is
// found before anything is written.
struct Segment {
    uint32_t dst;  // physical EE RAM address
    uint32_t size;
    uint32_t offset;
};

bool header_ok(std::span<const uint8_t> image, mem::Elf_Header& h) {
    mem::Elf_Parse p = mem::elf_parse(image);
    if (!p.ok) return false;
    h = p.header;
    // In ELF terms this is a 32-bit little-endian MIPS executable with the standard header sizes.
    // The section header size matters only if there are sections.
    return h.ident == 0x0101 && h.type == 2 && h.machine == 8 && h.ehsize == 52 && h.phentsize == 32 &&
           (h.shnum == 0 || h.shentsize == 40);
}

bool inside(std::span<const uint8_t> image, uint64_t offset, uint64_t size) {
    // Subtracting avoids the overflow that offset + size could have, and relies on the first test.
    // In a 100-byte image, offset 90 passes with size 10 and fails with 11.
    return offset <= image.size() && size <= image.size() - offset;
}

// Drops the parser's success flag, so callers check with inside that the header is in the image
// first.
uint32_t word(std::span<const uint8_t> image, uint64_t at) { return mem::elf_u32(image, at).value; }

// A writable view of EE RAM for a section, refusing the scratchpad window
// and ranges past the end of RAM.
std::span<uint8_t> ee_ram_span(uint32_t address, uint32_t size, bool& ok) {
    ok = false;
    // The comparison is signed: 0x70000000 to 0x7FFFFFFF is refused, while addresses from
    // 0x80000000 up are negative, pass, and are masked to physical ones.
    if (int32_t(address) >= 0x70000000) return {};
    const uint32_t phys = address & 0x0FFFFFFF;
    if (uint64_t(phys) + size > mem::RAM_SIZE) return {};
    // This changes state, so callers ask for the span only when their other checks have passed.
    mem::code_pages_clear(phys, size);
    ok = true;
    return {mem::ram_base + phys, size};
}

}  // namespace

// Works in two passes, first checking and collecting, then copying. One bad segment refuses the
// whole file with RAM unchanged.
Elf_Entry load_all(std::span<const uint8_t> image) {
    mem::Elf_Header h;
    if (!header_ok(image, h) || !inside(image, h.phoff, uint64_t(32) * h.phnum)) return {0, false};
    std::vector<Segment> segs;
    for (uint32_t i = 0; i < h.phnum; ++i) {
        const uint64_t ph = uint64_t(h.phoff) + 32 * i;
        const uint32_t type = word(image, ph), offset = word(image, ph + 4), vaddr = word(image, ph + 8),
                       filesz = word(image, ph + 16);
        // Only loadable segments (type 1) with bytes in the file count.
        if (type != 1 || filesz == 0) continue;
        if (vaddr < LOAD_FLOOR || !inside(image, offset, filesz) || int32_t(vaddr) > 0x6FFFFFFF ||
            uint64_t(vaddr & 0x0FFFFFFF) + filesz > mem::RAM_SIZE)
            return {0, false};
        segs.push_back(Segment{vaddr & 0x0FFFFFFF, filesz, offset});
    }
    // Overlapping destinations: the bytes later in the file win.
    std::stable_sort(segs.begin(), segs.end(), [](const Segment& a, const Segment& b) { return a.offset < b.offset; });
    for (const Segment& s : segs) {
        // The code pages are cleared for each range just before its bytes are replaced.
        mem::code_pages_clear(s.dst, s.size);
        std::memcpy(mem::ram_base + s.dst, image.data() + s.offset, s.size);
    }
    return {h.entry, true};
}

// Finds the section through the file's table of section names and copies it to its address. The
// first nonempty section with the name decides: if it fails a check, no later one is tried.
bool load_section(std::span<const uint8_t> image, std::string_view name) {
    mem::Elf_Header h;
    if (!header_ok(image, h) || !inside(image, h.shoff, uint64_t(40) * h.shnum) || h.shstrndx >= h.shnum)
        return false;
    // Header h.shstrndx describes the name table. Its index was checked above, so this read stays
    // within the section headers.
    const uint64_t strhdr = uint64_t(h.shoff) + 40 * h.shstrndx;
    const uint32_t str_off = word(image, strhdr + 16), str_size = word(image, strhdr + 20);
    if (!inside(image, str_off, str_size)) return false;
    for (uint32_t i = 0; i < h.shnum; ++i) {
        const uint64_t sh = uint64_t(h.shoff) + 40 * i;
        const uint32_t name_off = word(image, sh), addr = word(image, sh + 12), offset = word(image, sh + 16),
                       size = word(image, sh + 20);
        // An offset past the name table would make the length given to strnlen below wrap around.
        if (name_off >= str_size || size == 0) continue;
        const char* s = reinterpret_cast<const char*>(image.data() + str_off + name_off);
        // The length stops at the end of the table, so a name without a terminator cannot be read
        // past it.
        const std::string_view sname(s, strnlen(s, str_size - name_off));
        if (sname != name) continue;
        if (addr < LOAD_FLOOR || !inside(image, offset, size)) return false;
        bool ok;
        std::span<uint8_t> dst = ee_ram_span(addr, size, ok);
        if (!ok) return false;
        std::memcpy(dst.data(), image.data() + offset, size);
        return true;
    }
    return false;
}

// Returns the entry address, or 0 on failure. A named section gives 0 on success as well, since
// only load_all supplies an entry.
uint32_t loadelf(const std::string& path, const std::string& section) {
    // A path with a device prefix must start with "cdrom"; "host:x" is refused, and a path without
    // a colon is looked up on the disc.
    if (path.find(':') != std::string::npos && path.rfind("cdrom", 0) != 0) {
        core::eprintf_line("sif: load elf %s: not on the disc", path);
        return 0;
    }
    std::vector<uint8_t> image;
    if (!cdvd::disc_file(path, image, true)) {
        core::eprintf_line("sif: load elf %s: no such file", path);
        return 0;
    }
    uint32_t entry = 0;
    bool ok;
    if (section == "all") {
        Elf_Entry e = load_all(image);
        ok = e.ok;
        entry = e.entry;
    } else {
        ok = load_section(image, section);
    }
    if (!ok) {
        core::eprintf_line("sif: load elf %s %s: not loadable", path, section);
        return 0;
    }
    core::eprintf_line("sif: load elf %s %s, entry %08x", path, section, entry);
    return entry;
}

}  // namespace ps2::iop::sif
