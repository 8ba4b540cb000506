// The ELF loader: places an executable's loadable segments into EE memory,
// zero-fills what the file does not cover and keeps a compressed copy of the
// program when the executable segment starts with one. Every size and offset
// read from the file is checked in 64-bit arithmetic before use, and nothing
// is written to guest memory until every program header has passed.
#include <zlib.h>

#include <algorithm>
#include <map>

#include "core/core.h"
#include "ps2/mem/mem.h"

namespace ps2::mem {

std::vector<uint8_t> unpacked_text;
uint32_t unpacked_addr = 0;

Elf_Word elf_u32(std::span<const uint8_t> b, uint64_t off) {
    if (off > b.size() || b.size() - off < 4) return {};
    return {uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24,
            true};
}

Elf_Word elf_u16(std::span<const uint8_t> b, uint64_t off) {
    if (off > b.size() || b.size() - off < 2) return {};
    return {uint32_t(b[off]) | uint32_t(b[off + 1]) << 8, true};
}

Elf_Parse elf_parse(std::span<const uint8_t> b) {
    if (b.size() < 52 || b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') return {};
    Elf_Parse r;
    Elf_Header& h = r.header;
    h.ident = elf_u16(b, 4).value;
    h.type = elf_u16(b, 16).value;
    h.machine = elf_u16(b, 18).value;
    h.entry = elf_u32(b, 24).value;
    h.phoff = elf_u32(b, 28).value;
    h.shoff = elf_u32(b, 32).value;
    h.ehsize = elf_u16(b, 40).value;
    h.phentsize = elf_u16(b, 42).value;
    h.phnum = elf_u16(b, 44).value;
    h.shentsize = elf_u16(b, 46).value;
    h.shnum = elf_u16(b, 48).value;
    h.shstrndx = elf_u16(b, 50).value;
    r.ok = true;
    return r;
}

namespace {

Elf_Load refuse(std::string why) {
    Elf_Load r;
    r.error = std::move(why);
    return r;
}

// Writes the segments as if each were copied and zero-filled in turn, so
// that a later segment wins where two overlap. They are written last to
// first, each only where no later one has written, so each byte of memory is
// written once however many headers name it: an executable of a few
// kilobytes with thousands of 32 MiB segments loads in one pass over RAM.
void write_segments(std::span<const uint8_t> image, const std::vector<Elf_Segment>& segs) {
    std::map<uintptr_t, uintptr_t> done;  // written host ranges, disjoint: start -> end
    for (size_t i = segs.size(); i-- > 0;) {
        const Elf_Segment& s = segs[i];
        uintptr_t lo = uintptr_t(s.mem.data()), hi = lo + s.mem.size();
        if (lo == hi) continue;
        auto piece = [&](uintptr_t a, uintptr_t b) {
            size_t from = a - lo, to = b - lo;
            size_t copy_to = std::min<size_t>(to, s.filesz);
            if (from < copy_to) std::memcpy(s.mem.data() + from, image.data() + s.offset + from, copy_to - from);
            size_t zero_from = std::max<size_t>(from, s.filesz);
            if (zero_from < to) std::memset(s.mem.data() + zero_from, 0, to - zero_from);
        };
        auto it = done.upper_bound(lo);
        if (it != done.begin() && std::prev(it)->second > lo) --it;
        uintptr_t at = lo, merged_lo = lo, merged_hi = hi;
        while (it != done.end() && it->first < hi) {
            if (it->first > at) piece(at, it->first);
            at = std::max(at, it->second);
            merged_lo = std::min(merged_lo, it->first);
            merged_hi = std::max(merged_hi, it->second);
            it = done.erase(it);
        }
        if (at < hi) piece(at, hi);
        done[merged_lo] = merged_hi;
    }
}

}  // namespace

Elf_Load load_elf(std::span<const uint8_t> image) {
    Elf_Parse p = elf_parse(image);
    if (!p.ok) return refuse("not an ELF file");
    const Elf_Header& h = p.header;
    if (h.phnum > 0) {
        if (h.phentsize < ELF_PHDR_SIZE)
            return refuse(core::fmt("program header entries of %d bytes (at least %d needed)", h.phentsize,
                                    ELF_PHDR_SIZE));
        uint64_t end = uint64_t(h.phoff) + uint64_t(h.phnum) * h.phentsize;
        if (end > image.size())
            return refuse(core::fmt("program headers end at %d, past the file's %d bytes", end, image.size()));
    }
    std::vector<Elf_Segment> segs;
    for (uint32_t i = 0; i < h.phnum; i++) {
        uint64_t ph = uint64_t(h.phoff) + uint64_t(i) * h.phentsize;
        uint32_t type = elf_u32(image, ph).value;
        if (type != 1) continue;
        uint32_t offset = elf_u32(image, ph + 4).value;
        uint32_t vaddr = elf_u32(image, ph + 8).value;
        uint32_t filesz = elf_u32(image, ph + 16).value;
        uint32_t memsz = elf_u32(image, ph + 20).value;
        bool exec = (image[ph + 24] & 1) != 0;
        if (filesz > memsz)
            return refuse(core::fmt("segment %d: file size %x above memory size %x", i, filesz, memsz));
        if (uint64_t(offset) + filesz > image.size()) {
            if (filesz != 0)
                return refuse(core::fmt("segment %d: bytes %x+%x past the file's end", i, offset, filesz));
            offset = 0;
        }
        Guest_Span span = guest_span(vaddr, memsz);
        if (!span.ok)
            return refuse(core::fmt("segment %d: %08x+%x lies outside EE RAM and the scratchpad", i, vaddr, memsz));
        segs.push_back({span.bytes, offset, filesz, vaddr, exec});
    }
    write_segments(image, segs);
    unpacked_text.clear();
    unpacked_text.shrink_to_fit();
    for (const Elf_Segment& s : segs)
        if (s.exec) unpack(image.subspan(s.offset, s.filesz), h.entry, segs);
    Elf_Load r;
    r.entry = h.entry;
    r.ok = true;
    return r;
}

Inflated inflate(std::span<const uint8_t> bytes, uint32_t expected) {
    if (bytes.size() < 4 || expected >= 0x80000000u) return {};
    Inflated r;
    // One spare byte past the expected length shows a stream that is longer.
    r.bytes.resize(size_t(expected) + 1);
    z_stream z = {};
    if (inflateInit(&z) != Z_OK) return {};
    z.next_out = r.bytes.data();
    z.avail_out = uInt(r.bytes.size());
    size_t in_pos = 4;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (z.avail_in == 0) {
            // Fed in pieces so that inputs beyond uInt stay correct.
            size_t piece = std::min<size_t>(bytes.size() - in_pos, 1u << 30);
            if (piece == 0) break;
            z.next_in = const_cast<Bytef*>(bytes.data() + in_pos);
            z.avail_in = uInt(piece);
            in_pos += piece;
        }
        rc = ::inflate(&z, Z_NO_FLUSH);
    }
    uint64_t used = z.total_in, produced = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced != expected) return {};
    r.bytes.resize(expected);
    r.ok = true;
    r.end = size_t(4 + used);
    return r;
}

