// Texture dumps: every distinct texture the game binds on the GPU renderer is
// written once as a PNG named by its image and CLUT hashes, and listed in the
// folder's index.tsv at a clean exit. The same bind path resolves each bind
// to an entry of the texture table, through which packs deliver their
// replacements; it is built in tiers so that a texture bound again costs a
// compare, a texture seen before a map look-up, and only new content a full
// decode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <unordered_map>

#include "core/core.h"
#include "ps2/gs/texdump_internal.h"
#include "ps2/ipu/ipu.h"

namespace ps2::gs {

// Turns each texture bind into an index into textures, then lets tdump_use write the PNG and ask
// for a pack's replacement. tdump_bind goes from cheap to dear: the last two binds, bind_cache by
// registers and write stamp, content_index by page hashes, and image_index by hashed texels.
// tdump_uv widens the used rectangle of the entry that the latest bind left in last_bound, so it
// has to follow that bind. tex_vblank closes the counts of each vblank, and tex_dump_print lists
// the dumped textures at the end.
bool dump_on = false, pack_on = false;
std::vector<Tdump_Entry> textures;
int64_t last_bound = -1;

namespace {

using Tdump_Key = std::array<uint32_t, 7>;  // psm, tbp, tbw, width, height, cpsm, csa

struct Key_Hash {
    size_t operator()(const Tdump_Key& k) const { return XXH3_64bits(k.data(), sizeof k); }
};
struct Pair_Hash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const { return tdump_mix(k.first, k.second); }
};

// An earlier answer holds only while both stamp, the last write to the texture's pages, and rows,
// the hash of its CLUT entries, are unchanged. Index -1 records a bind that was skipped.
struct Bind_Value {
    uint64_t stamp, rows;
    int64_t index;
};

struct Tdump_Last {
    const void* tex;
    Tdump_Key key;
    Bind_Value value;
};

// Rows of index.tsv are written only at a clean exit; until then a PNG keeps
// this suffix, so that a run killed before its rows leaves no PNG that a
// later run would take as listed.
constexpr const char* TEMP_SUFFIX = ".part";

// content_index includes the texture's address and image_index does not, so several content hashes
// can lead to one entry of textures. bytes and rgba are scratch buffers kept to save allocating
// them for each texture.
struct Dump_State {
    std::string dir;
    int index_fd = -1;
    std::unordered_map<Tdump_Key, Bind_Value, Key_Hash> bind_cache;
    std::unordered_map<uint64_t, int64_t> content_index;
    std::unordered_map<std::pair<uint64_t, uint64_t>, int64_t, Pair_Hash> image_index;
    std::map<std::array<uint32_t, 3>, int64_t> movie_binds;
    Tdump_Last last[2] = {};
    uint32_t last_next = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> rgba;
    Tdump_Counts n{};
};
Dump_State ds_;

uint32_t clut_count(uint32_t psm) { return psm == PSM_T8 || psm == PSM_T8H ? 256 : 16; }

std::string dump_path(const Tdump_Entry& e) {
    return core::fmt("%s/%s-%s-%02x-%dx%d.png", ds_.dir, tdump_hex(e.image_hash), tdump_hex(e.clut_hash), e.psm,
                     e.width, e.height);
}

// A Draw_Tex already held is overwritten in place, so the two entries never describe the same
// object; a new one replaces them in turn.
void tdump_remember(const Draw_Tex& tex, const Tdump_Key& key, Bind_Value v) {
    for (Tdump_Last& l : ds_.last)
        if (l.tex == &tex) {
            l = {&tex, key, v};
            return;
        }
    ds_.last[ds_.last_next] = {&tex, key, v};
    ds_.last_next ^= 1;
}

// Appends a raw texel, low byte first. Two 4-bit texels share a byte, so an odd one needs its even
// neighbour pushed just before: 3 and then 10 give 0xA3.
void tdump_pack(uint32_t psm, std::vector<uint8_t>& buf, uint32_t t, bool odd) {
    switch (psm_bpp(psm)) {
    case 32: for (int i = 0; i < 4; i++) buf.push_back(uint8_t(t >> 8 * i)); break;
    case 24: for (int i = 0; i < 3; i++) buf.push_back(uint8_t(t >> 8 * i)); break;
    case 16: for (int i = 0; i < 2; i++) buf.push_back(uint8_t(t >> 8 * i)); break;
    case 8: buf.push_back(uint8_t(t)); break;
    default:
        if (odd) buf.back() |= uint8_t(t << 4);
        else buf.push_back(uint8_t(t & 15));
        break;
    }
}

void put_u32(std::vector<uint8_t>& buf, uint32_t v) {
    for (int i = 0; i < 4; i++) buf.push_back(uint8_t(v >> 8 * i));
}

// attempted is set first, so neither a failed write nor a file already there is tried again. A PNG
// under its final name was listed by an earlier run; dumped then stays false and no second row is
// written.
void tdump_png(Tdump_Entry& e, const Draw_Tex& tex) {
    e.attempted = true;
    std::string path = dump_path(e);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return;
    uint32_t max = tdump_rgba(tex, ds_.rgba);
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ds_.rgba.data()), ds_.rgba.size() * 4);
    if (core::png_write(path + TEMP_SUFFIX, bytes, int(e.width), int(e.height), 4)) {
        ds_.n.dump_files++;
        e.max_alpha = max;
        e.dumped = true;
    } else {
        core::eprintf_line("texture dump: png write failed: %s", path);
    }
}

