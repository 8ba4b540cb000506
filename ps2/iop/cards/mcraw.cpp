// Raw memory-card images: two ports of 1,024 erase blocks of 16 pages of
// 528 bytes, each block allocated in the snapshot heap only once written, so
// that a card travels with the machine and an erased block costs nothing.
// The host file memcard<port>.ps2 follows the card at every vertical blank.
//
// A flush is all or nothing: the changed blocks first go whole into a
// journal beside the image, which is synced, and only then into the image;
// a run that dies while the image is rewritten leaves a whole journal that
// the next load applies, and a run that dies while the journal is written
// leaves a cut journal that the next load drops, with the image as the
// flush before left it.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include "ps2/iop/cards/cards_internal.h"

namespace ps2::iop::cards {

std::string card_folder = ".";
bool host_io_fail = false;

Mcraw_Card mcraw[2];
bool mcraw_pending[2][MC_BLOCKS];
bool mcraw_port_pending[2];
bool mcraw_warned[2];
std::string mcraw_side[2];
Card_Dirty<uint32_t> mcraw_dirty[2];

namespace {

bool mcraw_hooked = false;
core::Allocator block_alloc;

constexpr char JOURNAL_MAGIC[8] = {'Z', 'L', 'M', 'C', 'J', 'R', 'N', '1'};
constexpr size_t JOURNAL_HEAD = 16;  // magic, block count, zero

std::string errno_text(int e) { return core::errno_error(e).text; }

Mcraw_Block* block_new(bool erased) {
    auto* b = static_cast<Mcraw_Block*>(core::mem_alloc_non_zeroed(block_alloc, sizeof(Mcraw_Block), 64).memory);
    CORE_CHECK(b, "no memory for a card block");
    if (erased) std::memset(b->b, 0xFF, MC_BLOCK);
    return b;
}

void block_free(Mcraw_Block*& b) {
    if (b) core::mem_free(block_alloc, b);
    b = nullptr;
}

void mcraw_touch(int port, uint32_t block) {
    if (core::writes_suppressed) return;
    card_dirty_note(mcraw_dirty[port], block);
    mcraw_pending[port][block] = true;
    mcraw_port_pending[port] = true;
}

void block_bytes(int port, uint32_t block, uint8_t* out) {
    const Mcraw_Block* b = mcraw[port].blocks[block];
    if (b) std::memcpy(out, b->b, MC_BLOCK);
    else std::memset(out, 0xFF, MC_BLOCK);
}

bool all_ff(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

// Writes all of the bytes at the offset; errno is left set on failure.
bool pwrite_all(int fd, const uint8_t* p, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w, n -= size_t(w), at += w;
    }
    return true;
}

// The journal: magic, the block count, the block numbers, the blocks, and
// an XXH3-64 of everything before it.
std::vector<uint8_t> journal_build(int port, std::span<const uint32_t> blocks) {
    std::vector<uint8_t> j(JOURNAL_HEAD + 4 * blocks.size() + size_t(MC_BLOCK) * blocks.size() + 8);
    std::memcpy(j.data(), JOURNAL_MAGIC, 8);
    const uint32_t n = uint32_t(blocks.size());
    std::memcpy(j.data() + 8, &n, 4);
    for (size_t i = 0; i < blocks.size(); ++i) {
        std::memcpy(j.data() + JOURNAL_HEAD + 4 * i, &blocks[i], 4);
        block_bytes(port, blocks[i], j.data() + JOURNAL_HEAD + 4 * blocks.size() + size_t(MC_BLOCK) * i);
    }
    const uint64_t h = XXH3_64bits(j.data(), j.size() - 8);
    std::memcpy(j.data() + j.size() - 8, &h, 8);
    return j;
}

// The blocks of a whole journal, or false for a cut or foreign one.
struct Journal_Block {
    uint32_t block;
    const uint8_t* bytes;
};
bool journal_parse(const std::string& j, std::vector<Journal_Block>& out) {
    const auto* p = reinterpret_cast<const uint8_t*>(j.data());
    if (j.size() < JOURNAL_HEAD + 8 || std::memcmp(p, JOURNAL_MAGIC, 8) != 0) return false;
    uint32_t n;
    std::memcpy(&n, p + 8, 4);
    if (n == 0 || n > MC_BLOCKS) return false;
    const uint64_t want = JOURNAL_HEAD + 4ull * n + uint64_t(MC_BLOCK) * n + 8;
    if (uint64_t(j.size()) != want) return false;
    uint64_t h;
    std::memcpy(&h, p + j.size() - 8, 8);
    if (XXH3_64bits(p, j.size() - 8) != h) return false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t b;
        std::memcpy(&b, p + JOURNAL_HEAD + 4 * i, 4);
        if (b >= MC_BLOCKS) return false;
        out.push_back({b, p + JOURNAL_HEAD + 4ull * n + uint64_t(MC_BLOCK) * i});
    }
    return true;
}

// The journal file is kept between flushes and written over in place: a
// file that keeps its size needs no metadata synced, which makes the sync
// of a one-block flush about as cheap as the block's own.
bool journal_write(const std::string& path, std::span<const uint8_t> bytes, std::string& err) {
    if (host_io_fail) {
        err = core::fmt("mc2: cannot write %s: %v", path, errno_text(EIO));
        return false;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        err = core::fmt("mc2: cannot write %s: %v", path, errno_text(errno));
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && (uint64_t(st.st_size) == bytes.size() || ftruncate(fd, off_t(bytes.size())) == 0);
    ok = ok && pwrite_all(fd, bytes.data(), bytes.size(), 0);
    if (!ok) err = core::fmt("mc2: cannot write %s: %v", path, errno_text(errno));
    if (ok && fdatasync(fd) != 0) {
        err = core::fmt("mc2: cannot sync %s: %v", path, errno_text(errno));
        ok = false;
    }
    close(fd);
    return ok;
}

// After the image took the blocks, the journal is marked spent. That mark
// needs no sync: a journal whose mark was lost holds blocks the image
// already has, and applying it again changes nothing.
void journal_spend(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const uint8_t zero[8] = {};
    pwrite_all(fd, zero, 8, 0);
    close(fd);
}

bool journal_spent(const std::string& j) {
    return j.size() >= 8 && std::all_of(j.begin(), j.begin() + 8, [](char c) { return c == 0; });
}

// A journal left by a run that died mid-flush: a whole one is written into
// the image (which must be a card image), a cut one is dropped.
void journal_recover(const std::string& path) {
    const std::string jpath = path + ".journal";
    std::error_code ec;
    if (!std::filesystem::exists(jpath, ec)) return;
    const core::File_Bytes jf = core::read_whole(jpath, 2 * MC_IMAGE);
    std::vector<Journal_Block> blocks;
    if (!jf.err && journal_spent(jf.bytes)) return;
    if (jf.err || !journal_parse(jf.bytes, blocks)) {
        core::eprintf_line("mc2: %s is cut; the image keeps the flush before it", jpath);
        unlink(jpath.c_str());
        return;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || uint64_t(st.st_size) != MC_IMAGE) {
        core::eprintf_line("mc2: %s has no card image to go into; left as it is", jpath);
        return;
    }
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    bool ok = fd >= 0;
    for (size_t i = 0; ok && i < blocks.size(); ++i)
        ok = pwrite_all(fd, blocks[i].bytes, MC_BLOCK, off_t(uint64_t(MC_BLOCK) * blocks[i].block));
    if (ok) ok = fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!ok) {
        core::eprintf_line("mc2: cannot apply %s: %v", jpath, errno_text(errno));
        return;
    }
    core::eprintf_line("mc2: %s applied (%d blocks)", jpath, blocks.size());
    journal_spend(jpath);
}

}  // namespace

