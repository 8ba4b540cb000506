// The game's boot executable as the recompiler sees it: its allocated
// sections and one flat copy of the memory they fill around the entry point,
// plus the program that an executable section may carry as a zlib stream.
#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "core/disc/disc.h"
#include "recomp/mips/mips.h"

namespace recomp::mips {

namespace {

uint32_t u32_at(std::span<const uint8_t> b, uint64_t off) {
    // A word that is not wholly inside the file reads as 0.
    if (off > b.size() || b.size() - off < 4) return 0;
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

uint32_t u16_at(std::span<const uint8_t> b, uint64_t off) {
    if (off > b.size() || b.size() - off < 2) return 0;
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8;
}

bool same_region(uint64_t a, uint32_t entry) { return a <= 0xFFFFFFFFu && (uint32_t(a) ^ entry) <= 0xFFFFFF; }

// Inflates the zlib stream at the start of `in` into exactly `size` bytes.
// Gives the number of input bytes the stream used, or 0 when the stream is
// broken, fails its checksum or does not inflate to exactly `size` bytes.
size_t inflate_exact(std::span<const uint8_t> in, std::vector<uint8_t>& out, uint32_t size) {
    out.assign(size, 0);
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return 0;
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(std::min<size_t>(in.size(), 0xFFFFFFFFu));
    zs.next_out = out.data();
    zs.avail_out = size;
    int rc = inflate(&zs, Z_FINISH);
    size_t used = 0;
    if (rc == Z_STREAM_END && zs.total_out == size) used = zs.total_in;
    inflateEnd(&zs);
    if (!used) out.clear();
    return used;
}

// The first executable section that carries a valid packed program, checked
// in the section list's order; gives true and fills the image when found.
bool unpack(Image& img) {
    for (const Section& s : img.sections) {
        std::span<const uint8_t> d = s.data;
        if (!(s.flags & SHF_EXEC) || d.size() < 16 || d[4] != 0x78 || (0x78 * 256 + d[5]) % 31 != 0) continue;
        uint32_t n = u32_at(d, 0);
        if (n < 1 || n > UNPACKED_MAX) continue;
        std::vector<uint8_t> out;
        size_t used = inflate_exact(d.subspan(4), out, n);
        if (!used) continue;
        uint64_t trailer = 4 + uint64_t(used);
        if (d.size() - trailer < 8) continue;
        uint64_t load = u32_at(d, trailer);
        uint32_t entry = u32_at(d, trailer + 4);
        uint64_t end = load + n;
        bool ok = load % 4 == 0 && end <= IMAGE_LIMIT && entry >= load && entry < end &&
                  same_region(load, img.entry) && same_region(end - 1, img.entry);
        for (const Section& o : img.sections)
            if (o.addr < end && uint64_t(o.addr) + o.size > load) ok = false;
        if (!ok) continue;
        img.unpacked = std::move(out);
        img.sections.push_back(Section{".unpacked", uint32_t(load), n, img.unpacked, 7});
        img.unpacked_entry = entry;
        return true;
    }
    return false;
}

}  // namespace

Image image_from_bytes(std::string name, std::vector<uint8_t> bytes) {
    Image img;
    img.name = std::move(name);
    img.file = std::move(bytes);
    std::span<const uint8_t> f = img.file;
    if (f.size() < 52 || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0) fatal("%s: not an ELF file", img.name);
    img.entry = u32_at(f, 0x18);
    uint64_t shoff = u32_at(f, 0x20);
    uint32_t shentsize = u16_at(f, 0x2E);
    uint32_t shnum = u16_at(f, 0x30);
    uint32_t shstrndx = u16_at(f, 0x32);
    uint64_t stroff = u32_at(f, shoff + uint64_t(shstrndx) * shentsize + 16);

    // The range is kept in 64 bits so that a section reaching past 4 GiB
    // cannot wrap around into a small, wrong image.
    uint64_t low = UINT64_MAX, high = 0;
    for (uint32_t i = 0; i < shnum; ++i) {
        uint64_t h = shoff + uint64_t(i) * shentsize;
        uint32_t name_off = u32_at(f, h), type = u32_at(f, h + 4), flags = u32_at(f, h + 8);
        uint32_t addr = u32_at(f, h + 12), off = u32_at(f, h + 16), size = u32_at(f, h + 20);
        if (!(flags & SHF_ALLOC) || size == 0) continue;
        Section s;
        uint64_t name_at = stroff + name_off;
        if (name_at >= f.size()) fatal("%s: section %d name is outside the file", img.name, i);
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(f.data() + name_at, 0, f.size() - name_at));
        if (!nul) fatal("%s: section %d name is not NUL-terminated", img.name, i);
        s.name.assign(reinterpret_cast<const char*>(f.data() + name_at), size_t(nul - (f.data() + name_at)));
        if (type != SHT_NOBITS) {
            if (uint64_t(off) + size > f.size())
                fatal("%s: section %d truncated (end=%d > file=%d)", img.name, i, uint64_t(off) + size, f.size());
            s.data = f.subspan(off, size);
        }
        s.addr = addr;
        s.size = size;
        s.flags = flags;
        img.sections.push_back(std::move(s));
        if (same_region(addr, img.entry)) {
            low = std::min<uint64_t>(low, addr);
            high = std::max<uint64_t>(high, uint64_t(addr) + size);
        }
    }
    if (unpack(img)) {
        const Section& u = img.sections.back();
        low = std::min<uint64_t>(low, u.addr);
        high = std::max<uint64_t>(high, uint64_t(u.addr) + u.size);
    }
    if (low > high) {
        // Nothing lies in the entry's region: an empty image at the entry.
        low = high = img.entry;
    }
    if (high - low > IMAGE_LIMIT)
        fatal("%s: sections span %d bytes from 0x%08x, more than the console's 32 MiB of RAM", img.name,
              high - low, low);
    img.base = uint32_t(low);
    img.mem.assign(size_t(high - low), 0);
    for (const Section& s : img.sections) {
        // ".unpacked" lies wholly in the entry's region by its own checks.
        if (s.data.empty() || !same_region(s.addr, img.entry)) continue;
        uint64_t at = uint64_t(s.addr) - low;
        size_t n = size_t(std::min<uint64_t>(s.data.size(), img.mem.size() - at));
        std::memcpy(img.mem.data() + at, s.data.data(), n);
    }
    return img;
}

const Section* find_section(const Image& image, std::string_view name) {
    for (const Section& s : image.sections)
        if (s.name == name) return &s;
    return nullptr;
}

Image load_elf(const Gen_Run& run) {
    std::string_view disc = option(run, "disc");
    std::string exe(option(run, "exe"));
    if (!disc.empty()) {
        core::disc::Disc d;
        if (!core::disc::open(std::string(disc), d)) fatal("%s: not a disc image", disc);
        if (exe.empty()) {
            core::disc::System_Cnf cnf;
            if (!core::disc::system_cnf(d, cnf)) {
                core::disc::close(d);
                fatal("%s: no SYSTEM.CNF naming the executable", disc);
            }
            exe = cnf.path;
        }
        std::string name = core::fmt("%s:%s", disc, exe);
        std::vector<uint8_t> bytes;
        bool ok = core::disc::read_file(d, exe, bytes);
        core::disc::close(d);
        if (!ok) fatal("%s: not found", name);
        return image_from_bytes(std::move(name), std::move(bytes));
    }
    if (!run.options.count("exe")) fatal("%s: no %s option", run.name, "exe");
    core::File_Bytes file = core::read_whole(exe);
    if (file.err) fatal("%s: %v", exe, file.err);
    return image_from_bytes(exe, std::vector<uint8_t>(file.bytes.begin(), file.bytes.end()));
}

}  // namespace recomp::mips
