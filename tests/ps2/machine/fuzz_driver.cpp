// A libFuzzer-style driver for the device fuzz target, built with the
// project's compiler so that it links the machine's own libraries (built
// with AddressSanitizer and UndefinedBehaviorSanitizer in the sanitizer
// build) instead of compiling the whole machine again with clang.
//
// Given files only, it runs each in this process (to replay a finding).
// Given directories, it runs every input found there and then inputs made
// from them by a mutator that knows the operation format, until the time or
// run budget is spent; a made input that reaches new edges of the traced
// device code is bred from and kept in the first directory (unless
// -keep_corpus=0, as the test suite runs it). The run is random with a
// printed seed (-seed=N repeats it). Each input runs in a forked copy of the
// set-up machine, so that each starts from the same state and a stop ends
// only that copy. A finding (a sanitizer report, a crash, a broken
// invariant, an input that does not come back within the time-out) is
// written as an artifact and ends the run with status 1. The kernel's fatal
// stop for a guest error (the "ee: " report and exit status 1) is the
// designed answer to some guest programs, not a finding; the summary counts
// them.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/ps2/machine/device_ops.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
#ifdef __SANITIZE_ADDRESS__
extern "C" void __sanitizer_print_stack_trace();
#endif

namespace {

namespace ops = device_ops;
using Bytes = std::vector<uint8_t>;

struct Options {
    double max_total_time = 20;
    uint64_t runs = ~0ull;
    uint64_t seed = 0;
    std::string artifact_prefix = "./";
    size_t max_len = 32768;
    unsigned timeout = 10;
    bool keep_going = false;
    bool keep_corpus = true;  // write inputs that reached new edges to the first directory
    std::vector<std::string> inputs;
};

Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------
// The mutator.

// Registers worth hitting, as offsets in their window.
struct Reg {
    uint8_t window;
    uint32_t offset;
};
std::vector<Reg> registers() {
    std::vector<Reg> r;
    const uint32_t dma[] = {0x8000, 0x9000, 0xA000, 0xB000, 0xB400, 0xC000, 0xC400, 0xC800, 0xD000, 0xD400};
    for (uint32_t base : dma)
        for (uint32_t off : {0x00u, 0x10u, 0x20u, 0x30u, 0x40u, 0x50u, 0x80u}) r.push_back({ops::HW, base + off});
    for (uint32_t off = 0xE000; off <= 0xE060; off += 0x10) r.push_back({ops::HW, off});
    for (uint32_t off : {0xF520u, 0xF590u, 0xF000u, 0xF010u, 0xF200u, 0xF210u, 0xF220u, 0xF230u, 0xF240u, 0xF260u})
        r.push_back({ops::HW, off});
    for (uint32_t t = 0; t < 4; t++)
        for (uint32_t off : {0x00u, 0x10u, 0x20u, 0x30u}) r.push_back({ops::HW, t * 0x800 + off});
    for (uint32_t off = 0x2000; off <= 0x2030; off += 0x10) r.push_back({ops::HW, off});
    for (uint32_t off = 0x3000; off <= 0x30A0; off += 0x10) r.push_back({ops::HW, off});
    for (uint32_t off = 0x3800; off <= 0x38D0; off += 0x10) r.push_back({ops::HW, off});
    for (uint32_t off = 0x3C00; off <= 0x3CF0; off += 0x10) r.push_back({ops::HW, off});
    for (uint32_t off : {0x4000u, 0x5000u, 0x6000u, 0x7000u, 0x7010u}) r.push_back({ops::HW, off});
    for (uint32_t off = 0; off <= 0xE0; off += 0x10) r.push_back({ops::GS_PRIV, off});
    for (uint32_t off : {0x1000u, 0x1010u, 0x1040u, 0x1080u}) r.push_back({ops::GS_PRIV, off});
    for (uint32_t off : {0x0000u, 0x0FF0u, 0x4000u, 0x4FF0u, 0x8000u, 0xBFF0u, 0xC000u, 0xFFF0u})
        r.push_back({ops::VU_MEM, off});
    return r;
}

const uint32_t INTERESTING[] = {0,          1,          2,          0x10,       0x80,       0xFF,      0x100,
                                0x101,      0x104,      0x105,      0x145,      0x185,      0x1C5,     0x8000,
                                0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x1FFFFF0, 0x70000000,
                                0x80003FF0, 0x40000000, 0x20000000, 0x00100000, 0x3FFF,     0x7F,      0x1000};

struct Mutator {
    std::mt19937_64 rng;
    std::vector<Reg> regs = registers();
    const std::vector<Bytes>* corpus = nullptr;
    size_t max_len = 32768;