uint64_t tdump_use(int64_t index, const Draw_Tex& tex, bool in_movie);

}  // namespace

std::string tdump_hex(uint64_t hash) { return hash ? core::fmt("%016x", hash) : std::string("0"); }

// Scales ticks by the nanoseconds and ticks elapsed since tracking began. At 3 ticks per
// nanosecond, 3,000,000 ticks come out as 1 ms.
double tdump_ms(uint64_t ticks) {
    uint64_t dt = tdump_tsc() - track.start_tsc;
    if (dt == 0) return 0;
    return double(ticks) * double(tdump_now_ns() - track.start_ns) / double(dt) / 1e6;
}

uint32_t tdump_rgba(const Draw_Tex& tex, std::vector<uint32_t>& out) {
    out.resize(size_t(tex.width) * tex.height);
    uint32_t max = 0;
    for (uint32_t y = 0; y < tex.height; y++)
        for (uint32_t x = 0; x < tex.width; x++) {
            uint32_t t = texel_read(tex.psm, tex.tbp0, tex.tbw, x, y), c;
            switch (tex.psm) {
            // Depth formats are sampled as the colour formats of their size,
            // never through the CLUT.
            case PSM_CT32: case PSM_Z32: c = t; break;
            case PSM_CT24: case PSM_Z24: c = tex.aem && (t & 0xFFFFFF) == 0 ? 0 : (t & 0xFFFFFF) | tex.ta0 << 24; break;
            case PSM_CT16: case PSM_CT16S: case PSM_Z16: case PSM_Z16S: c = color16_expand(tex, t & 0xFFFF); break;
            default: {
                uint32_t e = clut[(t + tex.csa * 16) % 512];
                c = tex.cpsm != 0 ? color16_expand(tex, e & 0xFFFF) : e;
                break;
            }
            }
            uint32_t a = c >> 24;
            max = std::max(max, a);
            // GS alpha counts 0x80 as opaque, so it is doubled for the PNG: 0x40 becomes 128, and
            // 0x80 would be 256 and is held at 255. The maximum returned is the one before
            // doubling.
            out[size_t(y) * tex.width + x] = (c & 0xFFFFFF) | std::min<uint32_t>(2 * a, 255) << 24;
        }
    return max;
}

bool tex_dump_init(const std::string& dir) {
    if (!hw_on) {
        core::eprint_line("texture dump: the GPU GS only (not with SW=1)");
        return false;
    }
    if (mkdir(dir.c_str(), 0777) != 0) {
        int err = errno;
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            core::eprintf_line("texture dump: cannot make %s %s", dir, std::strerror(err));
            return false;
        }
    }
    std::string index = core::fmt("%s/index.tsv", dir);
    // Has to be asked before open, which creates the file; the header goes only into a new index.
    bool existed = access(index.c_str(), F_OK) == 0;
    int fd = open(index.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        core::eprintf_line("texture dump: cannot open %s %s", index, std::strerror(errno));
        return false;
    }
    if (!existed) {
        static const char header[] = "image\tclut\tpsm\tw\th\tmax_alpha\ttex0\ttexa\tu0\tv0\tu1\tv1\n";
        if (write(fd, header, sizeof header - 1) != ssize_t(sizeof header - 1))
            core::eprintf_line("texture dump: cannot write %s %s", index, std::strerror(errno));
    }
    ds_.dir = dir;
    ds_.index_fd = fd;
    tdump_start();
    dump_on = true;
    return true;
}

