// Fill rate of the software renderer (megapixels per second) at 640 x 448:
// flat, Gouraud and textured triangles and sprites, drawn through GS
// register writes as the GIF hands them over: single-threaded, through the
// generic pixel routine and span loops and through the specialised routines
// of the same render state, measured alternately in one run; then large
// triangles and sprites on N band workers beside one thread (target: at
// least 0.7 x N up to the core count), and the textured fill rate of every
// texture format through the texture cache beside direct fetch (target: not
// slower). Every figure is the median of five interleaved runs, timed on the
// wall clock since band workers draw on other threads; the band figures
// carry the machine's load average, which bounds them on a shared machine,
// and beside them the rate that the threads' processor time bounds (what a
// machine with a core free for each thread would give) and what the frame
// costs the producer, the thread that hands it to the bands. "bench_gs_fill
// bands" runs the band figures alone and ends with one line a case: both
// scalings as a share of the target 0.7 x N.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_util.h"
#include "ps2/gs/gs.h"

namespace gs = ps2::gs;

namespace {

constexpr uint8_t PRIM = 0x00, RGBAQ = 0x01, UV = 0x03, XYZ2 = 0x05, TEX0_1 = 0x06, TEX1_1 = 0x14,
                  PRMODECONT = 0x1A, SCISSOR_1 = 0x40, COLCLAMP = 0x46, TEST_1 = 0x47, FRAME_1 = 0x4C, ZBUF_1 = 0x4E;
constexpr int W = 640, H = 448;

void reg(uint8_t r, uint64_t v) { gs::gs_reg_write(r, v); }
uint64_t xy(int x, int y) { return uint64_t(y * 16) << 16 | uint64_t(x * 16); }
uint64_t rgba(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16 | 0x80u << 24 | uint64_t(gs::Q_ONE) << 32; }
uint64_t uv(int u, int v) { return uint64_t(v * 16) << 16 | uint64_t(u * 16); }

// Covers the frame with 16 x 16 triangles, two to a square, rounds times,
// where the cost of handing each primitive to the bands shows; returns
// megapixels per second.
double small_fill(int rounds) {
    auto t = std::chrono::steady_clock::now();
    reg(PRIM, 3);
    for (int r = 0; r < rounds; r++)
        for (int y = 0; y < H; y += 16)
            for (int x = 0; x < W; x += 16) {
                reg(RGBAQ, rgba(uint32_t(r) & 0xFF, uint32_t(x) & 0xFF, uint32_t(y) & 0xFF));
                for (int v : {0, 1, 2, 1, 2, 3}) reg(XYZ2, xy(x + 16 * (v & 1), y + 8 * (v & 2)));
            }
    gs::band_drain();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    return double(W) * H * rounds / 1e6 / s;
}

// Draws the frame as two triangles (or one sprite) rounds times; returns
// megapixels per second.
double fill(uint64_t prim, bool texture, int rounds) {
    if (prim == 0) return small_fill(rounds);
    auto t = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        reg(PRIM, prim);
        auto vertex = [&](int x, int y, uint32_t c) {
            reg(RGBAQ, rgba(c & 0xFF, (c >> 8) & 0xFF, c >> 16));
            if (texture) reg(UV, uv(x / 5, y / 5));
            reg(XYZ2, xy(x, y));
        };
        if ((prim & 7) == 6) {
            vertex(0, 0, 0x102030);
            vertex(W, H, 0x405060 + uint32_t(r));
        } else {
            vertex(0, 0, 0x0000FF);
            vertex(W, 0, 0x00FF00);
            vertex(0, H, 0xFF0000 + uint32_t(r));
            vertex(W, 0, 0x00FF00);
            vertex(0, H, 0xFF0000);
            vertex(W, H, 0xFFFFFF);
        }
    }
    gs::band_drain();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    return double(W) * H * rounds / 1e6 / s;
}

// One family, generic and specialised runs alternating.
void family(const char* name, uint64_t prim, bool texture, uint64_t tex1, int rounds) {
    reg(TEX1_1, tex1);
    std::vector<double> generic, special;
    for (int run = 0; run < 5; run++) {
        for (bool force : {true, false}) {
            gs::sw_force_generic = force;
            gs::gs_gen++;  // the next draw builds its draw state again
            (force ? generic : special).push_back(fill(prim, texture, rounds));
        }
    }
    gs::sw_force_generic = false;
    double g = median(generic), k = median(special);
    std::printf("%-30s %8.1f %12.1f %8.1fx %9.2f ms\n", name, g, k, k / g, double(W) * H / 1e3 / k);
}

