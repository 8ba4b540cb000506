// The executable check of the disc's boot file: the header and section
// table must be sound before the recompiler reads the file. Sums are taken
// in 64 bits so that no offset or size can wrap around into the file.
#include "prepare/src/src.h"

namespace prepare::src {

// Builds the value from the least significant byte up, so the result does not depend on the host's
// byte order. Nothing here checks bounds: the caller must already know that off + 4 is within b.
uint32_t read_u32(std::span<const uint8_t> b, uint64_t off) {
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

static uint32_t read_u16(std::span<const uint8_t> b, uint64_t off) { return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8; }

// Returns an empty string for a sound file, otherwise the first fault found. The order of the
// checks matters, since each one proves the bounds that the reads after it rely on.
std::string validate_elf(std::span<const uint8_t> b) {
    uint64_t n = b.size();
    if (n < 52 || b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') return "missing ELF header";
    if (b[4] != 1 || b[5] != 1) return core::fmt("unexpected ELF class/endian (%d/%d)", b[4], b[5]);
    uint64_t shoff = read_u32(b, 0x20);
    uint64_t shentsize = read_u16(b, 0x2E), shnum = read_u16(b, 0x30), shstrndx = read_u16(b, 0x32);
    // The loop below reads up to byte 24 of an entry, so 40-byte entries keep those reads inside
    // the table. Larger entries pass, because shentsize is used as the stride.
    if (shnum == 0 || shentsize < 40)
        return core::fmt("invalid section table header (shnum=%d, shentsize=%d)", shnum, shentsize);
    // With shoff 4096 and 10 entries of 40 bytes the table ends at 4496, so a 4400-byte file is
    // refused.
    uint64_t table_end = shoff + shnum * shentsize;
    if (table_end > n) return core::fmt("truncated ELF section table (end=%d > file=%d)", table_end, n);
    if (shstrndx >= shnum) return core::fmt("invalid shstrndx (%d >= %d)", shstrndx, shnum);
    uint64_t str_hdr = shoff + shstrndx * shentsize;
    uint64_t str_off = read_u32(b, str_hdr + 16), str_size = read_u32(b, str_hdr + 20);
    if (str_off + str_size > n) return core::fmt("truncated shstrtab section (end=%d > file=%d)", str_off + str_size, n);
    bool code = false;
    for (uint64_t i = 0; i < shnum; ++i) {
        uint64_t h = shoff + i * shentsize;
        uint64_t name = read_u32(b, h), type = read_u32(b, h + 4), flags = read_u32(b, h + 8);
        uint64_t off = read_u32(b, h + 16), size = read_u32(b, h + 20);
        // Flag 2 marks a section that is loaded into memory. Other sections and empty ones are
        // skipped, so their names and offsets are not checked.
        if (!(flags & 2) || size == 0) continue;
        if (name >= str_size) return core::fmt("section %d name offset out of range (%d >= %d)", i, name, str_size);
        bool terminated = false;
        for (uint64_t p = str_off + name; p < str_off + str_size && !terminated; ++p) terminated = b[p] == 0;
        if (!terminated) return core::fmt("section %d name is not NUL-terminated", i);
        // Type 8 (NOBITS, such as .bss) takes no room in the file, so its offset and size may
        // point past the end. It cannot count as code either; flag 4 marks executable sections.
        if (type != 8 && off + size > n) return core::fmt("section %d truncated (end=%d > file=%d)", i, off + size, n);
        if (type != 8 && (flags & 4)) code = true;
    }
    if (!code) return "ELF contains no executable code section";
    return {};
}

}  // namespace prepare::src