namespace {

// Returns 0 for no replacement, else the pack scale in the high 32 bits and the state in the low:
// scale 2 with state 20 gives 0x200000014. When the CLUT check fails, attempted and pack_state
// stay untouched, so that a later bind can try again.
uint64_t tdump_use(int64_t index, const Draw_Tex& tex, bool in_movie) {
    if (index < 0) return 0;
    Tdump_Entry& e = textures[size_t(index)];
    bool dump = !in_movie && dump_on && !e.attempted;
    bool pack = pack_on && e.pack_state == 0;
    if (!in_movie) last_bound = index;
    uint32_t count = clut_count(tex.psm);
    if ((dump || pack) && psm_bpp(tex.psm) <= 8 && !tdump_clut_check(tex.csa * 16, count)) return 0;
    if (dump) tdump_png(e, tex);
    if (!pack_on) return 0;
    if (pack) e.pack_state = tpack_load(e, index, tex);
    tpack_note_bind(e.pack_state, ds_.n.vblank_no);
    return e.pack_state >= 16 ? uint64_t(e.pack_scale) << 32 | e.pack_state : 0;
}

}  // namespace

// pages holds the first page in its low 32 bits and the count in its high 32. last_bound is
// cleared up front, so that vertices after a skipped bind widen no entry. During a movie the tiers
// keyed by registers are neither read nor filled, and without a pack the bind is merely counted.
uint64_t tdump_bind(const Draw_Tex& tex, uint64_t pages) {
    bool movie = ipu::movie_countdown != 0;
    last_bound = -1;
    std::array<uint32_t, 3> mkey{tex.psm, tex.width, tex.height};
    if (movie) {
        ds_.movie_binds[mkey]++;
        if (!pack_on) return 0;
    }
    uint32_t bpp = psm_bpp(tex.psm);
    bool indexed = bpp <= 8;
    // cpsm and csa have no effect on direct colour formats; zeroing them keeps leftover values
    // from splitting one texture into several keys.
    Tdump_Key key{tex.psm, tex.tbp0, tex.tbw, tex.width, tex.height, indexed ? tex.cpsm : 0, indexed ? tex.csa : 0};
    uint32_t count = clut_count(tex.psm), start = tex.csa * 16;
    uint64_t stamp = pages_last_write(pages);
    uint64_t rows = indexed ? tdump_clut_hash(start, count) : 0;
    if (!movie)
        for (const Tdump_Last& l : ds_.last)
            if (l.tex == &tex && l.key == key && l.value.stamp == stamp && l.value.rows == rows)
                return tdump_use(l.value.index, tex, false);
    uint64_t t0 = tdump_tsc();
    auto timed = [&](uint64_t r) {
        track.vblank_tsc += tdump_tsc() - t0;
        return r;
    };
    // Stores index -1, so that the same bind with unchanged pages and CLUT is turned away by the
    // first tiers without repeating the checks.
    auto skip = [&]() {
        if (!movie) {
            ds_.bind_cache[key] = {stamp, rows, -1};
            tdump_remember(tex, key, {stamp, rows, -1});
        }
        return timed(0);
    };
    if (!movie) {
        auto it = ds_.bind_cache.find(key);
        if (it != ds_.bind_cache.end() && it->second.stamp == stamp && it->second.rows == rows) {
            Bind_Value v = it->second;
            tdump_remember(tex, key, v);
            return timed(tdump_use(v.index, tex, false));
        }
    }
    if (tex.width > 1024 || tex.height > 1024) {
        ds_.n.big_skips++;
        return skip();
    }
    // clut_rt has a bit per row of 16 entries, 32 rows in all: T8 at csa 30 covers rows 30 and 31,
    // then 0 to 13.
    if (indexed)
        for (uint32_t r = start / 16; r < (start + count) / 16; r++)
            if (track.clut_rt >> (r % 32) & 1) {
                ds_.n.rt_skips++;
                return skip();
            }
    // Pages wrap at the end of local memory: first 510 with 4 pages means 510, 511, 0 and 1. The
    // cap of 512 visits no page twice.
    uint32_t first = uint32_t(pages), npages = std::min<uint32_t>(uint32_t(pages >> 32), 512);
    for (uint32_t i = 0; i < npages; i++) {
        uint32_t p = (first + i) % 512;
        if (track.movie_page[p]) {
            ds_.movie_binds[mkey]++;
            return skip();
        }
        if (tdump_page_rt(p)) {
            ds_.n.rt_skips++;
            return skip();
        }
    }
    // Mixes the layout, the CLUT hash and then the hash of each page in order, so known content is
    // found without reading a texel. Whole pages are hashed, so a change beside the texture also
    // gives a new value; image_index then leads back to the same entry.
    uint64_t content = tdump_mix((uint64_t(tex.psm) | uint64_t(tex.tbp0) << 8 | uint64_t(tex.tbw) << 24 |
                                  uint64_t(tex.width) << 32 | uint64_t(tex.height) << 48) ^
                                     rows,
                                 0);
    for (uint32_t i = 0; i < npages; i++) content = tdump_mix(content, track.page_hash[(first + i) % 512]);
    int64_t index;
    auto ci = ds_.content_index.find(content);
    if (ci != ds_.content_index.end()) {
        index = ci->second;
    } else {
        ds_.n.vblank_rehash++;
        uint64_t clut_hash = 0;
        if (indexed) {
            // Returns without storing anything, unlike skip, so the next bind looks at the CLUT
            // again.
            if (!tdump_clut_check(start, count)) return timed(0);
            // A 16-bit palette uses only the low half of each entry, so the upper bits must not
            // reach the hash.
            bool two = tex.cpsm == PSM_CT16 || tex.cpsm == PSM_CT16S;
            ds_.bytes.clear();
            for (uint32_t k = 0; k < count; k++) {
                uint32_t e = clut[(start + k) % 512];
                for (int b = 0; b < (two ? 2 : 4); b++) ds_.bytes.push_back(uint8_t(e >> 8 * b));
            }
            clut_hash = XXH3_64bits(ds_.bytes.data(), ds_.bytes.size());
        }
        // Format and size come first, so that equal bytes in another shape get another hash. The
        // address is left out, as the hash names the image.
        ds_.bytes.clear();
        put_u32(ds_.bytes, tex.psm);
        put_u32(ds_.bytes, tex.width);
        put_u32(ds_.bytes, tex.height);
        for (uint32_t y = 0; y < tex.height; y++)
            for (uint32_t x = 0; x < tex.width; x++)
                tdump_pack(tex.psm, ds_.bytes, texel_read(tex.psm, tex.tbp0, tex.tbw, x, y), x & 1);
        uint64_t image_hash = XXH3_64bits(ds_.bytes.data(), ds_.bytes.size());
        auto ii = ds_.image_index.find({image_hash, clut_hash});
        if (ii != ds_.image_index.end()) {
            index = ii->second;
        } else {
            bool ctx2 = prim_attrs() >> 9 & 1;
            Tdump_Entry e{};
            e.image_hash = image_hash;
            e.clut_hash = clut_hash;
            e.psm = tex.psm, e.width = tex.width, e.height = tex.height;
            e.tex0 = state.regs[ctx2 ? REG_TEX0_2 : REG_TEX0_1];
            e.texa = state.regs[REG_TEXA];
            // An inverted, empty rectangle: the first vertex sets both ends, and tex_dump_print
            // sees from u1 < u0 that none came.
            e.u0 = e.v0 = std::numeric_limits<float>::max();
            e.u1 = e.v1 = -std::numeric_limits<float>::max();
            index = int64_t(textures.size());
            textures.push_back(e);
            ds_.image_index[{image_hash, clut_hash}] = index;
        }
        ds_.content_index[content] = index;
    }
    uint64_t r = tdump_use(index, tex, movie);
    if (!movie) {
        ds_.bind_cache[key] = {stamp, rows, index};
        tdump_remember(tex, key, {stamp, rows, index});
    }
    return timed(r);
}

