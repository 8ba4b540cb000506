// The device fuzz target's seed writer: runs test guest programs on the
// kernel model and records their hardware-register traffic as operations of
// the fuzz target's format (device_ops.h), with the time between accesses.
// Guest stores to RAM take the fast path and are not seen; in their place,
// whenever a store starts a DMA channel, the memory the channel will read
// (its MADR block, and for a source chain the tags and the data they name)
// is written out as stores before it, so that the chains replay.
//
// Usage: devices_seed_writer OUT_DIR NAME:VBLANKS[:DISC] ... [ipu]
// where ipu records the IPU tests' movie player on a small stream of
// ffmpeg's, decoded by BDEC and by IDEC.
// Each program's record is cut into seeds, OUT_DIR/NAME-N.ops.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/core_snap.h"
#include "ps2/cpu/cpu.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"
#include "tests/ps2/kernel/kernel_guest.h"
#include "tests/ps2/ipu/movie.h"
#include "tests/ps2/machine/device_ops.h"

namespace {

namespace mem = ps2::mem;
namespace ops = device_ops;

constexpr size_t SEED_MAX = 12000;
constexpr size_t SEEDS_PER_PROGRAM = 12;
constexpr uint32_t TAGS_MAX = 64;
constexpr uint32_t DUMP_QWORDS_MAX = 512;

std::vector<uint8_t> record;
uint64_t last_cycles = 0;

uint64_t (*inner_read)(uint32_t, uint32_t);
void (*inner_write)(uint32_t, uint64_t, uint32_t);
mem::u128 (*inner_read128)(uint32_t);
void (*inner_write128)(uint32_t, const void*);

uint8_t width_code(uint32_t size) { return size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : size == 8 ? 3 : 4; }

void time_passed() {
    // A guest run starts its clock at 0 again.
    if (ps2::cpu::state.cycles < last_cycles) last_cycles = ps2::cpu::state.cycles;
    uint64_t d = ps2::cpu::state.cycles - last_cycles;
    last_cycles = ps2::cpu::state.cycles;
    while (d > 0) {
        uint32_t step = uint32_t(d < ops::STEP_MAX ? d : ops::STEP_MAX);
        ops::time(record, step);
        d -= step;
    }
}

void access(bool store, uint32_t address, uint32_t size, const void* value) {
    time_passed();
    ops::Place p = ops::place_of(address);
    ops::access(record, store, p.window, p.offset, width_code(size), value);
}

// The quadwords from address on, as stores.
void dump(uint32_t address, uint32_t qwords, uint32_t* budget) {
    if (qwords > *budget) qwords = *budget;
    *budget -= qwords;
    for (uint32_t k = 0; k < qwords; k++) {
        const uint32_t a = mem::dma_addr(address + 16 * k);
        mem::Guest_Span s = mem::guest_span(a & ~15u, 16);
        if (!s.ok) return;
        ops::Place p = ops::place_of(a & ~15u);
        ops::access(record, true, p.window, p.offset, 4, s.bytes.data());
    }
}

// The memory a source chain reads, tag by tag, as the DMA controller walks
// it (call and return with their two-level stack).
void dump_chain(uint32_t tadr, uint32_t* budget) {
    uint32_t stack[2] = {}, depth = 0;
    for (uint32_t n = 0; n < TAGS_MAX && *budget > 0; n++) {
        mem::Guest_Span s = mem::guest_span(mem::dma_addr(tadr) & ~15u, 16);
        if (!s.ok) return;
        uint64_t tag;
        std::memcpy(&tag, s.bytes.data(), 8);
        dump(tadr, 1, budget);
        const uint32_t qwc = uint32_t(tag & 0xFFFF), id = uint32_t(tag >> 28) & 7, addr = uint32_t(tag >> 32) & ~15u;
        const uint32_t after = tadr + 16;
        switch (id) {
        case 0: dump(addr, qwc, budget); return;                          // refe
        case 1: dump(after, qwc, budget); tadr = after + 16 * qwc; break; // cnt
        case 2: dump(after, qwc, budget); tadr = addr; break;             // next
        case 3:
        case 4: dump(addr, qwc, budget); tadr = after; break;             // ref, refs
        case 5:                                                           // call
            dump(after, qwc, budget);
            if (depth == 2) return;
            stack[depth++] = after + 16 * qwc;
            tadr = addr;
            break;
        case 6:  // ret
            dump(after, qwc, budget);
            if (depth == 0) return;
            tadr = stack[--depth];
            break;
        default: dump(after, qwc, budget); return;  // end
        }
    }
}

constexpr uint32_t DMA_BASE[10] = {0x8000, 0x9000, 0xA000, 0xB000, 0xB400, 0xC000, 0xC400, 0xC800, 0xD000, 0xD400};
// Channels that read memory: VIF0, VIF1, GIF, to the IPU, SIF1 and SIF2, to
// the scratchpad.
constexpr bool READS_MEMORY[10] = {true, true, true, false, true, false, true, true, false, true};

void channel_start(uint32_t address, uint64_t value) {
    if ((address & 0x1FFF0000) != 0x10000000 || !(value & mem::CHCR_STR)) return;
    for (uint32_t ch = 0; ch < 10; ch++) {
        if ((address & 0xFFFF) != DMA_BASE[ch] || !READS_MEMORY[ch]) continue;
        uint32_t budget = DUMP_QWORDS_MAX;
        const uint32_t madr = *mem::dma_reg(ch, 0x10), qwc = *mem::dma_reg(ch, 0x20) & 0xFFFF;
        dump(madr, qwc, &budget);
        if (((value >> 2) & 3) == 1) dump_chain(*mem::dma_reg(ch, 0x30), &budget);
    }
}

uint64_t rec_read(uint32_t a, uint32_t size) {
    access(false, a, size, nullptr);
    return inner_read(a, size);
}
void rec_write(uint32_t a, uint64_t v, uint32_t size) {
    channel_start(a, v);
    access(true, a, size, &v);
    inner_write(a, v, size);
}
mem::u128 rec_read128(uint32_t a) {
    access(false, a, 16, nullptr);
    return inner_read128(a);
}
void rec_write128(uint32_t a, const void* v) {
    access(true, a, 16, v);
    // Halves that the dispatch passes on come back through rec_write.
    mem::io_write = inner_write;
    inner_write128(a, v);
    mem::io_write = rec_write;
}

// Cuts the record at operation bounds into seeds. A later seed starts with
// the first one's stores (its time left out): the program's own set-up, such
// as the VU micro program that its later frames start, comes before.
void write_seeds(const std::string& dir, const std::string& name) {
    std::vector<uint8_t> setup;
    size_t at = 0, seed = 0;
    while (at < record.size() && seed < SEEDS_PER_PROGRAM) {
        size_t end = at;
        for (;;) {
            ops::Op op = ops::op_at(record.data(), record.size(), end);
            if (op.size == 0 || end + op.size - at > SEED_MAX) break;
            if (seed == 0 && (op.head & 7) < ops::WIDTH_CODES)
                setup.insert(setup.end(), record.begin() + ptrdiff_t(end), record.begin() + ptrdiff_t(end + op.size));
            end += op.size;
        }
        if (end == at) break;
        std::vector<uint8_t> out(seed == 0 ? std::vector<uint8_t>() : setup);
        out.insert(out.end(), record.begin() + ptrdiff_t(at), record.begin() + ptrdiff_t(end));
        const std::string path = dir + "/" + name + "-" + std::to_string(seed++) + ".ops";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
        at = end;
    }
    std::fprintf(stderr, "seeds: %s: %zu bytes of traffic, %zu seeds\n", name.c_str(), record.size(), seed);
}

}  // namespace