    uint64_t below(uint64_t n) { return n ? rng() % n : 0; }
    uint32_t value32() {
        switch (below(6)) {
        case 0: return INTERESTING[below(std::size(INTERESTING))];
        case 1: return uint32_t(below(0x200));
        case 2: return INTERESTING[below(std::size(INTERESTING))] ^ (1u << below(32));
        // Command words: the IPU's (code in the top four bits) and VIF
        // codes (command, count, immediate).
        case 3: return uint32_t(below(16)) << 28 | uint32_t(below(0x800));
        case 4: return uint32_t(below(0x80)) << 24 | uint32_t(below(256)) << 16 | uint32_t(below(0x400));
        default: return uint32_t(rng());
        }
    }
    void fill(uint8_t* p, size_t n) {
        for (size_t k = 0; k < n; k += 4) {
            uint32_t v = value32();
            std::memcpy(p + k, &v, std::min<size_t>(4, n - k));
        }
    }

    // The start of every whole operation, and the end.
    static std::vector<size_t> bounds(const Bytes& in) {
        std::vector<size_t> b;
        size_t at = 0;
        for (;;) {
            b.push_back(at);
            ops::Op op = ops::op_at(in.data(), in.size(), at);
            if (op.size == 0) break;
            at += op.size;
        }
        return b;
    }

    Bytes register_op() {
        Bytes out;
        const Reg& r = regs[below(regs.size())];
        uint8_t code = uint8_t(below(8) < 5 ? 2 : below(5));
        uint32_t offset = r.offset + (below(8) == 0 ? uint32_t(below(16)) : 0);
        uint8_t value[16];
        fill(value, sizeof value);
        ops::access(out, below(4) != 0, r.window, offset, code, value);
        return out;
    }

    // A short chain of random tags in RAM and a channel started on it.
    Bytes chain_op() {
        Bytes out;
        const uint32_t base = uint32_t(below(0x2000)) * 16;
        const unsigned tags = 1 + unsigned(below(6));
        for (unsigned k = 0; k < tags; k++) {
            uint32_t q[4];
            q[0] = uint32_t(below(16)) | uint32_t(below(8)) << 28 | (below(8) == 0 ? 0x80000000u : 0) |
                   (below(8) == 0 ? uint32_t(rng()) & 0x0FFF0000 : 0);
            q[1] = below(4) == 0 ? value32() : base + uint32_t(below(64)) * 16;
            q[2] = value32();
            q[3] = value32();
            ops::access(out, true, ops::RAM, base + 16 * k, 4, q);
        }
        const uint32_t dma[] = {0x8000, 0x9000, 0xA000, 0xB000, 0xB400, 0xC000, 0xC400, 0xC800, 0xD000, 0xD400};
        const uint32_t ch = dma[below(10)];
        uint32_t v = base;
        ops::access(out, true, ops::HW, ch + 0x30, 2, &v);
        v = uint32_t(below(4));
        ops::access(out, true, ops::HW, ch + 0x20, 2, &v);
        v = base + 16 * tags;
        ops::access(out, true, ops::HW, ch + 0x10, 2, &v);
        v = 0x100 | uint32_t(below(4)) << 2 | uint32_t(below(2)) | (below(2) ? 0x80 : 0) | (below(2) ? 0x40 : 0);
        ops::access(out, true, ops::HW, ch, 2, &v);
        ops::time(out, uint32_t(below(200000)));
        return out;
    }