void tdump_uv(std::span<const Tdump_Vertex> vertices, bool uv) {
    if (last_bound < 0) return;
    uint64_t t0 = tdump_tsc();
    Tdump_Entry& e = textures[size_t(last_bound)];
    float W = float(e.width), H = float(e.height);
    auto clamp = [](float c, float size) {
        if (std::isnan(c)) c = 0;
        return std::min(std::max(c, 0.0f), size - 1);
    };
    for (const Tdump_Vertex& v : vertices) {
        // With uv set the coordinates are already texels; otherwise s / q is a fraction of the
        // width, so s 0.5 and q 1 on 256 texels give 128. A zero q yields NaN or infinity, which
        // clamp turns into 0 or an edge.
        float x = uv ? v.s : v.s / v.q * W, y = uv ? v.t : v.t / v.q * H;
        x = clamp(x, W), y = clamp(y, H);
        e.u0 = std::min(e.u0, x), e.u1 = std::max(e.u1, x);
        e.v0 = std::min(e.v0, y), e.v1 = std::max(e.v1, y);
    }
    track.vblank_tsc += tdump_tsc() - t0;
}

// The worst values are taken before the counters are zeroed and vblank_no moves on, so they name
// the vblank they belong to.
void tex_vblank() {
    if (ipu::movie_countdown > 0) ipu::movie_countdown--;
    if (track.vblank_tsc > ds_.n.worst_tsc) ds_.n.worst_tsc = track.vblank_tsc, ds_.n.worst_tsc_at = ds_.n.vblank_no;
    if (ds_.n.vblank_rehash > ds_.n.worst_rehash)
        ds_.n.worst_rehash = ds_.n.vblank_rehash, ds_.n.worst_rehash_at = ds_.n.vblank_no;
    if (pack_on) tpack_frame();
    track.vblank_tsc = 0;
    ds_.n.vblank_rehash = 0;
    ds_.n.vblank_no++;
}