void record_start() {
    record.clear();
    last_cycles = ps2::cpu::state.cycles;
    inner_read = mem::io_read;
    inner_write = mem::io_write;
    inner_read128 = mem::io_read128;
    inner_write128 = mem::io_write128;
    mem::io_read = rec_read;
    mem::io_write = rec_write;
    mem::io_read128 = rec_read128;
    mem::io_write128 = rec_write128;
}

void record_end() {
    mem::io_read = inner_read;
    mem::io_write = inner_write;
    mem::io_read128 = inner_read128;
    mem::io_write128 = inner_write128;
}

// The movie player's traffic: two small intra pictures fed five quadwords
// at a time, so that the commands wait for input between transfers.
bool record_movie(const std::string& dir) {
    std::string matrix = "16";
    for (int k = 1; k < 64; k++) matrix += "," + std::to_string(16 + k / 4);
    const std::vector<uint8_t> es = movie::ffmpeg(
        "-f lavfi -i testsrc2=s=32x32 -frames:v 2 -g 1 -q:v 3 -intra_matrix " + matrix + " -c:v mpeg2video -f mpeg2video",
        "seed.m2v");
    if (es.empty()) {
        std::fprintf(stderr, "seeds: ffmpeg made no stream\n");
        return false;
    }
    if (!core::snap_heap.head) core::snap_init(core::SNAP_HEAP_SIZE);
    mem::ram_init();
    for (bool idec : {false, true}) {
        record_start();
        const movie::Result r = movie::decode(es, idec, false, movie::Feed{5});
        record_end();
        if (!r.error.empty()) std::fprintf(stderr, "seeds: movie: %s\n", r.error.c_str());
        write_seeds(dir, idec ? "ipu_idec" : "ipu_bdec");
    }
    return true;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: devices_seed_writer OUT_DIR NAME:VBLANKS[:DISC] ...\n");
        return 2;
    }
    const std::string dir = argv[1];
    for (int k = 2; k < argc; k++) {
        std::string spec = argv[k];
        if (spec == "ipu") {
            if (!record_movie(dir)) return 1;
            continue;
        }
        size_t c1 = spec.find(':');
        if (c1 == std::string::npos) return 2;
        size_t c2 = spec.find(':', c1 + 1);
        const std::string name = spec.substr(0, c1);
        const int vblanks = std::atoi(spec.substr(c1 + 1, c2 - c1 - 1).c_str());
        const std::string disc = c2 == std::string::npos ? "" : spec.substr(c2 + 1);
        if (!disc.empty() && !ps2::iop::cdvd::disc_volume_open(disc)) {
            std::fprintf(stderr, "seeds: cannot open %s\n", disc.c_str());
            return 1;
        }
        record_start();
        run_guest(name.c_str(), vblanks, false);
        record_end();
        if (!disc.empty()) ps2::iop::cdvd::disc_image_close();
        write_seeds(dir, name);
    }
    return 0;
}
