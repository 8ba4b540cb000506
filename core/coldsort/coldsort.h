// The one sort of both programs: stable, over raw fixed-size elements, so
// that every listing and report comes out in the same order on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

namespace core::coldsort {

// less(user, a, b): true when element a sorts strictly before element b.
using Less_Proc = bool (*)(void* user, const void* a, const void* b);

void sort_raw(void* base, size_t count, size_t size, void* user, Less_Proc less);

// Where the scratch comes from; tests replace these to count allocations.
extern void* (*scratch_alloc)(size_t bytes);
extern void (*scratch_free)(void* p);

constexpr size_t RUN = 16;
constexpr int MERGE_PASSES_MAX = 64;

// Built-in orders.
inline void sort(std::span<std::string_view> v) {
    sort_raw(v.data(), v.size(), sizeof(std::string_view), nullptr, [](void*, const void* a, const void* b) {
        return *static_cast<const std::string_view*>(a) < *static_cast<const std::string_view*>(b);
    });
}
template <class T>
    requires(std::is_same_v<T, int64_t> || std::is_same_v<T, double> || std::is_same_v<T, uint32_t>)
inline void sort(std::span<T> v) {
    sort_raw(v.data(), v.size(), sizeof(T), nullptr, [](void*, const void* a, const void* b) {
        T x, y;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        return x < y;
    });
}

// A caller's order on whole elements. The element is moved as raw bytes, so
// it must be trivially copyable.
template <class T>
inline void sort_by(std::span<T> v, bool (*less)(const T& a, const T& b)) {
    static_assert(std::is_trivially_copyable_v<T>);
    sort_raw(v.data(), v.size(), sizeof(T), reinterpret_cast<void*>(less), [](void* user, const void* a, const void* b) {
        auto fn = reinterpret_cast<bool (*)(const T&, const T&)>(user);
        return fn(*static_cast<const T*>(a), *static_cast<const T*>(b));
    });
}

}  // namespace core::coldsort