constexpr int RUNS = 5;

struct Shape {
    const char* name;
    uint64_t prim;
    bool texture;
};
// Prim 0 stands for the small triangles.
constexpr Shape SHAPES[] = {{"flat triangles", 3, false},
                            {"textured triangles", 3 | 0x08 | 0x10 | 0x100, true},
                            {"flat sprites", 6, false},
                            {"textured sprites", 6 | 0x10 | 0x100, true},
                            {"small flat triangles", 0, false}};
constexpr size_t NSHAPES = sizeof SHAPES / sizeof SHAPES[0];

double process_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double load_average() {
    double l = -1;
    return getloadavg(&l, 1) == 1 ? l : -1;
}

// The time a case would take on a machine with a free core for every
// thread, from processor time: the busier of the producer (its own time
// less its waits for the bands) and the busiest band. It leaves out wake-up
// latency and assumes the producer's commands overlap the bands' drawing,
// as they do in these cases; one thread's figure is its processor time.
struct Cpu_Clock {
    double producer;
    gs::Band_Stats bands[16];
    gs::Band_Producer_Stats prod;
    int n;
};
Cpu_Clock cpu_clock() {
    Cpu_Clock c;
    c.producer = cpu_seconds();
    c.n = gs::band_stats(c.bands, c.prod);
    return c;
}
// The producer's processor time less its waits for the bands.
double producer_seconds(const Cpu_Clock& a, const Cpu_Clock& b) {
    return b.producer - a.producer - double(b.prod.wait_ns - a.prod.wait_ns) * 1e-9;
}
double cpu_bound_seconds(const Cpu_Clock& a, const Cpu_Clock& b) {
    double busiest = 0;
    for (int i = 0; i < b.n; i++) busiest = std::max(busiest, double(b.bands[i].busy_ns - a.bands[i].busy_ns) * 1e-9);
    return std::max(producer_seconds(a, b), busiest);
}

// The thread counts the band figures are taken at: first (0 for one
// thread without bands, 1 for one copy alone), then 2, 4, ... up to the
// core count (at most 16), which ends the list.
std::vector<int> thread_counts(int cores, int first) {
    std::vector<int> counts{first};
    for (int n = 2; n <= std::min(cores, 16); n *= 2) counts.push_back(n);
    if (counts.back() != std::min(cores, 16) && cores >= 2) counts.push_back(std::min(cores, 16));
    return counts;
}

// One line a shape: the median at each count beside the first count's.
// per_n prints the ratio per thread (x N), else the plain ratio; sum_of_n
// shows a per-copy median times its count (all copies' sum).
void count_table(const char* title, const std::vector<std::vector<std::vector<double>>>& v,
                 const std::vector<int>& counts, size_t shapes, const char* unit, bool per_n, bool sum_of_n) {
    std::printf("%s\n", title);
    for (size_t k = 0; k < shapes; k++) {
        const double one = median(v[0][k]);
        std::printf("%-28s 1: %7.2f", SHAPES[k].name, one);
        for (size_t c = 1; c < counts.size(); c++) {
            const double m = median(v[c][k]), shown = sum_of_n ? m * counts[c] : m;
            if (per_n)
                std::printf("  %d: %7.1f (%.2f x N)", counts[c], shown, shown / one / counts[c]);
            else
                std::printf("  %d: %7.2f (%.2fx)", counts[c], shown, m / one);
        }
        std::printf(" %s\n", unit);
    }
}

