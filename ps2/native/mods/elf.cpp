// The mod executable: the checks that turn a mod's MIPS ELF file into its
// segments, hooks, functions and settings. The file is outside input: every
// offset and size it gives is added up in 64 bits before anything is read
// at it, and nothing is written to guest memory here.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "ps2/native/mods/mods.h"

namespace ps2::native::mods {

namespace {

using Bytes = std::span<const uint8_t>;

// Assembles a little-endian halfword from bytes. Neither reader checks bounds, so a caller must
// have proved that at plus the width lies inside b.
uint16_t elf_u16(Bytes b, uint64_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
// The copy through memcpy allows any alignment, because offsets taken from the file need not be
// multiples of 4.
uint32_t elf_u32(Bytes b, uint64_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// True when the name table holds exactly name and its NUL at offset.
bool elf_section_named(Bytes names, uint32_t offset, std::string_view name) {
    const uint64_t end = uint64_t(offset) + name.size();
    // The NUL must lie inside the table too, so end equal to the table's size already fails.
    // Comparing it as well keeps a longer name that merely begins with the wanted one from
    // matching.
    if (end >= names.size()) return false;
    return std::memcmp(names.data() + offset, name.data(), name.size()) == 0 && names[end] == 0;
}

// Tests against mem_size, so addresses in a segment's zero-filled tail count as well. in_file
// accepts only the part that has bytes in the file. Segment addresses are stored masked to 29
// bits, and a must be masked the same way.
bool in_memory(const std::vector<Mod_Segment>& segs, uint32_t a) {
    for (const Mod_Segment& s : segs)
        if (a >= s.address && uint64_t(a) < uint64_t(s.address) + s.mem_size) return true;
    return false;
}

// The segment whose file bytes hold the address, or none.
const Mod_Segment* in_file(const std::vector<Mod_Segment>& segs, uint32_t a) {
    for (const Mod_Segment& s : segs)
        if (a >= s.address && uint64_t(a) - s.address < s.bytes.size()) return &s;
    return nullptr;
}

// The NUL-terminated text at a, with at most max characters from 32 to
// 126, inside one segment's file bytes; false otherwise.
bool image_text(const std::vector<Mod_Segment>& segs, uint32_t a, size_t max, std::string_view& out) {
    // Pointers in the image may carry segment bits at the top, which the mask drops: 0x80100010 is
    // looked up as 0x00100010.
    const Mod_Segment* s = in_file(segs, a & 0x1FFFFFFF);
    if (!s) return false;
    const Bytes rest = s->bytes.subspan((a & 0x1FFFFFFF) - s->address);
    // The bound is inclusive so that the NUL may stand at index max: with max 64, a text of 64
    // characters ends at i = 64 and passes, while one of 65 runs out of the loop and fails. On
    // success out is a view into the file's bytes, not a copy, and lives only as long as they do.
    for (size_t i = 0; i < rest.size() && i <= max; i++) {
        if (rest[i] == 0) {
            out = std::string_view(reinterpret_cast<const char*>(rest.data()), i);
            return true;
        }
        if (rest[i] < 32 || rest[i] > 126) return false;
    }
    return false;
}

// Accepts a letter or underscore followed by letters, digits or underscores. The explicit ranges
// keep the answer independent of the locale.
bool c_name(std::string_view s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// Collects the functions named by the symbol table, one per address and sorted by address. An
// empty table gives an empty list.
std::vector<Mod_Func> mod_elf_funcs(const std::vector<Mod_Segment>& segs, Bytes symtab) {
    std::vector<Mod_Func> out;
    for (uint64_t at = 0; at + 16 <= symtab.size(); at += 16) {
        const uint32_t value = elf_u32(symtab, at + 4), size = elf_u32(symtab, at + 8);
        // The low four bits of the info byte are the symbol type, and 2 is a function. Symbols
        // without a size, or whose start or size is not in whole instructions, are passed over
        // rather than reported as errors.
        if ((symtab[at + 12] & 0xF) != 2 || size == 0 || value % 4 != 0 || size % 4 != 0) continue;
        const uint32_t a = value & 0x1FFFFFFC;
        for (const Mod_Segment& s : segs) {
            // The whole function must have file bytes in one executable segment. The test on
            // s.address comes first because a - s.address would wrap around for a segment that
            // starts above a.
            if (!s.exec || s.address > a || uint64_t(a - s.address) + size > s.bytes.size()) continue;
            out.push_back(Mod_Func{value, s.bytes.subspan(a - s.address, size), size});
            break;
        }
    }
    // Puts the longest symbol first among those at one address, so that unique, which keeps the
    // first of equal neighbours, keeps the longest. Of two symbols at 0x100000 with sizes 8 and
    // 32, the one of 32 stays.
    std::stable_sort(out.begin(), out.end(), [](const Mod_Func& x, const Mod_Func& y) {
        return x.address != y.address ? x.address < y.address : x.size > y.size;
    });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const Mod_Func& x, const Mod_Func& y) { return x.address == y.address; }),
              out.end());
    return out;
}

// Reads 24-byte records: default, minimum, maximum, step, then pointers to the name and the label.
// The caller has checked that the section is a whole number of records. Settings found before a
// failing record stay in image, which mod_elf_read then discards.
std::string mod_elf_settings(Mod_Image& image, Bytes records, uint32_t section_address) {
    for (uint64_t i = 0; i * 24 < records.size(); i++) {
        const uint64_t at = i * 24;
        Mod_Setting s;
        s.def = int32_t(elf_u32(records, at));
        s.min = int32_t(elf_u32(records, at + 4));
        s.max = int32_t(elf_u32(records, at + 8));
        s.step = int32_t(elf_u32(records, at + 12));
        if (!image_text(image.segments, elf_u32(records, at + 16), 64, s.name) || !c_name(s.name))
            return core::fmt("setting %d: its name is not a C name of at most %d bytes in the image", i, 64);
        if (!image_text(image.segments, elf_u32(records, at + 20), 128, s.label))
            return core::fmt("setting %s: its label is not a string of at most %d bytes in the image", s.name, 128);
        // The guest address of the record itself, so record 2 of a section at 0x100000 is at
        // 0x100030. A section that is not loaded usually has address 0, which the test of the
        // first and last byte (+23) against the segments catches.
        s.record = section_address + uint32_t(at);
        if (s.record % 4 != 0 || !in_memory(image.segments, s.record & 0x1FFFFFFC) ||
            !in_memory(image.segments, (s.record + 23) & 0x1FFFFFFF))
            return core::fmt("setting %s: its record %08x is not word aligned in the image (.mod_settings not loaded?)",
                             s.name, s.record);
        // A step below 1 is refused along with an empty range or a default outside it, so later
        // code can count on min <= def <= max.
        if (s.min > s.max || s.def < s.min || s.def > s.max || s.step < 1)
            return core::fmt("setting %s: default %d, range %d..%d, step %d", s.name, s.def, s.min, s.max, s.step);
        for (const Mod_Setting& e : image.settings)
            if (e.name == s.name) return core::fmt("setting %s twice", s.name);
        image.settings.push_back(s);
    }
    return {};
}

// Fills image step by step: headers, segments, functions, hooks, settings. The later steps look
// addresses up in the segments, so the segments must be complete first. Returns an empty string on
// success; on an error image may be partly filled.
std::string elf_check(Bytes b, uint32_t low, uint32_t high, int64_t mod, Mod_Image& image) {
    const uint64_t size = b.size();
    // 52 bytes is the size of the 32-bit ELF header, so this test covers every fixed header field
    // read below.
    if (size < 52 || b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F' || b[4] != 1 || b[5] != 1)
        return "not a 32-bit little-endian ELF";
    if (elf_u16(b, 16) != 2 || elf_u16(b, 18) != 8) return "not a MIPS executable";
    const uint64_t phoff = elf_u32(b, 28), shoff = elf_u32(b, 32);
    const uint64_t phentsize = elf_u16(b, 42), phnum = elf_u16(b, 44);
    const uint64_t shentsize = elf_u16(b, 46), shnum = elf_u16(b, 48), shstrndx = elf_u16(b, 50);
    // The entry size in the file is used as the stride and may be larger than the 32 bytes read
    // here. The counts and sizes are 16-bit values, so their product plus a 32-bit offset cannot
    // overflow 64 bits.
    if (phnum < 1 || phentsize < 32 || phoff + phnum * phentsize > size) return "bad program headers";
    if (shnum != 0 && (shentsize < 40 || shstrndx >= shnum || shoff + shnum * shentsize > size))
        return "bad section headers";

    for (uint64_t i = 0; i < phnum; i++) {
        const uint64_t h = phoff + i * phentsize;
        // Type 1 is a loadable segment; other program headers are ignored.
        if (elf_u32(b, h) != 1) continue;
        const uint64_t offset = elf_u32(b, h + 4), filesz = elf_u32(b, h + 16), memsz = elf_u32(b, h + 20);
        const uint32_t vaddr = elf_u32(b, h + 8);
        if (memsz < filesz || offset + filesz > size) return core::fmt("bad segment at %08x", vaddr);
        if (memsz == 0) continue;
        // Addresses are reduced to physical ones before the region test, and end is exclusive: a
        // segment may end exactly at high, and two segments may touch without overlapping.
        const uint64_t a = vaddr & 0x1FFFFFFF, end = a + memsz;
        if (a < low || end > high)
            return core::fmt("segment %08x-%08x is outside the mod region %08x-%08x", a, end, low, high);
        for (const Mod_Segment& s : image.segments)
            if (a < uint64_t(s.address) + s.mem_size && s.address < end)
                return core::fmt("segments %08x-%08x and %08x-%08x overlap", s.address,
                                 uint64_t(s.address) + s.mem_size, a, end);
        // The segment's bytes are a view into b. They may be shorter than mem_size; the difference
        // is the part with no file contents. Bit 0 of the flags marks it executable.
        image.segments.push_back(Mod_Segment{uint32_t(a), uint32_t(memsz), b.subspan(offset, filesz),
                                             (elf_u32(b, h + 24) & 1) != 0});
        image.low = std::min(image.low, uint32_t(a));
        image.high = uint32_t(std::max<uint64_t>(image.high, end));
    }
    if (image.segments.empty()) return "no segment to load";

    Bytes symtab, hooks, settings;
    uint32_t settings_address = 0;
    if (shnum > 0) {
        const uint64_t names_at = shoff + shstrndx * shentsize;
        const uint64_t names_off = elf_u32(b, names_at + 16), names_size = elf_u32(b, names_at + 20);
        if (names_off + names_size > size) return "bad section names";
        const Bytes names = b.subspan(names_off, names_size);
        bool have_symtab = false;
        for (uint64_t i = 0; i < shnum; i++) {
            const uint64_t h = shoff + i * shentsize;
            const uint32_t name = elf_u32(b, h), type = elf_u32(b, h + 4);
            const uint64_t off = elf_u32(b, h + 16), sz = elf_u32(b, h + 20);
            // Only worked out here and enforced just for the three kinds of section that are read.
            // A section without file contents, such as .bss, may therefore point past the end of
            // the file without spoiling the mod.
            const bool inside = off + sz <= size;
            // The symbol table is recognised by its type and the first one wins; the mod's own
            // sections are recognised by name, and a later one of the same name replaces an
            // earlier.
            if (type == 2 && !have_symtab) {
                if (!inside || elf_u32(b, h + 36) != 16 || sz % 16 != 0) return "bad .symtab section";
                symtab = b.subspan(off, sz);
                have_symtab = true;
            } else if (elf_section_named(names, name, ".mod_hooks")) {
                if (!inside || sz % 36 != 0) return "bad .mod_hooks section";
                hooks = b.subspan(off, sz);
            } else if (elf_section_named(names, name, ".mod_settings")) {
                if (!inside || sz % 24 != 0) return "bad .mod_settings section";
                settings = b.subspan(off, sz);
                settings_address = elf_u32(b, h + 12);
            }
        }
    }
    image.funcs = mod_elf_funcs(image.segments, symtab);

    // A hook record is nine words: kind, slot, program, target, four code words and the mod's
    // function.
    for (uint64_t i = 0; i * 36 < hooks.size(); i++) {
        const uint64_t at = i * 36;
        Mod_Hook k;
        const uint32_t kind = elf_u32(hooks, at);
        k.slot = elf_u32(hooks, at + 4);
        k.program = elf_u32(hooks, at + 8);
        k.target = elf_u32(hooks, at + 12);
        for (int w = 0; w < 4; w++) k.code[w] = elf_u32(hooks, at + 16 + 4 * uint64_t(w));
        k.function = elf_u32(hooks, at + 32);
        // Checked on the full 32-bit word, before it is narrowed to a byte; otherwise a kind of
        // 256 would turn into 0 and pass.
        if (kind > 2) return core::fmt("hook %d: kind %d", i, kind);
        if (!in_memory(image.segments, k.function & 0x1FFFFFFF))
            return core::fmt("hook %d on %08x: mod function %08x is not in the image", i, k.target, k.function);
        k.kind = uint8_t(kind);
        k.mod = mod;
        image.hooks.push_back(k);
    }
    return mod_elf_settings(image, settings, settings_address);
}

}  // namespace

// The returned image holds views into bytes, so the caller must keep those bytes alive and in
// place for as long as it uses the image. An error comes with an empty image, never a half-read
// one.
Elf_Read mod_elf_read(std::span<const uint8_t> bytes, uint32_t low, uint32_t high, int64_t mod) {
    Elf_Read r;
    r.error = elf_check(bytes, low, high, mod, r.image);
    if (!r.error.empty()) r.image = Mod_Image{};
    return r;
}

}  // namespace ps2::native::mods
