/*
 * Checks the sort against std::stable_sort on random records, then its ready-made orders, its
 * trivial inputs and its stop when no scratch memory is to be had. The scratch allocator is a
 * global hook that the tests replace with a counting one, so they can also check how often memory
 * is taken. The counter is shared, and has to be set to zero before each sort that is measured.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/coldsort/coldsort.h"

namespace {

namespace cs = core::coldsort;

int g_allocs = 0;
// aligned_alloc wants a size that is a multiple of the alignment, so the request is rounded up: 17
// bytes become 32.
void* counting_alloc(size_t n) {
    ++g_allocs;
    return std::aligned_alloc(16, (n + 15) & ~size_t(15));
}

// Records of several sizes: a small key that repeats often (so stability is
// visible), the input position, and padding up to the record's size.
template <size_t N>
struct Rec {
    // With the usual alignment the record takes 8 bytes plus the padding, rounded up to a multiple
    // of 4: N of 1 gives 12, 9 gives 20, 50 gives 60.
    uint16_t key;
    uint32_t pos;
    uint8_t pad[N];
};

// Keys run from 0 to count / 4 + 2, so 1000 records share 253 keys, about four to each. Equal keys
// must keep their input order, which pos reveals.
template <size_t N>
void check_against_stable_sort(std::mt19937& rng, size_t count) {
    std::vector<Rec<N>> v(count);
    std::uniform_int_distribution<int> key(0, int(count / 4 + 2));
    for (size_t i = 0; i < count; ++i) {
        v[i].key = uint16_t(key(rng));
        v[i].pos = uint32_t(i);
        for (size_t j = 0; j < N; ++j) v[i].pad[j] = uint8_t(rng());
    }
    auto want = v;
    std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.key < b.key; });
    g_allocs = 0;
    cs::sort_by<Rec<N>>(v, [](const Rec<N>& a, const Rec<N>& b) { return a.key < b.key; });
    // The merge buffer is taken once for the whole sort, however many passes it needs, and not at
    // all below two records.
    EXPECT_EQ(g_allocs, count < 2 ? 0 : 1) << count;
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(v[i].key, want[i].key) << "size " << sizeof(Rec<N>) << " count " << count << " at " << i;
        ASSERT_EQ(v[i].pos, want[i].pos) << "size " << sizeof(Rec<N>) << " count " << count << " at " << i;
        // The padding shows that whole records were moved, not just their leading fields.
        ASSERT_EQ(0, std::memcmp(v[i].pad, want[i].pad, N));
    }
}

TEST(Coldsort, AgreesWithStableSortOnRandomArrays) {
    cs::scratch_alloc = counting_alloc;
    std::mt19937 rng(12345);
    // Around the run length, around the merge widths, and many merge passes.
    for (size_t count : {0, 1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 255, 256, 257, 1000, 4097, 70000}) {
        check_against_stable_sort<1>(rng, count);
        check_against_stable_sort<9>(rng, count);
        check_against_stable_sort<50>(rng, count);
    }
    // Random lengths from 0 to 2999 fill the gaps between the chosen ones; the fixed seed makes
    // each run the same.
    for (int i = 0; i < 200; ++i) check_against_stable_sort<2>(rng, size_t(rng() % 3000));
}

TEST(Coldsort, BuiltInOrders) {
    // Bytes compare as unsigned: \xff comes after b, so "a\xff" follows "abc". As signed chars it
    // would come before "ab".
    std::vector<std::string_view> t = {"abc", "b", "ab", "", "a\xff", "a"};
    cs::sort(std::span<std::string_view>(t));
    EXPECT_EQ(t, (std::vector<std::string_view>{"", "a", "ab", "abc", "a\xff", "b"}));

    std::vector<double> d = {3.5, -1.0, 2.0, -7.25};
    cs::sort(std::span<double>(d));
    EXPECT_EQ(d, (std::vector<double>{-7.25, -1.0, 2.0, 3.5}));
    // The large negative value does not fit in 32 bits, so a comparison that narrowed it would go
    // wrong.
    std::vector<int64_t> i = {5, -9000000000LL, 0};
    cs::sort(std::span<int64_t>(i));
    EXPECT_EQ(i, (std::vector<int64_t>{-9000000000LL, 0, 5}));
    // 0x80000000 and 0xFFFFFFFF would sort before 1 if they were compared as signed.
    std::vector<uint32_t> u = {0xFFFFFFFF, 1, 0x80000000};
    cs::sort(std::span<uint32_t>(u));
    EXPECT_EQ(u, (std::vector<uint32_t>{1, 0x80000000, 0xFFFFFFFF}));
}

TEST(Coldsort, NothingTakenForTrivialArrays) {
    cs::scratch_alloc = counting_alloc;
    g_allocs = 0;
    int one = 5;
    // One element, then ten of size zero: both must return before any scratch is taken, and the
    // value must stay as it was.
    cs::sort_raw(&one, 1, sizeof one, nullptr, [](void*, const void*, const void*) { return true; });
    cs::sort_raw(&one, 10, 0, nullptr, [](void*, const void*, const void*) { return true; });
    EXPECT_EQ(g_allocs, 0);
    EXPECT_EQ(one, 5);
}

TEST(Coldsort, NoScratchStops) {
    // Three elements are enough to need the merge buffer, so the sort does reach the failing
    // allocator.
    uint32_t v[3] = {3, 2, 1};
    // The failing allocator only in the child: the tests after this one sort for real.
    EXPECT_DEATH(
        {
            cs::scratch_alloc = [](size_t) -> void* { return nullptr; };
            cs::sort(std::span<uint32_t>(v));
        },
        "coldsort: no memory for the merge buffer");
}

}  // namespace