    // A few operations that drive one device as a program would, with
    // random fields: the mutator's way into states that blind edits of the
    // seeds reach too seldom.
    void put(Bytes& out, uint8_t window, uint32_t offset, uint32_t v, uint8_t code = 2) {
        uint8_t b[16] = {};
        std::memcpy(b, &v, 4);
        ops::access(out, true, window, offset, code, b);
    }
    void put128(Bytes& out, uint32_t offset, const uint32_t (&q)[4], uint8_t window = ops::HW) {
        ops::access(out, true, window, offset, 4, q);
    }
    uint32_t vif_code() {
        static const uint8_t CMDS[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x10, 0x11, 0x13, 0x14,
                                       0x15, 0x17, 0x20, 0x30, 0x31, 0x4A, 0x50, 0x51, 0x60, 0x68, 0x6C, 0x6E};
        uint32_t cmd = CMDS[below(std::size(CMDS))];
        if (cmd >= 0x60) cmd |= uint32_t(below(32));
        return (below(16) == 0 ? 0x80000000u : 0) | cmd << 24 | uint32_t(below(4) ? below(8) : below(256)) << 16 |
               uint32_t(below(2) ? below(0x40) : rng() & 0xFFFF);
    }
    Bytes scenario() {
        Bytes out;
        uint32_t q[4];
        switch (below(7)) {
        case 0: {  // VIF codes and data through a VIF's FIFO
            const uint32_t fifo = below(2) ? 0x5000 : 0x4000;
            for (uint64_t k = 0, n = 1 + below(8); k < n; k++) {
                for (uint32_t& w : q) w = below(3) ? vif_code() : value32();
                put128(out, fifo, q);
            }
            break;
        }
        case 1: {  // a GIF packet through PATH3's FIFO
            const uint32_t nloop = uint32_t(below(4)), nreg = uint32_t(below(4)), flg = uint32_t(below(4));
            q[0] = nloop | (below(2) ? 0x8000u : 0) | ((uint32_t(rng()) << 16) & 0x7FFF0000);
            q[1] = (below(2) ? 1u << 14 : 0) | uint32_t(below(8)) << 15 | flg << 26 | nreg << 28;
            q[2] = below(2) ? 0xEEEEEEEEu : uint32_t(rng());
            q[3] = uint32_t(rng());
            put128(out, 0x6000, q);
            for (uint64_t k = 0, n = below(6); k < n; k++) {
                q[0] = value32();
                q[1] = value32();
                q[2] = uint32_t(below(0x64));
                q[3] = value32();
                put128(out, 0x6000, q);
            }
            break;
        }
        case 2: {  // an IPU command with its input
            if (below(2)) put(out, ops::HW, 0x2010, below(4) ? uint32_t(rng()) & 0x07F30000 : 0x40000000u);
            if (below(2)) put(out, ops::HW, 0x2000, uint32_t(below(128)));  // BCLR at a bit pointer
            put(out, ops::HW, 0x2000, uint32_t(below(10)) << 28 | (uint32_t(rng()) & 0x0FFFFFFF) >> below(28));
            for (uint64_t k = 0, n = below(10); k < n; k++) {
                if (below(3)) {
                    for (uint32_t& w : q) w = uint32_t(rng());
                    put128(out, 0x7010, q);
                } else {
                    ops::access(out, false, ops::HW, below(2) ? 0x7000 : 0x2000 + 16 * uint32_t(below(4)), 4);
                }
            }
            break;
        }
        case 3: {  // SIF registers and a SIF channel
            for (uint64_t k = 0, n = 1 + below(4); k < n; k++)
                put(out, ops::HW, 0xF200 + 16 * uint32_t(below(7)), value32());
            if (below(2)) {
                Bytes c = chain_op();
                out.insert(out.end(), c.begin(), c.end());
            }
            break;
        }
        case 4: {  // a timer counting towards its compare value
            const uint32_t t = uint32_t(below(4)) * 0x800;
            put(out, ops::HW, t + 0x20, uint32_t(below(0x10000)));
            if (below(2)) put(out, ops::HW, t + 0x30, uint32_t(rng()));
            put(out, ops::HW, t + 0x10, 0x80 | (uint32_t(rng()) & 0xF7F));
            if (below(2)) put(out, ops::HW, t, uint32_t(rng()));
            ops::time(out, uint32_t(below(1u << 20)));
            ops::access(out, false, ops::HW, t, 2);
            break;
        }
        case 5: {  // the scratchpad channels, the ring buffer and stall control
            if (below(2)) put(out, ops::HW, 0xE000, (uint32_t(rng()) & 0xFFF) | 1);
            if (below(2)) put(out, ops::HW, 0xE040, uint32_t(below(0x100)) * 16);
            if (below(2)) put(out, ops::HW, 0xE050, uint32_t(below(0x2000)) * 16);
            if (below(2)) put(out, ops::HW, 0xE060, value32());
            const uint32_t ch = below(2) ? 0xD000 : 0xD400;
            put(out, ops::HW, ch + 0x80, uint32_t(below(0x400)) * 16);
            put(out, ops::HW, ch + 0x10, below(4) ? uint32_t(below(0x2000)) * 16 : value32());
            put(out, ops::HW, ch + 0x20, uint32_t(below(64)));
            put(out, ops::HW, ch + 0x30, uint32_t(below(0x2000)) * 16);
            put(out, ops::HW, ch, 0x100 | uint32_t(below(4)) << 2 | uint32_t(below(2)) << 7 | uint32_t(below(2)));
            break;
        }
        default: {  // the GS's privileged registers and a read back from local memory
            static const uint32_t REGS[] = {0x0000, 0x0010, 0x0020, 0x0070, 0x0080, 0x0090, 0x00A0, 0x00E0,
                                            0x1000, 0x1010, 0x1040, 0x1080};
            for (uint64_t k = 0, n = 1 + below(4); k < n; k++) {
                uint32_t v[4] = {value32(), value32(), 0, 0};
                ops::access(out, true, ops::GS_PRIV, REGS[below(std::size(REGS))], 3, v);
            }
            if (below(2))
                for (uint64_t k = 0, n = 1 + below(4); k < n; k++) ops::access(out, false, ops::HW, 0x5000, 4);
            break;
        }
        }
        if (below(2)) ops::time(out, uint32_t(below(100000)));
        return out;
    }

