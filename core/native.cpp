// The native code file reader. The file arrives as one block of bytes that
// nobody here wrote: every count is checked in 64-bit arithmetic against the
// bytes, and all tables are read and checked before the code is mapped, so a
// refused file leaves nothing behind.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/core_code.h"
#include "core/core_native.h"

namespace core {

namespace {

// A cursor over the file's bytes. u32 reports a short read and leaves the position and the target
// untouched; take treats one as a broken promise of its caller and fails a CORE_CHECK. The
// position is 64-bit, so at + 4 does not wrap at 4 GB.
struct Reader {
    std::span<const uint8_t> b;
    uint64_t at = 0;
    bool u32(uint32_t* v) {
        if (at + 4 > b.size()) return false;
        std::memcpy(v, b.data() + at, 4);
        at += 4;
        return true;
    }
    // Only after the table sizes were checked against the bytes.
    uint32_t take() {
        uint32_t v = 0;
        CORE_CHECK(u32(&v), "native: table read past %d of %d bytes", at, b.size());
        return v;
    }
};

// A decimal number: digits only, no sign and no base prefix.
bool decimal(std::string_view s, uint64_t* out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return parse_uint(s, *out);
}

// Finds the value for an import name. The full name is tried first, so a map entry whose own name
// holds a plus sign still matches; otherwise the part after the last plus is a decimal offset.
// With "table" at 0x1000, "table+16" gives 0x1010. A missing base, a bad offset or an unknown name
// returns false, and native_load refuses the file.
bool bind(const Import_Map& map, std::string_view name, uint64_t* value) {
    if (auto it = map.find(name); it != map.end()) {
        *value = it->second;
        return true;
    }
    const size_t plus = name.rfind('+');
    if (plus == std::string_view::npos || plus == 0) return false;
    uint64_t n = 0;
    if (!decimal(name.substr(plus + 1), &n)) return false;
    auto it = map.find(name.substr(0, plus));
    if (it == map.end()) return false;
    *value = it->second + n;
    return true;
}

}  // namespace

// Reads a whole file into fresh anonymous pages that the caller owns and gives back through
// file_free_pages. An empty file returns no bytes and sets no error, since mmap refuses a length
// of zero. On failure the pages and the descriptor are released before returning.
Page_Bytes file_read_pages(const std::string& path) {
    Page_Bytes r;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.err = errno_error(errno);
        return r;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        r.err = errno_error(errno);
        close(fd);
        return r;
    }
    if (st.st_size <= 0) {
        close(fd);
        return r;
    }
    const size_t size = size_t(st.st_size);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        r.err = errno_error(errno);
        close(fd);
        return r;
    }
    uint8_t* bytes = static_cast<uint8_t*>(p);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A read of 0 before size bytes means the file became shorter after fstat, and errno
            // says nothing about that case.
            r.err = n < 0 ? errno_error(errno) : Error{"the file ended early"};
            munmap(p, size);
            close(fd);
            return r;
        }
        got += size_t(n);
    }
    close(fd);
    r.bytes = std::span<uint8_t>(bytes, size);
    return r;
}

void file_free_pages(std::span<uint8_t> bytes) {
    if (bytes.empty()) return;
    CORE_CHECK(munmap(bytes.data(), bytes.size()) == 0, "native: cannot release %d bytes of page memory",
               bytes.size());
}

// Reads the header and the import names and leaves names_end at the first byte of the tables,
// where native_load carries on. An error leaves the name list empty.
Native_Slots native_slots(std::span<const uint8_t> bytes, uint32_t arch) {
    Native_Slots s;
    Reader r{bytes};
    // The loop fills 14 consecutive words from magic on, 56 bytes, so the header's fields must
    // stay in file order.
    uint32_t* h = &s.header.magic;
    for (int w = 0; w < 14; w++)
        if (!r.u32(&h[w])) {
            s.error = "short header";
            return s;
        }
    if (std::memcmp(&s.header.magic, "LWKN", 4) != 0 || s.header.version != NATIVE_VERSION) {
        s.error = "not a native code file of this version";
        return s;
    }
    if (s.header.arch != arch) {
        s.error = fmt("built for arch %d, this host runs %d", s.header.arch, arch);
        return s;
    }
    // Each name takes at least its 2 length bytes, so a count above the file size cannot be true;
    // checking it first bounds the reserve.
    if (s.header.imports > bytes.size()) {
        s.error = "short import table";
        return s;
    }
    s.names.reserve(s.header.imports);
    for (uint32_t k = 0; k < s.header.imports; k++) {
        if (r.at + 2 > bytes.size()) {
            s.error = "short import table";
            break;
        }
        const uint32_t len = bytes[r.at] | uint32_t(bytes[r.at + 1]) << 8;
        r.at += 2;
        if (r.at + len > bytes.size()) {
            s.error = "short import table";
            break;
        }
        s.names.emplace_back(reinterpret_cast<const char*>(bytes.data() + r.at), len);
        r.at += len;
    }
    if (!s.error.empty()) {
        s.names.clear();
        return s;
    }
    s.names_end = r.at;
    return s;
}

