// The IOP module image reader: checks an IRX image and summarises it, tells
// how many of its bytes make up the module, applies its relocations once the
// loader has placed it, and finds the library tables in its code. It never
// allocates IOP memory and never logs; every failure is a result.
#include <cstring>

#include "core/core.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/mem/mem.h"

namespace ps2::iop::loader {

namespace {

// Takes a module image from raw bytes to relocated code with its library tables listed. irx_parse
// vets the headers and fills the summary that irx_extent uses to measure the module. irx_relocate
// then reads relocation entries from the image but patches the separate memory copy, adding the
// base to addends stored there. irx_tables scans a loaded range and has irx_table_entries validate
// each candidate; export entries are compared with the base, so relocation has to come first.
constexpr uint32_t ET_IRX = 0xFF80;
constexpr uint32_t PT_IOPMOD = 0x70000080;
constexpr uint32_t SHT_REL = 9;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t EXPORT_MAGIC = 0x41C00000;
constexpr uint32_t IMPORT_MAGIC = 0x41E00000;
constexpr uint32_t STUB_RETURN = 0x03E00008;
// The most HI16 entries that may wait for one LO16; one more fails the section with Bounds.
constexpr size_t HI16_MAX = 64;

// Offsets are 64-bit so that off + 4 cannot wrap for sums of 32-bit header fields. Callers check
// their ranges first, since a read past the end trips the check instead of returning an error.
uint32_t rd32(std::span<const uint8_t> b, uint64_t off) {
    CORE_CHECK(off + 4 <= b.size(), "irx: read of %#x past %#x", off, b.size());
    uint32_t w;
    std::memcpy(&w, b.data() + off, 4);
    return w;
}

uint32_t rd16(std::span<const uint8_t> b, uint64_t off) {
    CORE_CHECK(off + 2 <= b.size(), "irx: read of %#x past %#x", off, b.size());
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8;
}

// The section table when the header describes a usable one.
struct Sections {
    uint64_t off = 0, count = 0;
    bool ok = false;
};
// Usable means 40-byte entries that lie wholly inside the image. The callers differ on failure:
// irx_extent leaves the table out, while irx_relocate reports Bounds unless the count is zero.
Sections sections_of(std::span<const uint8_t> image, const mem::Elf_Header& h) {
    Sections s;
    if (h.shnum == 0 || h.shentsize != 40) return s;
    if (uint64_t(h.shoff) + 40ull * h.shnum > image.size()) return s;
    s.off = h.shoff;
    s.count = h.shnum;
    s.ok = true;
    return s;
}

// Addends sit in the patched words themselves, so a second run would add the base twice. An error
// leaves earlier patches in place, and the memory is then neither original nor relocated. The
// detail is the type for a Type error and an offset for the others.
Irx_Error apply_section(std::span<const uint8_t> rel, std::span<uint8_t> memory, uint32_t base, uint32_t& detail) {
    uint32_t pending[HI16_MAX];
    size_t npending = 0;
    auto word_at = [&](uint32_t off) {
        uint32_t w;
        std::memcpy(&w, memory.data() + off, 4);
        return w;
    };
    auto put = [&](uint32_t off, uint32_t w) { std::memcpy(memory.data() + off, &w, 4); };
    for (size_t e = 0; e + 8 <= rel.size(); e += 8) {
        const uint32_t off = rd32(rel, e);
        // Only the low byte is the type; the symbol index above it is ignored and the module base
        // is used for each entry.
        const uint32_t type = rd32(rel, e + 4) & 0xFF;
        // Type 7 is gp-relative: the distance stays the same when the whole module moves, so the
        // word needs no patch.
        if (type == 0 || type == 7) continue;
        if (off % 4 != 0 || uint64_t(off) + 4 > memory.size()) {
            detail = off;
            return Irx_Error::Bounds;
        }
        const uint32_t w = word_at(off);
        switch (type) {
        case 2: put(off, w + base); break;
        // A jump holds a word index, so the base is added shifted by two and the opcode bits are
        // kept. With base 0x10000, 0x0C000040 becomes 0x0C004040, moving the target from 0x100 to
        // 0x10100.
        case 4: put(off, ((w + (base >> 2)) & 0x03FFFFFF) | (w & 0xFC000000)); break;
        case 5:
            if (npending == HI16_MAX) {
                detail = off;
                return Irx_Error::Bounds;
            }
            // The high half cannot be patched yet, because its carry depends on the low half in
            // the LO16 that follows.
            pending[npending++] = off;
            break;
        case 6: {
            const int32_t lo = int16_t(w & 0xFFFF);
            // The CPU sign-extends the low half, so 0x8000 is added to round the high half to
            // match. With high 1, low 0x9000 and base 0x18000, adj is 1: high becomes 2 and low
            // 0x1000, which is 0x21000, the old address 0x9000 plus the base.
            const uint32_t adj = (uint32_t(lo) + base + 0x8000) >> 16;
            for (size_t i = 0; i < npending; i++) {
                const uint32_t h = word_at(pending[i]);
                put(pending[i], ((h + adj) & 0xFFFF) | (h & 0xFFFF0000));
            }
            // A further LO16 with no new HI16 before it patches only its own word.
            npending = 0;
            put(off, ((w + base) & 0xFFFF) | (w & 0xFFFF0000));
            break;
        }
        default: detail = type; return Irx_Error::Type;
        }
    }
    // Pairs must close within one section, as the pending list does not outlive this call.
    if (npending) {
        detail = pending[0];
        return Irx_Error::Orphan_Hi16;
    }
    return Irx_Error::None;
}

// Accepts printable characters padded with zeros; all eight may be used with no terminator. Text
// after a zero is refused, and so is an empty name.
bool name_ok(std::span<const uint8_t> name) {
    if (name[0] < 0x20 || name[0] > 0x7E) return false;
    bool ended = false;
    for (uint8_t c : name) {
        if (c == 0) ended = true;
        else if (ended || c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

}  // namespace

std::string_view irx_error_name(Irx_Error e) {
    switch (e) {
    case Irx_Error::None: return "None";
    case Irx_Error::Bounds: return "Bounds";
    case Irx_Error::Type: return "Type";
    case Irx_Error::Orphan_Hi16: return "Orphan_Hi16";
    }
    return "?";
}

uint32_t irx_word(std::span<const uint8_t> image, uint64_t offset) { return rd32(image, offset); }

// Each early return leaves ok false, possibly with the info partly filled, so ok must be tested
// first. The name is a view into the image and lives only as long as those bytes.
Irx_Parse irx_parse(std::span<const uint8_t> image) {
    Irx_Parse r;
    const mem::Elf_Parse p = mem::elf_parse(image);
    if (!p.ok) return r;
    const mem::Elf_Header& h = p.header;
    if ((h.ident & 0xFF) != 1 || (h.ident >> 8) != 1 || h.type != ET_IRX || h.machine != 8) return r;
    if (h.phentsize != 32 || h.phnum < 2) return r;
    if (uint64_t(h.phoff) + 64 > image.size()) return r;
    const uint64_t ph0 = h.phoff, ph1 = uint64_t(h.phoff) + 32;
    // The second segment must be loadable and start at virtual address 0, which lets relocation
    // simply add the base.
    if (rd32(image, ph0) != PT_IOPMOD || rd32(image, ph1) != 1 || rd32(image, ph1 + 8) != 0) return r;
    const uint64_t m = rd32(image, ph0 + 4);
    // 26 bytes of fixed fields and at least one byte of name.
    if (m + 27 > image.size()) return r;
    Irx_Info& info = r.info;
    info.entry = rd32(image, m + 4);
    info.gp = rd32(image, m + 8);
    info.text_size = rd32(image, m + 12);
    info.data_size = rd32(image, m + 16);
    info.bss_size = rd32(image, m + 20);
    info.version = uint16_t(image[m + 24] | image[m + 25] << 8);
    size_t end = size_t(m + 26);
    while (end < image.size() && image[end] != 0) end++;
    info.name = std::string_view(reinterpret_cast<const char*>(image.data()) + m + 26, end - size_t(m + 26));
    info.seg_offset = rd32(image, ph1 + 4);
    info.seg_filesz = rd32(image, ph1 + 16);
    info.seg_memsz = rd32(image, ph1 + 20);
    if (uint64_t(info.seg_offset) + info.seg_filesz > image.size()) return r;
    r.ok = uint64_t(info.text_size) + info.data_size >= info.seg_filesz;
    return r;
}

// Takes the furthest end among the segment, program headers, section table and section contents. A
// segment ending at 0x1200 with ten section headers at 0x1400 gives at least 0x1590.
uint32_t irx_extent(std::span<const uint8_t> image, const Irx_Info& info) {
    const mem::Elf_Parse p = mem::elf_parse(image);
    uint64_t e = uint64_t(info.seg_offset) + info.seg_filesz;
    if (p.ok) {
        const mem::Elf_Header& h = p.header;
        e = std::max<uint64_t>(e, uint64_t(h.phoff) + 32ull * h.phnum);
        const Sections s = sections_of(image, h);
        if (s.ok) {
            e = std::max<uint64_t>(e, s.off + 40 * s.count);
            for (uint64_t i = 0; i < s.count; i++) {
                const uint64_t sh = s.off + 40 * i;
                // Such a section occupies no file bytes, so counting its size would push the end
                // too far.
                if (rd32(image, sh + 4) == SHT_NOBITS) continue;
                e = std::max<uint64_t>(e, uint64_t(rd32(image, sh + 16)) + rd32(image, sh + 20));
            }
        }
    }
    // An ELF header alone is 52 bytes; the last step still limits the result to the image.
    e = std::max<uint64_t>(e, 52);
    return uint32_t(std::min<uint64_t>(e, image.size()));
}

Irx_Reloc irx_relocate(std::span<const uint8_t> image, std::span<uint8_t> memory, uint32_t base) {
    const mem::Elf_Parse p = mem::elf_parse(image);
    // No section headers means nothing to relocate, which counts as success. An unreadable header
    // returns the same, so irx_parse must have accepted the image before.
    if (!p.ok || p.header.shnum == 0) return {};
    const Sections s = sections_of(image, p.header);
    if (!s.ok) return {Irx_Error::Bounds, 0};
    for (uint64_t i = 0; i < s.count; i++) {
        const uint64_t sh = s.off + 40 * i;
        if (rd32(image, sh + 4) != SHT_REL) continue;
        const uint64_t off = rd32(image, sh + 16), size = rd32(image, sh + 20);
        if (size % 8 != 0 || off + size > image.size()) return {Irx_Error::Bounds, 0};
        uint32_t detail = 0;
        const Irx_Error err = apply_section(image.subspan(size_t(off), size_t(size)), memory, base, detail);
        if (err != Irx_Error::None) return {err, detail};
    }
    return {};
}

// The count leaves out the terminator: one zero word for exports, a pair for imports. A bad entry
// or the end of the range returns with terminated unset.
Irx_Entries irx_table_entries(std::span<const uint8_t> range, uint32_t base, uint32_t entries_offset, bool import) {
    const uint64_t limit = range.size() & ~uint64_t(3);
    Irx_Entries r;
    const uint64_t step = import ? 8 : 4;
    for (uint64_t at = entries_offset; at + step <= limit; at += step) {
        if (import) {
            const uint32_t a = rd32(range, at), b = rd32(range, at + 4);
            if (a == 0 && b == 0) {
                r.terminated = true;
                return r;
            }
            // An import stub is jr ra with an addiu to register zero in its delay slot; the low 16
            // bits of that word may hold any number.
            if (a != STUB_RETURN || (b >> 16) != 0x2400) return r;
        } else {
            const uint32_t w = rd32(range, at);
            if (w == 0) {
                r.terminated = true;
                return r;
            }
            // An export must point into the loaded range itself, from base up to but not including
            // its end.
            if (w < base || uint64_t(w) >= uint64_t(base) + range.size()) return r;
        }
        r.count++;
    }
    return r;
}

void irx_tables(std::span<const uint8_t> range, uint32_t base, core::Emu_Vector<Irx_Table>& out) {
    const uint64_t limit = range.size() & ~uint64_t(3);
    for (uint64_t h = 0; h + 20 <= limit; h += 4) {
        const uint32_t magic = rd32(range, h);
        if (magic != EXPORT_MAGIC && magic != IMPORT_MAGIC) continue;
        const uint32_t version = rd16(range, h + 8);
        // Limits the major version, the high byte, to 1 through 15.
        if (rd32(range, h + 4) != 0 || version < 0x0100 || version > 0x0FFF) continue;
        if (!name_ok(range.subspan(size_t(h + 12), 8))) continue;
        const bool import = magic == IMPORT_MAGIC;
        const Irx_Entries e = irx_table_entries(range, base, uint32_t(h + 20), import);
        // A magic word can turn up by chance in code or data, so a candidate without a proper end
        // is dropped silently and the scan goes on at the next word.
        if (!e.terminated) continue;
        Irx_Table t{};
        // An offset into the range, not an address; the base is not added.
        t.offset = uint32_t(h);
        t.import = import;
        t.version = uint16_t(version);
        std::memcpy(t.name, range.data() + h + 12, 8);
        t.count = e.count;
        out.push_back(t);
    }
}

}  // namespace ps2::iop::loader