// One thread beside 2, 4, ... band workers up to the core count.
void bands() {
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const std::vector<int> counts = thread_counts(cores, 0);
    // Beside the fill rate, the processor time of all threads per frame
    // (what the bands cost the machine, whatever share of it they were
    // given) and the rate that processor time bounds (what a quiet machine
    // would give), measured with the bands' clocks on in runs of their own
    // between the wall-clock ones.
    std::vector<std::vector<std::vector<double>>> mp(counts.size(), std::vector<std::vector<double>>(NSHAPES)),
        cpu = mp, bound = mp, producer = mp;
    // Per case and run, each thread's processor time: the producer's less
    // its waits, then each band's.
    std::vector<std::vector<std::vector<std::vector<double>>>> threads(
        counts.size(), std::vector<std::vector<std::vector<double>>>(NSHAPES));
    constexpr int ROUNDS = 10;
    const double load0 = load_average();
    for (int run = 0; run < RUNS; run++)
        for (size_t c = 0; c < counts.size(); c++) {
            gs::band_timing = false;
            gs::band_set(counts[c]);
            for (size_t k = 0; k < NSHAPES; k++) {
                const double t0 = process_seconds();
                mp[c][k].push_back(fill(SHAPES[k].prim, SHAPES[k].texture, ROUNDS));
                cpu[c][k].push_back((process_seconds() - t0) * 1e3 / ROUNDS);
            }
            gs::band_timing = true;
            gs::band_set(counts[c]);
            for (size_t k = 0; k < NSHAPES; k++) {
                const Cpu_Clock c0 = cpu_clock();
                fill(SHAPES[k].prim, SHAPES[k].texture, ROUNDS);
                const Cpu_Clock c1 = cpu_clock();
                bound[c][k].push_back(double(W) * H * ROUNDS / 1e6 / cpu_bound_seconds(c0, c1));
                producer[c][k].push_back(producer_seconds(c0, c1) * 1e6 / ROUNDS);
                std::vector<double> t{producer_seconds(c0, c1)};
                for (int i = 0; i < c1.n; i++) t.push_back(double(c1.bands[i].busy_ns - c0.bands[i].busy_ns) * 1e-9);
                threads[c][k].push_back(t);
            }
        }
    gs::band_timing = false;
    gs::band_set(0);
    const double load1 = load_average();
    std::printf("\nband workers beside one thread (%d cores, load average %.1f before and %.1f after; target at "
                "least 0.7 x N)\n",
                cores, load0, load1);
    auto table = [&](const char* title, const std::vector<std::vector<std::vector<double>>>& v, const char* unit,
                     bool per_band) { count_table(title, v, counts, NSHAPES, unit, per_band, false); };
    table("fill rate on the wall clock", mp, "Mpixel/s", true);
    table("processor time of all threads per frame (N bands beside one thread)", cpu, "ms", false);
    table("fill rate that the processor time bounds: the busier of the producer and the busiest band", bound,
          "Mpixel/s", true);
    // What handing the frame to the bands costs the thread that applies GS
    // work (in the runner the emulation thread): queueing, publishing and
    // waking sleeping workers, beside what drawing it alone costs that thread.
    table("processor time of the producer per frame, less its waits for the bands", producer, "us", false);
    // What the drawing itself costs a pixel at N bands beside one thread:
    // all bands' processor time in their commands (one thread: its own
    // time). Above 1x, the same fill loop costs more per pixel when N
    // threads run it at once, whatever the bands' split and waits.
    std::vector<std::vector<std::vector<double>>> drawing = mp;
    for (size_t c = 0; c < counts.size(); c++)
        for (size_t k = 0; k < NSHAPES; k++) {
            drawing[c][k].clear();
            for (const auto& t : threads[c][k]) {
                double sum = 0;
                for (size_t i = c == 0 ? 0 : 1; i < t.size(); i++) sum += t[i];
                drawing[c][k].push_back(sum * 1e3 / ROUNDS);
            }
        }
    table("processor time the bands spend drawing per frame, all bands together", drawing, "ms", false);
    // The same bound from each thread's median over the runs: a thread that
    // another program's work on its core slowed in one run (its caches
    // taken, a share of its time given away) then holds up no case, which
    // the busiest band of each run, a maximum over up to 16 threads, does
    // on a shared machine in most runs; a band that is slower in every run
    // still bounds it.
    auto steady_rate = [&](size_t c, size_t k) {
        const auto& runs = threads[c][k];
        double slowest = 0;
        for (size_t i = 0; i < runs[0].size(); i++) {
            std::vector<double> v;
            for (const auto& r : runs) v.push_back(r[i]);
            slowest = std::max(slowest, median(v));
        }
        return double(W) * H * ROUNDS / 1e6 / slowest;
    };
    // One line a case, for comparing runs on machines of different load.
    for (size_t k = 0; k < NSHAPES; k++)
        for (size_t c = 1; c < counts.size(); c++) {
            const double n = counts[c], wall = median(mp[c][k]) / median(mp[0][k]) / n,
                         quiet = median(bound[c][k]) / median(bound[0][k]) / n,
                         steady = steady_rate(c, k) / steady_rate(0, k) / n;
            std::printf("bands %-22s N=%-2d wall %.2f x N = %.2f of 0.7 x N (load %.1f)   processor time %.2f x N = "
                        "%.2f of 0.7 x N   each thread's median %.2f x N = %.2f of 0.7 x N\n",
                        SHAPES[k].name, counts[c], wall, wall / 0.7, (load0 + load1) / 2, quiet, quiet / 0.7, steady,
                        steady / 0.7);
        }
}

