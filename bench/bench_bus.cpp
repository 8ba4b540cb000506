// Cost of the EE bus's inline fast path on plain RAM: rd32 and wr32 over a
// list of word addresses, next to the same loads and stores on a plain host
// array, in nanoseconds per access. The target is within 2x the plain access.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ps2/mem/mem.h"

using namespace ps2;

namespace {

constexpr size_t ADDRS = size_t(1) << 16;
constexpr uint32_t SPAN = 1u << 20;  // 1 MiB of RAM: the cost of the path, not of the cache
constexpr int PASSES = 400;

__attribute__((noinline)) uint32_t plain_reads(const uint8_t* base, const std::vector<uint32_t>& a) {
    uint32_t sum = 0;
    for (uint32_t x : a) {
        uint32_t v;
        std::memcpy(&v, base + x, 4);
        sum += v;
    }
    return sum;
}

__attribute__((noinline)) uint32_t bus_reads(const std::vector<uint32_t>& a) {
    uint32_t sum = 0;
    for (uint32_t x : a) sum += mem::rd32(x);
    return sum;
}

__attribute__((noinline)) void plain_writes(uint8_t* base, const std::vector<uint32_t>& a, uint32_t v) {
    for (uint32_t x : a) std::memcpy(base + x, &v, 4), v += 3;
}

__attribute__((noinline)) void bus_writes(const std::vector<uint32_t>& a, uint32_t v) {
    for (uint32_t x : a) mem::wr32(x, v), v += 3;
}

template <class F>
double ns_per_access(F f) {
    f();  // warm
    auto t0 = std::chrono::steady_clock::now();
    for (int p = 0; p < PASSES; p++) f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return s * 1e9 / (double(ADDRS) * PASSES);
}

}  // namespace

int main() {
    mem::ram_init();
    std::vector<uint8_t> plain(SPAN + 16);
    std::vector<uint32_t> addrs(ADDRS);
    uint64_t s = 0x9E3779B97F4A7C15ull;
    for (uint32_t& a : addrs) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        a = uint32_t(s % SPAN) & ~3u;
    }
    volatile uint32_t sink = 0;
    double pr = ns_per_access([&] { sink = sink + plain_reads(plain.data(), addrs); });
    double br = ns_per_access([&] { sink = sink + bus_reads(addrs); });
    double pw = ns_per_access([&] { plain_writes(plain.data(), addrs, sink); });
    double bw = ns_per_access([&] { bus_writes(addrs, sink); });
    printf("bench_bus: rd32 %.2f ns per access, plain array %.2f ns (%.2fx)\n", br, pr, br / pr);
    printf("bench_bus: wr32 %.2f ns per access, plain array %.2f ns (%.2fx)\n", bw, pw, bw / pw);
    return 0;
}