core::Error host_write_atomic(const std::string& path, std::span<const uint8_t> bytes) {
    if (host_io_fail && !core::writes_suppressed) return core::errno_error(EIO);
    return core::write_atomic(path, bytes);
}

std::string card_dir() {
    const std::string mc = core::env_get("MC");
    return mc.empty() ? card_folder : mc;
}

std::string mcraw_path(int port) { return core::fmt("%s/memcard%d.ps2%s", card_dir(), port, mcraw_side[port]); }

void mcraw_snap() { CORE_SNAP_ADD(&mcraw); }

void mcraw_init(core::Allocator a) {
    block_alloc = a;
    for (int port = 0; port < 2; ++port) {
        for (Mcraw_Block*& b : mcraw[port].blocks) block_free(b);
        mcraw[port].present = false;
        std::memset(mcraw_pending[port], 0, sizeof mcraw_pending[port]);
        mcraw_port_pending[port] = false;
        mcraw_warned[port] = false;
        mcraw_side_set(port, "");
        mcraw_load(port);
    }
    if (!mcraw_hooked) {
        mcraw_hooked = true;
        card_dirty_init(mcraw_dirty[0]);
        card_dirty_init(mcraw_dirty[1]);
        core::snap_hooks.push_back({mcraw_committed, mcraw_rewound, nullptr, nullptr});
    }
}