// What a burst of drawing costs on the wall clock when the bands slept
// before it, beside the same burst right after another: the difference is
// what waking the workers costs the frame (a worker sleeps after about
// 4,000 pauses without work). Flat shapes, whose bursts are short enough
// for the wake-up to show.
void band_wake_cost() {
    int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<int> counts{0};
    for (int n = 2; n <= std::min(cores, 16); n *= 2) counts.push_back(n);
    constexpr size_t FLAT[] = {0, 2};
    constexpr int ROUNDS = 10, PAIRS = 16;
    std::printf("\nwall clock of a burst of %d frames after the bands slept (2 ms idle) and right after another burst\n",
                ROUNDS);
    for (size_t k : FLAT) {
        std::printf("%-28s", SHAPES[k].name);
        for (int n : counts) {
            gs::band_set(n);
            std::vector<double> asleep, awake;
            auto burst = [&] {
                const auto t = std::chrono::steady_clock::now();
                fill(SHAPES[k].prim, SHAPES[k].texture, ROUNDS);
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count() * 1e6;
            };
            for (int r = 0; r < PAIRS; r++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                asleep.push_back(burst());
                awake.push_back(burst());
            }
            std::printf("  %d: %5.0f / %5.0f", std::max(n, 1), median(asleep), median(awake));
        }
        std::printf(" us\n");
    }
    gs::band_set(0);
}

// The ceiling this machine gives the bands: the same fill, one thread
// each, in N processes at once, each with its own copy of the renderer and
// local memory, so that nothing is shared but the machine (no producer, no
// command ring, no lines that two threads write). Where N copies draw
// slower per copy than one, or their processor time per frame grows, the
// loss is the machine's own (its cores, their clocks, caches and memory,
// the other programs it runs), and the bands cannot do better than it.
constexpr int CEILING_SHAPES = 4;  // the large triangles and sprites
constexpr int CEILING_ROUNDS[CEILING_SHAPES] = {40, 4, 40, 4};

struct Copy_Result {
    double wall[CEILING_SHAPES], cpu[CEILING_SHAPES];
};