void unpack(std::span<const uint8_t> s, uint32_t entry, std::span<const Elf_Segment> segments) {
    if (!unpacked_text.empty() || s.size() < 16) return;
    if (s[4] != 0x78 || (0x7800u | s[5]) % 31 != 0) return;
    uint32_t n = elf_u32(s, 0).value;
    // A copy larger than RAM is never kept: refuse it before inflating.
    if (s[3] > 1 || n == 0 || n > RAM_SIZE) return;
    Inflated in = inflate(s, n);
    if (!in.ok) return;
    Elf_Word addr = elf_u32(s, in.end);
    Elf_Word start = elf_u32(s, uint64_t(in.end) + 4);
    if (!addr.ok || !start.ok) return;
    uint64_t a = addr.value, end = a + n;
    uint32_t top = entry >> 24;
    if ((a & 3) != 0 || end > RAM_SIZE) return;
    if (start.value < a || start.value >= end) return;
    if ((a >> 24) != top || ((end - 1) >> 24) != top) return;
    for (const Elf_Segment& seg : segments) {
        uint64_t lo = seg.vaddr, hi = lo + seg.mem.size();
        if (a < hi && lo < end) return;
    }
    unpacked_text = std::move(in.bytes);
    unpacked_addr = addr.value;
}

}  // namespace ps2::mem