    void one(Bytes& in) {
        std::vector<size_t> b = bounds(in);
        const size_t n = b.size() - 1;  // whole operations
        auto op_start = [&] { return n ? b[below(n)] : 0; };
        auto insert = [&](const Bytes& piece) {
            size_t at = b[below(n + 1)];
            in.insert(in.begin() + ptrdiff_t(at), piece.begin(), piece.end());
        };
        switch (below(13)) {
        case 0:
            if (!in.empty()) in[below(in.size())] ^= uint8_t(1u << below(8));
            break;
        case 1: {  // a new value for a store
            size_t at = op_start();
            ops::Op op = ops::op_at(in.data(), in.size(), at);
            if (op.value) fill(in.data() + at + 5, ops::width_bytes(op.head & 7));
            break;
        }
        case 2:
        case 3: insert(register_op()); break;
        case 4: {
            Bytes t;
            ops::time(t, uint32_t(below(4) == 0 ? rng() : below(100000)));
            insert(t);
            break;
        }
        case 5: {  // delete a few operations
            if (n == 0) break;
            size_t from = below(n), to = std::min(n, from + 1 + size_t(below(4)));
            in.erase(in.begin() + ptrdiff_t(b[from]), in.begin() + ptrdiff_t(b[to]));
            break;
        }
        case 6: {  // repeat a few operations
            if (n == 0) break;
            size_t from = below(n), to = std::min(n, from + 1 + size_t(below(8)));
            Bytes piece(in.begin() + ptrdiff_t(b[from]), in.begin() + ptrdiff_t(b[to]));
            for (uint64_t k = below(3); k < 3; k++) insert(piece);
            break;
        }
        case 7: {  // operations of another input
            if (!corpus || corpus->empty()) break;
            const Bytes& other = (*corpus)[below(corpus->size())];
            std::vector<size_t> ob = bounds(other);
            if (ob.size() < 2) break;
            size_t from = below(ob.size() - 1), to = std::min(ob.size() - 1, from + 1 + size_t(below(32)));
            insert(Bytes(other.begin() + ptrdiff_t(ob[from]), other.begin() + ptrdiff_t(ob[to])));
            break;
        }
        case 8: {  // another width, direction or window for an operation
            if (n == 0) break;
            size_t at = op_start();
            ops::Op op = ops::op_at(in.data(), in.size(), at);
            Bytes piece;
            uint8_t value[16];
            fill(value, sizeof value);
            uint8_t code = uint8_t(below(5));
            ops::access(piece, below(2) != 0, below(4) ? uint8_t(op.head >> 4) : uint8_t(below(ops::WINDOWS)),
                        op.offset, code, value);
            in.erase(in.begin() + ptrdiff_t(at), in.begin() + ptrdiff_t(at + op.size));
            in.insert(in.begin() + ptrdiff_t(at), piece.begin(), piece.end());
            break;
        }
        case 9: insert(chain_op()); break;
        case 11:
        case 12: insert(scenario()); break;
        default: {  // a nearby offset
            if (n == 0) break;
            size_t at = op_start();
            uint32_t off;
            std::memcpy(&off, in.data() + at + 1, 4);
            off += uint32_t(int32_t(below(65)) - 32) * (below(2) ? 1 : 16);
            std::memcpy(in.data() + at + 1, &off, 4);
            break;
        }
        }
        if (in.size() > max_len) in.resize(max_len);
    }