// Forks n copies, starts them together and gathers what each measured;
// false when a copy could not be started or gave no result.
bool ceiling_run(int n, std::vector<Copy_Result>& out) {
    int go[2], ready[2];
    if (pipe(go) != 0) return false;
    if (pipe(ready) != 0) {
        close(go[0]), close(go[1]);
        return false;
    }
    std::vector<pid_t> pids;
    std::vector<int> results;
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
        int res[2];
        if (pipe(res) != 0) {
            ok = false;
            break;
        }
        const pid_t pid = fork();
        if (pid < 0) {
            close(res[0]), close(res[1]);
            ok = false;
            break;
        }
        if (pid == 0) {
            close(go[1]), close(ready[0]), close(res[0]);
            // One frame of each shape before the clock starts: the copy's
            // first writes to each page of local memory copy it.
            for (int k = 0; k < CEILING_SHAPES; k++) fill(SHAPES[k].prim, SHAPES[k].texture, 1);
            char c = 0;
            bool started = write(ready[1], &c, 1) == 1 && read(go[0], &c, 1) == 1;
            Copy_Result r{};
            for (int k = 0; k < CEILING_SHAPES && started; k++) {
                const double c0 = cpu_seconds();
                const auto t0 = std::chrono::steady_clock::now();
                fill(SHAPES[k].prim, SHAPES[k].texture, CEILING_ROUNDS[k]);
                r.wall[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                r.cpu[k] = cpu_seconds() - c0;
            }
            const bool sent = started && write(res[1], &r, sizeof r) == ssize_t(sizeof r);
            _exit(sent ? 0 : 1);
        }
        close(res[1]);
        pids.push_back(pid);
        results.push_back(res[0]);
    }
    close(go[0]), close(ready[1]);
    // Started once every copy has drawn its first frames and waits; a copy
    // that never gets there (or dies) ends the wait after 30 s, and the
    // others then read the end of the start pipe and give up.
    char c = 0;
    for (size_t i = 0; i < pids.size() && ok; i++) {
        pollfd p{ready[0], POLLIN, 0};
        ok = poll(&p, 1, 30000) == 1 && read(ready[0], &c, 1) == 1;
    }
    for (size_t i = 0; i < pids.size() && ok; i++)
        if (write(go[1], &c, 1) != 1) ok = false;
    close(go[1]), close(ready[0]);
    for (size_t i = 0; i < pids.size(); i++) {
        Copy_Result r;
        if (read(results[i], &r, sizeof r) == ssize_t(sizeof r))
            out.push_back(r);
        else
            ok = false;
        close(results[i]);
        int status = 0;
        waitpid(pids[i], &status, 0);
    }
    return ok;
}

void ceiling() {
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const std::vector<int> counts = thread_counts(cores, 1);
    gs::band_set(0);
    // Per count and shape, each copy's rate on the wall clock and its
    // processor time per frame, over the interleaved runs.
    std::vector<std::vector<std::vector<double>>> rate(counts.size(), std::vector<std::vector<double>>(CEILING_SHAPES)),
        cpu = rate;
    const double load0 = load_average();
    for (int run = 0; run < RUNS; run++)
        for (size_t c = 0; c < counts.size(); c++) {
            std::vector<Copy_Result> copies;
            if (!ceiling_run(counts[c], copies)) {
                std::printf("ceiling: %d copies could not be run\n", counts[c]);
                return;
            }
            for (const Copy_Result& r : copies)
                for (int k = 0; k < CEILING_SHAPES; k++) {
                    rate[c][size_t(k)].push_back(double(W) * H * CEILING_ROUNDS[k] / 1e6 / r.wall[k]);
                    cpu[c][size_t(k)].push_back(r.cpu[k] * 1e3 / CEILING_ROUNDS[k]);
                }
        }
    const double load1 = load_average();
    std::printf("\nthe same fill in N processes at once, one thread each, nothing shared but the machine (%d cores, "
                "load average %.1f before and %.1f after)\n",
                cores, load0, load1);
    // Wall-clock rates are printed as all copies' sum; processor times per copy.
    auto table = [&](const char* title, const std::vector<std::vector<std::vector<double>>>& v, const char* unit,
                     bool rates) { count_table(title, v, counts, CEILING_SHAPES, unit, rates, rates); };
    table("all copies' fill rate on the wall clock, each copy's beside one copy alone", rate, "Mpixel/s", true);
    table("each copy's processor time per frame, beside one copy alone", cpu, "ms", false);
    // One line a case, beside the bands' lines: the machine's wall ceiling
    // and the one its processor time gives (what the bands' processor-time
    // bound at best comes to, before their split of 32-row stripes).
    for (int k = 0; k < CEILING_SHAPES; k++)
        for (size_t c = 1; c < counts.size(); c++) {
            const double wall = median(rate[c][size_t(k)]) / median(rate[0][size_t(k)]),
                         time = median(cpu[0][size_t(k)]) / median(cpu[c][size_t(k)]);
            std::printf("ceiling %-20s N=%-2d wall %.2f x N (load %.1f)   processor time %.2f x N\n",
                        SHAPES[k].name, counts[c], wall, (load0 + load1) / 2, time);
        }
}