Tdump_Counts tdump_counts() {
    Tdump_Counts n = ds_.n;
    n.movie_binds = 0;
    for (auto& [k, v] : ds_.movie_binds) n.movie_binds += v;
    return n;
}

void tex_dump_print() {
    if (!tex_active) return;
    // Closes the vblank still running, so that its time and rehashes count towards the worst.
    tex_vblank();
    if (pack_on) tpack_print();
    if (!dump_on) return;
    for (const Tdump_Entry& e : textures) {
        if (!e.dumped) continue;
        int64_t u0 = 0, v0 = 0, u1 = 0, v1 = 0;
        if (e.u1 >= e.u0) {
            // Truncated starts and exclusive ends in whole texels: 3.7 to 20.2 becomes 3 to 21,
            // and the end never passes the image size.
            u0 = int64_t(e.u0), v0 = int64_t(e.v0);
            u1 = std::min<int64_t>(int64_t(e.u1) + 1, e.width);
            v1 = std::min<int64_t>(int64_t(e.v1) + 1, e.height);
        }
        std::string row = core::fmt("%s\t%s\t%02x\t%d\t%d\t%d\t%016x\t%016x\t%d\t%d\t%d\t%d\n", tdump_hex(e.image_hash),
                                    tdump_hex(e.clut_hash), e.psm, e.width, e.height, e.max_alpha, e.tex0, e.texa,
                                    u0, v0, u1, v1);
        std::string path = dump_path(e);
        // The row goes first, and the PNG gets its final name only once the row is written in
        // full; otherwise it keeps its suffix and a later run can dump it again.
        if (write(ds_.index_fd, row.data(), row.size()) != ssize_t(row.size())) {
            core::eprintf_line("texture dump: cannot write %s/index.tsv %s", ds_.dir, std::strerror(errno));
            continue;
        }
        if (std::rename((path + TEMP_SUFFIX).c_str(), path.c_str()) != 0)
            core::eprintf_line("texture dump: cannot rename %s %s", path, std::strerror(errno));
    }
    Tdump_Counts n = tdump_counts();
    core::eprintf_line("texdump: %d files, %d textures seen; binds skipped: %d render target, %d movie, %d over 1024, "
                       "%d CLUT gone; worst vblank %.3f ms at vblank %d",
                       n.dump_files, int64_t(textures.size()), n.rt_skips, n.movie_binds, n.big_skips, track.clut_gone,
                       tdump_ms(n.worst_tsc), n.worst_tsc_at);
    for (auto& [k, v] : ds_.movie_binds)
        core::eprintf_line("texdump: movie skipped psm %02x %dx%d: %d binds", k[0], k[1], k[2], v);
    close(ds_.index_fd);
    ds_.index_fd = -1;
}

// Writes no rows and renames nothing. The descriptor is a plain int that the destructor would not
// close, so it is closed first; rebuilding ds_ in place then returns each member to its initial
// value.
void tex_dump_reset() {
    if (ds_.index_fd >= 0) close(ds_.index_fd);
    ds_.~Dump_State();
    new (&ds_) Dump_State();
    textures.clear();
    dump_on = false;
    last_bound = -1;
}

}  // namespace ps2::gs