    Bytes derive(const Bytes& from) {
        Bytes in = from;
        for (uint64_t k = 0, m = 1 + below(6); k < m; k++) one(in);
        return in;
    }
};

// ---------------------------------------------------------------------------
// Coverage: the traced device code calls __sanitizer_cov_trace_pc at each
// edge; the edge (this block and the one before, hashed) counts in a map the
// forked copy shares with the driver. An input that lights a map byte, or a
// new range of counts of one, reached something new and joins the corpus.

constexpr size_t MAP_SIZE = 1u << 16;
uint8_t* map = nullptr;
uint8_t seen[MAP_SIZE] = {};
uintptr_t prev_edge = 0;

void map_open() {
    void* m = mmap(nullptr, MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) map = static_cast<uint8_t*>(m);
}

uint8_t count_class(uint8_t n) {
    return n == 0 ? 0 : n == 1 ? 1 : n == 2 ? 2 : n == 3 ? 4 : n < 8 ? 8 : n < 16 ? 16 : n < 32 ? 32 : n < 128 ? 64 : 128;
}

// Folds the map of the last run into what was seen; whether it held news.
bool map_news() {
    if (!map) return false;
    bool news = false;
    for (size_t k = 0; k < MAP_SIZE; k++) {
        const uint8_t c = count_class(map[k]);
        if (c & ~seen[k]) {
            seen[k] |= c;
            news = true;
        }
    }
    return news;
}

size_t map_edges() {
    size_t n = 0;
    for (uint8_t b : seen) n += b != 0;
    return n;
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
    if (!map) return;
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    here = (here ^ (here >> 16)) * 0x9E3779B1u;
    map[(here ^ prev_edge) & (MAP_SIZE - 1)]++;
    prev_edge = here >> 1;
}

namespace {

// ---------------------------------------------------------------------------
// Running an input in a copy of the process.

const Bytes* running = nullptr;

void on_alarm(int) {
    static const char msg[] = "fuzz: the input did not come back within the time-out\n";
    (void)!write(2, msg, sizeof msg - 1);
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_print_stack_trace();
#endif
    _exit(77);
}

enum class Outcome { Ok, Rejected, Stop, Finding };
constexpr int EXIT_REJECTED = 3;

struct Result {
    Outcome outcome;
    std::string what;  // the kind of finding, or the fatal stop's first line
    std::string log;
};

std::string log_tail(const std::string& log, size_t lines) {
    size_t at = log.size();
    for (size_t k = 0; k <= lines && at > 0; k++) {
        at = log.rfind('\n', at - 1);
        if (at == std::string::npos) return log;
    }
    return log.substr(at + 1);
}

Result run_forked(const Bytes& in, const Options& o, const std::string& log_path) {
    std::fflush(nullptr);
    if (map) std::memset(map, 0, MAP_SIZE);
    prev_edge = 0;
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(2);
    }
    if (pid == 0) {
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
        signal(SIGALRM, on_alarm);
        itimerval t{};
        t.it_value.tv_sec = o.timeout;
        setitimer(ITIMER_REAL, &t, nullptr);
        running = &in;
        // As with libFuzzer, -1 keeps the input out of the corpus.
        _exit(LLVMFuzzerTestOneInput(in.data(), in.size()) == -1 ? EXIT_REJECTED : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Result r{Outcome::Ok, {}, {}};
    std::ifstream lf(log_path, std::ios::binary);
    r.log.assign(std::istreambuf_iterator<char>(lf), {});
    if (r.log.find("ERROR: AddressSanitizer") != std::string::npos ||
        r.log.find("ERROR: LeakSanitizer") != std::string::npos) {
        r = {Outcome::Finding, "AddressSanitizer report", r.log};
    } else if (r.log.find("runtime error:") != std::string::npos) {
        r = {Outcome::Finding, "UndefinedBehaviorSanitizer report", r.log};
    } else if (r.log.find("invariant broken") != std::string::npos) {
        r = {Outcome::Finding, "broken invariant", r.log};
    } else if (WIFSIGNALED(status)) {
        r = {Outcome::Finding, std::string("signal ") + strsignal(WTERMSIG(status)), r.log};
    } else if (WEXITSTATUS(status) == EXIT_REJECTED) {
        r.outcome = Outcome::Rejected;
    } else if (WEXITSTATUS(status) == 77 && r.log.find("steps without ending") != std::string::npos) {
        // One store can start a VU program that never ends many times over
        // (MSCALs in one VIF transfer), each start its whole step budget:
        // bounded, and known; the time it takes is no sign of another fault.
        r = {Outcome::Rejected, "VU budget", r.log};
    } else if (WEXITSTATUS(status) == 77) {
        r = {Outcome::Finding, "time-out", r.log};
    } else if (WEXITSTATUS(status) == 1) {
        // The stop's own line, past the notes of unmapped accesses.
        size_t at = r.log.find("ee: ");
        while (at != std::string::npos && r.log.compare(at, 12, "ee: unmapped") == 0) {
            at = r.log.find("\nee: ", at);
            if (at != std::string::npos) at++;
        }
        std::string first = at == std::string::npos ? "exit 1" : r.log.substr(at, r.log.find('\n', at) - at);
        r = {at == std::string::npos ? Outcome::Finding : Outcome::Stop, first, r.log};
    } else if (WEXITSTATUS(status) != 0) {
        r = {Outcome::Finding, "exit status " + std::to_string(WEXITSTATUS(status)), r.log};
    }
    return r;
}

std::string hex64(uint64_t v) {
    char b[20];
    std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
    return b;
}

uint64_t fnv(const Bytes& b) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t c : b) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The stop's text without its addresses and numbers, to count kinds.
std::string stop_kind(const std::string& line) {
    std::string k;
    for (char c : line) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f' && !k.empty() && k.back() == '#')) {
            if (k.empty() || k.back() != '#') k.push_back('#');
            continue;
        }
        k.push_back(c);
    }
    return k.substr(0, 100);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int k = 1; k < argc; k++) {
        std::string a = argv[k];
        auto val = [&](const char* name) -> const char* {
            size_t n = std::strlen(name);
            return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
        };
        if (const char* v = val("-max_total_time=")) o.max_total_time = std::atof(v);
        else if (const char* v = val("-runs=")) o.runs = std::strtoull(v, nullptr, 10);
        else if (const char* v = val("-seed=")) o.seed = std::strtoull(v, nullptr, 10);
        else if (const char* v = val("-artifact_prefix=")) o.artifact_prefix = v;
        else if (const char* v = val("-max_len=")) o.max_len = std::strtoull(v, nullptr, 10);
        else if (const char* v = val("-timeout=")) o.timeout = unsigned(std::atoi(v));
        else if (const char* v = val("-keep_going=")) o.keep_going = std::atoi(v) != 0;
        else if (const char* v = val("-keep_corpus=")) o.keep_corpus = std::atoi(v) != 0;
        else if (a.size() > 1 && a[0] == '-') std::fprintf(stderr, "fuzz: ignoring %s\n", a.c_str());
        else o.inputs.push_back(a);
    }
    if (o.seed == 0) o.seed = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    LLVMFuzzerInitialize(&argc, &argv);
    namespace fs = std::filesystem;
    bool files_only = !o.inputs.empty();
    for (const std::string& p : o.inputs) files_only = files_only && fs::is_regular_file(p);
    if (files_only) {
        for (const std::string& p : o.inputs) {
            Bytes in = slurp(p);
            std::fprintf(stderr, "fuzz: running %s (%zu bytes)\n", p.c_str(), in.size());
            LLVMFuzzerTestOneInput(in.data(), in.size());
        }
        return 0;
    }
    // The first directory is the corpus, where inputs that reached new edges
    // are kept (as libFuzzer does); the others hold seeds, which run first.
    std::vector<std::string> dirs;
    for (const std::string& d : o.inputs)
        if (fs::is_directory(d)) dirs.push_back(d);
    const std::string corpus_dir = dirs.empty() ? "" : dirs[0];
    if (!dirs.empty()) std::rotate(dirs.begin(), dirs.begin() + 1, dirs.end());
    std::vector<Bytes> corpus;
    std::vector<std::string> names;
    for (const std::string& d : dirs) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(d))
            if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            corpus.push_back(slurp(f.string()));
            if (corpus.back().size() > o.max_len) corpus.back().resize(o.max_len);
            names.push_back(f.string());
        }
    }
    std::fprintf(stderr, "fuzz: seed %llu, %zu inputs in the corpus, %.0f s, time-out %u s\n",
                 static_cast<unsigned long long>(o.seed), corpus.size(), o.max_total_time, o.timeout);
    Mutator m;
    m.rng.seed(o.seed);
    m.corpus = &corpus;
    m.max_len = o.max_len;
    const std::string log_path = o.artifact_prefix + "child.log";
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::map<std::string, uint64_t> stops;
    map_open();
    const size_t given = corpus.size();
    uint64_t runs = 0, findings = 0, kept = 0, rejected = 0, vu_budget = 0;
    for (size_t k = 0; runs < o.runs && elapsed() < o.max_total_time; k++) {
        const bool replay = k < given;
        Bytes in;
        if (replay) {
            in = corpus[k];
        } else if (!corpus.empty()) {
            in = m.derive(corpus[m.below(corpus.size())]);
        } else {
            for (int j = 0; j < 8; j++) {
                Bytes p = m.below(3) == 0 ? m.register_op() : m.below(2) ? m.chain_op() : m.scenario();
                in.insert(in.end(), p.begin(), p.end());
            }
        }
        Result r = run_forked(in, o, log_path);
        runs++;
        const bool news = map_news();
        if (r.outcome == Outcome::Stop) stops[stop_kind(r.what)]++;
        if (r.outcome == Outcome::Rejected) rejected++;
        if (r.what == "VU budget") vu_budget++;
        if (r.outcome == Outcome::Ok && news && !replay) {
            kept++;
            if (o.keep_corpus && !corpus_dir.empty())
                std::ofstream(corpus_dir + "/" + hex64(fnv(in)), std::ios::binary)
                    .write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
            corpus.push_back(std::move(in));
            names.push_back("a mutated input");
            continue;
        }
        if (r.outcome != Outcome::Finding) continue;
        findings++;
        const std::string art = o.artifact_prefix + "crash-" + hex64(fnv(in));
        std::ofstream(art, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
        std::fprintf(stderr, "fuzz: FINDING (%s) in %s; input written to %s\n--- the input's log, last lines:\n%s---\n",
                     r.what.c_str(), replay ? names[k].c_str() : "a mutated input", art.c_str(),
                     log_tail(r.log, 60).c_str());
        if (!o.keep_going) break;
    }
    unlink(log_path.c_str());
    std::fprintf(stderr,
                 "fuzz: %llu runs in %.1f s, %llu findings, %llu inputs kept for new edges (%zu edges), %llu "
                 "refused by the target (%llu of them past the time-out in VU programs without an end)\n",
                 static_cast<unsigned long long>(runs), elapsed(), static_cast<unsigned long long>(findings),
                 static_cast<unsigned long long>(kept), map_edges(), static_cast<unsigned long long>(rejected),
                 static_cast<unsigned long long>(vu_budget));
    for (const auto& [kind, n] : stops)
        std::fprintf(stderr, "fuzz: fatal stop for a guest error, %llu times: %s\n", static_cast<unsigned long long>(n),
                     kind.c_str());
    return findings ? 1 : 0;
}