// Textured sprites and triangles of every format, cached and direct.
void formats() {
    struct Format {
        const char* name;
        uint32_t psm;
    } fmts[] = {{"CT32", gs::PSM_CT32}, {"CT24", gs::PSM_CT24}, {"CT16", gs::PSM_CT16}, {"T8", gs::PSM_T8},
                {"T4", gs::PSM_T4},     {"T8H", gs::PSM_T8H},   {"T4HL", gs::PSM_T4HL}, {"T4HH", gs::PSM_T4HH}};
    std::printf("\ntextured fill through the texture cache beside direct fetch (target: not slower)\n");
    for (const Format& f : fmts) {
        reg(TEX0_1, uint64_t(8192) | uint64_t(2) << 14 | uint64_t(f.psm) << 20 | uint64_t(7) << 26 |
                        uint64_t(7) << 30 | uint64_t(1) << 34);
        std::vector<double> cached[2], direct[2];
        for (int run = 0; run < RUNS; run++)
            for (int k = 0; k < 2; k++) {
                const Shape& sh = SHAPES[k == 0 ? 1 : 3];
                // The flag is read when a draw state binds its levels: the
                // state is built again, else the other path's bindings stay.
                gs::tc_direct = false;
                gs::gs_gen++;
                cached[k].push_back(fill(sh.prim, true, 5));
                gs::tc_direct = true;
                gs::gs_gen++;
                direct[k].push_back(fill(sh.prim, true, 5));
            }
        gs::tc_direct = false;
        double ct = median(cached[0]), dt = median(direct[0]), cs = median(cached[1]), ds = median(direct[1]);
        std::printf("%-6s triangles %7.1f cached %7.1f direct (%.2f)   sprites %7.1f cached %7.1f direct (%.2f)\n",
                    f.name, ct, dt, ct / dt, cs, ds, cs / ds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // "bands": the band workers' figures alone, for profiling them.
    const bool bands_only = argc > 1 && std::strcmp(argv[1], "bands") == 0;
    // "ceiling": the same fill in independent processes, what the machine
    // gives the bands at best.
    const bool ceiling_only = argc > 1 && std::strcmp(argv[1], "ceiling") == 0;
    gs::state.write = gs::sw_reg_write;
    gs::state.transfer = gs::transfer;
    reg(PRMODECONT, 1);
    reg(FRAME_1, uint64_t(W / 64) << 16);
    reg(ZBUF_1, uint64_t(140) | uint64_t(1) << 32);
    reg(SCISSOR_1, uint64_t(W - 1) << 16 | uint64_t(H - 1) << 48);
    reg(TEST_1, 0x30000);
    // A 128 x 128 CT32 texture at block 8192, bilinear; its words serve the
    // other formats too, and the CLUT the indexed ones.
    for (uint32_t v = 0; v < 128; v++)
        for (uint32_t u = 0; u < 128; u++) gs::texel_write(gs::PSM_CT32, 8192, 2, u, v, u * 0x010203u ^ v * 0x030201u);
    for (uint32_t i = 0; i < 512; i++) gs::clut[i] = i * 0x01030507u;
    reg(TEX0_1, uint64_t(8192) | uint64_t(2) << 14 | uint64_t(7) << 26 | uint64_t(7) << 30 | uint64_t(1) << 34);
    reg(COLCLAMP, 1);
    const uint64_t bilinear = 1 << 5 | 1 << 6, nearest = 0;
    if (ceiling_only) {
        reg(TEX1_1, bilinear);
        ceiling();
        return 0;
    }
    if (bands_only) {
        reg(TEX1_1, bilinear);
        bands();
        band_wake_cost();
        return 0;
    }
    std::printf("software renderer fill rate at %dx%d, one thread, Mpixel/s\n", W, H);
    std::printf("%-30s %8s %12s %9s %12s\n", "", "generic", "specialised", "ratio", "layer");
    family("flat triangles", 3, false, nearest, 20);
    family("Gouraud triangles", 3 | 0x08, false, nearest, 20);
    family("textured bilinear triangles", 3 | 0x08 | 0x10 | 0x100, true, bilinear, 5);
    family("flat sprites", 6, false, nearest, 20);
    family("textured bilinear sprites", 6 | 0x10 | 0x100, true, bilinear, 5);
    family("textured nearest sprites", 6 | 0x10 | 0x100, true, nearest, 10);
    reg(TEX1_1, bilinear);
    bands();
    band_wake_cost();
    ceiling();
    formats();
    return 0;
}