// Works through the header and names, then the tables, then the code. Because map_code comes last,
// fail has no mapping to undo and only resets the image.
Native_Load native_load(std::span<const uint8_t> bytes, const Import_Map& imports, uint32_t arch,
                        uint32_t fastmem_mask) {
    Native_Load out;
    auto fail = [&](std::string why) {
        out.image = Native_Image{};
        out.error = std::move(why);
        return std::move(out);
    };
    Native_Slots s = native_slots(bytes, arch);
    if (!s.error.empty()) return fail(std::move(s.error));
    const Native_Header& h = s.header;
    for (uint32_t n : {h.functions, h.labels, h.records3, h.spans, h.ranges, h.pool_words, h.code_bytes,
                       h.fault_sites})
        if (n > bytes.size()) return fail("bad table sizes");
    // The tables must fill the file exactly, which is what keeps take within bounds below. Two
    // functions, one label and 16 code bytes need 16 + 32 + 16 = 64 bytes after the names.
    const uint64_t rest = 8ull * h.functions + 32ull * h.labels + 12ull * h.records3 + 20ull * h.spans +
                          12ull * h.ranges + 4ull * h.pool_words + 12ull * h.fault_sites + h.code_bytes;
    if (rest != bytes.size() - s.names_end) return fail("bad table sizes");
    // Behind the code sits one 8-byte slot per import: 32 bytes of code with 3 imports give
    // code_bytes 56.
    if (h.code_size % 16 != 0 || uint64_t(h.code_bytes) != h.code_size + 8ull * h.imports)
        return fail("bad import slots");

    Reader r{bytes, s.names_end};
    Native_Image& im = out.image;
    im.functions.resize(h.functions);
    for (Native_Func& f : im.functions) {
        f.address = r.take();
        f.code_offset = r.take();
        if (f.code_offset >= h.code_size) return fail("function outside the code");
    }
    im.labels.resize(h.labels);
    for (Native_Label& l : im.labels) {
        for (uint32_t& w : l.words) w = r.take();
        l.code_offset = r.take();
        if (l.code_offset >= h.code_size) return fail("function outside the code");
    }
    // These 12-byte records are not read, but the cursor must pass them to reach the spans.
    r.at += 12ull * h.records3;
    im.spans.resize(h.spans);
    for (Native_Span& sp : im.spans) {
        sp.kind = r.take();
        sp.address = r.take();
        sp.code_offset = r.take();
        sp.range_first = r.take();
        sp.range_count = r.take();
        if (sp.kind > 4) return fail("bad span kind");
        if (sp.code_offset >= h.code_size) return fail("function outside the code");
        // Added in 64 bits: 0xFFFFFFFF + 2 would wrap to 1 in 32 bits and could pass.
        if (uint64_t(sp.range_first) + sp.range_count > h.ranges) return fail("bad span ranges");
    }
    im.ranges.resize(h.ranges);
    for (Native_Range& g : im.ranges) {
        g.start = r.take();
        g.count = r.take();
        g.pool_index = r.take();
        if (g.start % 4 != 0 || uint64_t(g.count) + g.pool_index > h.pool_words) return fail("bad span range");
    }
    // The writer gives every span ranges of its own; a range that two spans
    // claim would register one program's words under two programs.
    std::vector<bool> claimed(h.ranges);
    // The first repeat ends the load, so each range is marked at most once however many spans
    // there are.
    for (const Native_Span& sp : im.spans)
        for (uint64_t k = sp.range_first; k < uint64_t(sp.range_first) + sp.range_count; k++) {
            if (claimed[k]) return fail("bad span range");
            claimed[k] = true;
        }
    im.pool.resize(h.pool_words);
    for (uint32_t& w : im.pool) w = r.take();
    if (h.fault_sites != 0 && fastmem_mask == 0) return fail("fastmem code on a host without fastmem");
    if (h.fault_sites != 0 && h.fault_word != fastmem_mask)
        return fail(fmt("fastmem code for the RAM mask %08x, this host has %08x", h.fault_word, fastmem_mask));
    im.fault_sites.resize(h.fault_sites);
    // A site at offset 32 with length 5 covers 32 to 36, so 36 is refused as its recovery point,
    // while 37 passes if it lies inside the code.
    for (Native_Fault& f : im.fault_sites) {
        f.code_offset = r.take();
        f.recovery = r.take();
        f.length = r.take();
        // One instruction inside the code, and a recovery point outside it.
        if (f.length == 0 || f.length > 15 || uint64_t(f.code_offset) + f.length > h.code_size ||
            f.recovery >= h.code_size || (f.recovery >= f.code_offset && f.recovery < f.code_offset + f.length))
            return fail("bad fault site");
    }
    // Without code bytes the slot check above leaves no imports either, so there is nothing to
    // bind or map.
    if (h.code_bytes == 0) return out;

    std::vector<uint64_t> values(s.names.size());
    for (size_t i = 0; i < s.names.size(); i++)
        if (!bind(imports, s.names[i], &values[i])) return fail(fmt("the runtime has no %s", s.names[i]));
    im.code = static_cast<uint8_t*>(map_code(bytes.subspan(bytes.size() - h.code_bytes), values, h.code_size));
    im.code_len = h.code_bytes;
    return out;
}

void native_free(Native_Image* image) {
    if (image->code) unmap_code(image->code);
    *image = Native_Image{};
}

}  // namespace core
