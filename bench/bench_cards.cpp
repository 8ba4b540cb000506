// Memory-card write costs beside the plain file operations they stand on:
// a raw card flush of one changed block (journal, block, syncs) beside one
// pwrite and fsync of the block's 8,448 bytes, and a 16-byte write into a
// 100 KB folder card save (the file written whole) beside write_atomic of
// the same 100 KB. Prints medians of interleaved rounds and their ratios
// (targets: at most 3x and 1.2x). The files go to the folder given, else a
// temporary one: the disk is what is measured.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "core/core_snap.h"
#include "ps2/iop/cards/cards.h"
#include "ps2/mem/mem.h"

namespace {

using namespace ps2::iop::cards;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "zl_bench_cards";
    const int rounds = argc > 2 ? std::max(5, atoi(argv[2])) : 21;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    core::snap_init(core::SNAP_HEAP_SIZE);
    core::co_set_allocator(core::emu_allocator());
    ps2::mem::ram_init();
    card_folder = dir;
    unsetenv("LW_MC");
    mcserv_init();
    mcraw_init(core::emu_allocator());

    // The raw card's image exists; a plain file of the same size beside it.
    std::vector<uint8_t> page(528, 0x5A);
    mcraw_write(0, 0, page);
    mcraw_flush_all();
    const std::string plain = dir + "/plain.bin";
    core::write_atomic(plain, std::vector<uint8_t>(MC_IMAGE, 0xFF));
    const int fd = open(plain.c_str(), O_RDWR);
    std::vector<uint8_t> block(MC_BLOCK, 0x33);

    // A 100 KB save on the folder card, open for writing.
    std::vector<uint8_t> req(0xFF00, 0);
    put32(req, 8, 0x40);
    std::memcpy(req.data() + 20, "/S", 3);
    mc_server(2, req, 64);
    std::fill(req.begin(), req.end(), 0);
    put32(req, 8, 0x203);
    std::memcpy(req.data() + 20, "/S/save.bin", 12);
    mc_server(2, req, 64);
    uint32_t file;
    std::memcpy(&file, req.data(), 4);
    const uint32_t data_at = 0x100000;
    std::memset(ps2::mem::ram_base + data_at, 0x77, 100000);
    auto write_at = [&](uint32_t pos, uint32_t size) {
        std::vector<uint8_t> r(0xFF00, 0);
        put32(r, 0, file), put32(r, 16, pos), put32(r, 20, 0);
        mc_server(4, r, 64);
        put32(r, 0, file), put32(r, 12, size), put32(r, 20, 0), put32(r, 24, data_at);
        mc_server(6, r, 64);
    };
    write_at(0, 100000);
    const std::vector<uint8_t> save(100000, 0x77);

    std::vector<double> flush, pw, small, atomic;
    for (int r = 0; r < rounds; ++r) {
        page[0] = uint8_t(r);
        double t = now();
        mcraw_write(0, 16 * uint32_t(r % 64), page);
        mcraw_flush_all();
        flush.push_back(now() - t);
        t = now();
        block[0] = uint8_t(r);
        if (pwrite(fd, block.data(), block.size(), off_t(MC_BLOCK) * (r % 64)) != ssize_t(block.size()) ||
            fsync(fd) != 0)
            perror("pwrite");
        pw.push_back(now() - t);
        t = now();
        write_at(uint32_t(r * 16 % 99000), 16);
        small.push_back(now() - t);
        t = now();
        core::write_atomic(dir + "/atomic.bin", save);
        atomic.push_back(now() - t);
    }
    close(fd);
    const double f = median(flush), p = median(pw), s = median(small), a = median(atomic);
    std::printf("raw flush of one block: %.3f ms; pwrite+fsync of 8448 bytes: %.3f ms; ratio %.2f (target <= 3)\n",
                f * 1e3, p * 1e3, f / p);
    std::printf("16 bytes into a 100 KB folder save: %.3f ms; write_atomic of 100 KB: %.3f ms; ratio %.2f "
                "(target <= 1.2)\n",
                s * 1e3, a * 1e3, s / a);
    std::filesystem::remove_all(dir);
    return 0;
}