bool mcraw_load(int port) {
    const std::string path = mcraw_path(port);
    journal_recover(path);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        mcraw[port].present = port == 0;
        return false;
    }
    // The size is checked before the read, so that a huge file is never
    // read whole.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        core::eprintf_line("mc2: cannot read %s: %v; no card in port %d", path, errno_text(errno), port);
        return false;
    }
    if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) != MC_IMAGE) {
        core::eprintf_line("mc2: %s is %d bytes, not %d; no card in port %d", path, int64_t(st.st_size), MC_IMAGE, port);
        return false;
    }
    const core::File_Bytes f = core::read_whole(path, MC_IMAGE);
    if (f.err || f.bytes.size() != MC_IMAGE) {
        core::eprintf_line("mc2: cannot read %s: %v; no card in port %d", path,
                           f.err ? f.err.text : std::string("the file changed size"), port);
        return false;
    }
    mcraw[port].present = true;
    const auto* p = reinterpret_cast<const uint8_t*>(f.bytes.data());
    for (uint32_t b = 0; b < MC_BLOCKS; ++b) {
        const uint8_t* src = p + uint64_t(MC_BLOCK) * b;
        if (all_ff(src, MC_BLOCK)) continue;
        mcraw[port].blocks[b] = block_new(false);
        std::memcpy(mcraw[port].blocks[b]->b, src, MC_BLOCK);
    }
    return true;
}

bool mcraw_present(int port) { return port >= 0 && port < 2 && mcraw[port].present; }

bool mcraw_read(int port, uint32_t page, std::span<uint8_t> dst) {
    if (port < 0 || port > 1 || page >= MC_PAGES || dst.size() > MC_PAGE) return false;
    const Mcraw_Block* b = mcraw[port].blocks[page / MC_PAGES_PER_BLOCK];
    if (dst.empty()) return true;
    if (b) std::memcpy(dst.data(), b->b + MC_PAGE * (page % MC_PAGES_PER_BLOCK), dst.size());
    else std::fill(dst.begin(), dst.end(), uint8_t(0xFF));
    return true;
}

bool mcraw_write(int port, uint32_t page, std::span<const uint8_t> src) {
    if (port < 0 || port > 1 || src.size() > MC_PAGE || page >= MC_PAGES || !mcraw[port].present) return false;
    const uint32_t block = page / MC_PAGES_PER_BLOCK;
    Mcraw_Block*& b = mcraw[port].blocks[block];
    if (!b) b = block_new(true);
    if (!src.empty()) std::memcpy(b->b + MC_PAGE * (page % MC_PAGES_PER_BLOCK), src.data(), src.size());
    mcraw_touch(port, block);
    return true;
}

bool mcraw_erase(int port, uint32_t page) {
    if (port < 0 || port > 1 || page >= MC_PAGES || !mcraw[port].present) return false;
    const uint32_t block = page / MC_PAGES_PER_BLOCK;
    block_free(mcraw[port].blocks[block]);
    mcraw_touch(port, block);
    return true;
}

void mcraw_flush(int port) {
    if (!mcraw_port_pending[port] || core::writes_suppressed) return;
    std::vector<uint32_t> blocks;
    for (uint32_t b = 0; b < MC_BLOCKS; ++b)
        if (mcraw_pending[port][b]) blocks.push_back(b);
    const std::string err = mcraw_write_host(port, blocks);
    if (!err.empty()) {
        if (!mcraw_warned[port]) core::eprint_line(err);
        mcraw_warned[port] = true;
        return;
    }
    mcraw_warned[port] = false;
    std::memset(mcraw_pending[port], 0, sizeof mcraw_pending[port]);
    mcraw_port_pending[port] = false;
}

void mcraw_flush_all() {
    mcraw_flush(0);
    mcraw_flush(1);
    mc_retry();
}

std::string mcraw_write_host(int port, std::span<const uint32_t> blocks) {
    const std::string path = mcraw_path(port);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        std::vector<uint8_t> image(MC_IMAGE);
        for (uint32_t b = 0; b < MC_BLOCKS; ++b) block_bytes(port, b, image.data() + uint64_t(MC_BLOCK) * b);
        const std::string dir = card_dir();
        std::filesystem::create_directories(dir, ec);
        if (ec && !std::filesystem::is_directory(dir)) return core::fmt("mc2: cannot make %s: %v", dir, ec.message());
        const core::Error e = host_write_atomic(path, image);
        if (e) return core::fmt("mc2: cannot write %s: %v", path, e);
        return "";
    }
    if (blocks.empty()) return "";
    if (host_io_fail) return core::fmt("mc2: cannot open %s: %v", path, errno_text(EIO));
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return core::fmt("mc2: cannot open %s: %v", path, errno_text(errno));
    std::string err;
    const std::string jpath = path + ".journal";
    if (!journal_write(jpath, journal_build(port, blocks), err)) {
        close(fd);
        journal_spend(jpath);  // a journal cut by the failure is never applied
        return err;
    }
    std::vector<uint8_t> buf(MC_BLOCK);
    for (uint32_t b : blocks) {
        block_bytes(port, b, buf.data());
        if (!pwrite_all(fd, buf.data(), MC_BLOCK, off_t(uint64_t(MC_BLOCK) * b))) {
            err = core::fmt("mc2: cannot write %s: %v", path, errno_text(errno));
            close(fd);
            return err;  // the journal stays: the next load finishes the flush
        }
    }
    if (fdatasync(fd) != 0) {
        err = core::fmt("mc2: cannot sync %s: %v", path, errno_text(errno));
        close(fd);
        return err;
    }
    close(fd);
    journal_spend(jpath);
    return "";
}

bool mcraw_same_as_image(int port) {
    const std::string path = mcraw_path(port);
    std::error_code ec;
    const Mcraw_Card& c = mcraw[port];
    if (!std::filesystem::exists(path, ec)) {
        if (c.present != (port == 0)) return false;
        for (const Mcraw_Block* b : c.blocks)
            if (b) return false;
        return true;
    }
    const core::File_Bytes f = core::read_whole(path, MC_IMAGE);
    if (f.err || f.bytes.size() != MC_IMAGE) return !c.present;
    if (!c.present) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(f.bytes.data());
    for (uint32_t b = 0; b < MC_BLOCKS; ++b) {
        const uint8_t* at = p + uint64_t(MC_BLOCK) * b;
        if (c.blocks[b] ? std::memcmp(c.blocks[b]->b, at, MC_BLOCK) != 0 : !all_ff(at, MC_BLOCK)) return false;
    }
    return true;
}

void mcraw_side_set(int port, const std::string& suffix) { mcraw_side[port] = suffix; }

}  // namespace ps2::iop::cards
