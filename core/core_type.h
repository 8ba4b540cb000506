// Type descriptors: a run-time description of every type that machine state
// is registered with (name, size, alignment and fields), from which the
// snapshot registry decides whether a value's bytes are its whole meaning
// and which the state codec walks field by field.
//
// A record's descriptor is declared once, right after the record, one short
// entry per field:
//
//     struct Timer { uint32_t count; uint16_t mode[4]; Timer* next; };
//     CORE_TYPE(Timer, CORE_FIELD(count), CORE_FIELD(mode), CORE_FIELD(next))
//
// Offsets and field types come from the compiler; type_check catches a
// descriptor that leaves out or repeats a field.
#pragma once

#include <array>
#include <cstring>
#include <new>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/core.h"

namespace core {

enum class Type_Kind : uint8_t {
    Bool,
    Int,
    Uint,
    Float,
    Enum,       // elem: the underlying integer type
    Struct,     // fields
    Array,      // fixed array: elem, count
    Pointer,    // target: the pointee (none for void)
    Proc,       // a procedure value
    Text,       // a string
    Dyn_Array,  // a growable array: target is the element
    Map,        // a hash map: key and target (the value)
    Slice,      // a view of elements elsewhere: target is the element
};

struct Type_Desc;
using Type_Getter = const Type_Desc* (*)();

// What the state codec needs of a container beyond its bytes: the codec
// never knows the container types by name, so their own operations travel
// with the descriptor. A container is only ever built anew in place (init),
// never destroyed: the bytes it replaces belong to a heap image that a load
// has overwritten already.
struct Type_Ops {
    size_t (*length)(const void* v);          // elements, or a map's entries
    const void* (*data)(const void* v);       // Text, Dyn_Array, Slice: the first element
    void (*init)(void* v);                    // an empty container over whatever bytes are there
    // Text, Dyn_Array: init with n value-initialised elements; the first
    // element, or none for n 0. Slice: points the view at data.
    void* (*make)(void* v, size_t n, void* data);
    // Map: each entry until fn answers false; each storage block the
    // container holds (nodes and bucket array) for the heap walks.
    void (*each)(const void* v, bool (*fn)(void* ctx, const void* key, const void* value), void* ctx);
    void (*blocks)(const void* v, void (*fn)(void* ctx, const void* p), void* ctx);
    // Map: a key (value false) or a value (true) constructed in a cell, and
    // destroyed again; insert moves both into the map.
    void (*cell_init)(void* cell, bool value);
    void (*cell_done)(void* cell, bool value);
    bool (*insert)(void* v, void* key, void* value);
};

struct Type_Field {
    const char* name;
    size_t offset;
    const Type_Desc* type;
    const char* tag;  // the codec's treatment of a pointer field ("own", "keep", "drop"), or ""
};

struct Type_Desc {
    const char* name;
    Type_Kind kind;
    size_t size;
    size_t align;
    const Type_Desc* elem;  // Enum, Array
    size_t count;           // Array: the number of elements
    // Pointer, Dyn_Array, Slice, Map: reached lazily so that a record may
    // point at its own type.
    Type_Getter target;
    Type_Getter key;  // Map
    const Type_Field* fields;
    size_t field_count;
    bool flat;  // holds no pointer of any kind, directly or within
    // Text, Dyn_Array, Map: the storage comes from the process's heap, not
    // from the snapshot heap, so a snapshot of the value keeps only its
    // pointers into memory that a restore does not bring back.
    bool host_storage = false;
    const Type_Ops* ops = nullptr;  // Text, Dyn_Array, Slice, Map
    bool raw_union = false;         // Struct: every field at offset 0
};

// Standard-library containers whose storage lives in the snapshot heap; the
// allocator is defined with the heap (core_snap.h).
template <class T>
struct Emu_Std_Allocator;
template <class T>
using Emu_Vector = std::vector<T, Emu_Std_Allocator<T>>;
using Emu_String = std::basic_string<char, std::char_traits<char>, Emu_Std_Allocator<char>>;
template <class K, class V>
using Emu_Map = std::unordered_map<K, V, std::hash<K>, std::equal_to<K>, Emu_Std_Allocator<std::pair<const K, V>>>;

template <class T>
const Type_Desc* type_of();

// The first container within t (its fields and array elements, and the
// elements of its containers; not what its pointers point at) whose storage
// is the process's heap, as a path ending in its kind ("names.map",
// "list[].string"), or "" when none is.
std::string type_host_storage(const Type_Desc* t);

// Checks a record's descriptor against the layout rules of the compiler:
// fields in ascending order, no overlap, and no gap that alignment padding
// does not explain, so a field left out is caught. Arrays and other kinds
// check their elements.
Error type_check(const Type_Desc* t);

namespace type_detail {

template <class T>
struct Is_Std_Array : std::false_type {};
template <class T, size_t N>
struct Is_Std_Array<std::array<T, N>> : std::true_type {};
template <class T>
struct Is_Vector : std::false_type {};
template <class T, class A>
struct Is_Vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct Is_String : std::false_type {};
template <class C, class Tr, class A>
struct Is_String<std::basic_string<C, Tr, A>> : std::true_type {};
template <class T>
struct Is_Map : std::false_type {};
template <class K, class V, class H, class E, class A>
struct Is_Map<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct Is_Span : std::false_type {};
template <class T, size_t N>
struct Is_Span<std::span<T, N>> : std::true_type {};

template <class A>
struct Is_Emu_Alloc : std::false_type {};
template <class T>
struct Is_Emu_Alloc<Emu_Std_Allocator<T>> : std::true_type {};
template <class T>
constexpr bool host_storage_of() {
    return !Is_Emu_Alloc<typename T::allocator_type>::value;
}

// Containers as the codec handles them. The vector and string forms are the
// standard ones; the map's blocks come from its nodes and its bucket array.
template <class T>
struct Seq_Ops {
    static size_t length(const void* v) { return static_cast<const T*>(v)->size(); }
    static const void* data(const void* v) { return static_cast<const T*>(v)->data(); }
    static void init(void* v) { new (v) T(); }
    static void* make(void* v, size_t n, void* data) {
        if constexpr (Is_Span<T>::value) {
            new (v) T(static_cast<typename T::element_type*>(data), n);
            return data;
        } else {
            (void)data;
            T* t = new (v) T();
            if (n) t->resize(n);
            return n ? static_cast<void*>(t->data()) : nullptr;
        }
    }
    static constexpr Type_Ops ops{length, data, init, make, nullptr, nullptr, nullptr, nullptr, nullptr};
};
template <class T>
struct Map_Ops {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    static size_t length(const void* v) { return static_cast<const T*>(v)->size(); }
    static void init(void* v) { new (v) T(); }
    static void each(const void* v, bool (*fn)(void*, const void*, const void*), void* ctx) {
        for (const auto& kv : *static_cast<const T*>(v))
            if (!fn(ctx, &kv.first, &kv.second)) return;
    }
    static void blocks(const void* v, void (*fn)(void*, const void*), void* ctx) {
        const T& m = *static_cast<const T*>(v);
        // Each node is an allocation of its own; so is the bucket array,
        // unless the map still uses the single bucket inside itself.
        // libstdc++'s node: the next pointer, then the entry at its alignment.
        constexpr size_t at = (sizeof(void*) + alignof(typename T::value_type) - 1) /
                              alignof(typename T::value_type) * alignof(typename T::value_type);
        for (const auto& kv : m) fn(ctx, reinterpret_cast<const uint8_t*>(&kv) - at);
        const void* buckets;
        std::memcpy(&buckets, &m, sizeof buckets);
        const uint8_t* self = reinterpret_cast<const uint8_t*>(&m);
        const uint8_t* b = static_cast<const uint8_t*>(buckets);
        if (b && (b < self || b >= self + sizeof(T))) fn(ctx, buckets);
    }
    static void cell_init(void* c, bool value) {
        if (value) new (c) V();
        else new (c) K();
    }
    static void cell_done(void* c, bool value) {
        if (value) static_cast<V*>(c)->~V();
        else static_cast<K*>(c)->~K();
    }
    static bool insert(void* v, void* k, void* val) {
        static_cast<T*>(v)->insert_or_assign(std::move(*static_cast<K*>(k)), std::move(*static_cast<V*>(val)));
        return true;
    }
    static constexpr Type_Ops ops{length, nullptr, init, nullptr, each, blocks, cell_init, cell_done, insert};
};

template <class T>
const Type_Desc* pointee() {
    if constexpr (std::is_void_v<T>) return nullptr;
    else return type_of<std::remove_cv_t<T>>();
}

// A record type's own descriptor, found through its declaration beside it.
template <class T>
concept Has_Desc = requires { type_desc(static_cast<T*>(nullptr)); };

template <class T>
const Type_Desc* make() {
    static_assert(!std::is_reference_v<T>, "a registered field cannot be a reference");
    if constexpr (std::is_same_v<T, bool>) {
        static const Type_Desc d{"bool", Type_Kind::Bool, 1, 1, nullptr, 0, nullptr, nullptr, nullptr, 0, true};
        return &d;
    } else if constexpr (std::is_enum_v<T>) {
        static const Type_Desc d{"enum", Type_Kind::Enum, sizeof(T), alignof(T),
                                 type_of<std::underlying_type_t<T>>(), 0, nullptr, nullptr, nullptr, 0, true};
        return &d;
    } else if constexpr (std::is_integral_v<T>) {
        static const Type_Desc d{std::is_signed_v<T> ? "int" : "uint",
                                 std::is_signed_v<T> ? Type_Kind::Int : Type_Kind::Uint,
                                 sizeof(T), alignof(T), nullptr, 0, nullptr, nullptr, nullptr, 0, true};
        return &d;
    } else if constexpr (std::is_floating_point_v<T>) {
        static const Type_Desc d{"float", Type_Kind::Float, sizeof(T), alignof(T), nullptr, 0, nullptr, nullptr,
                                 nullptr, 0, true};
        return &d;
    } else if constexpr (std::is_array_v<T>) {
        using E = std::remove_extent_t<T>;
        const Type_Desc* e = type_of<std::remove_cv_t<E>>();
        static const Type_Desc d{"array", Type_Kind::Array, sizeof(T), alignof(T), e, std::extent_v<T>, nullptr,
                                 nullptr, nullptr, 0, e->flat};
        return &d;
    } else if constexpr (Is_Std_Array<T>::value) {
        using E = typename T::value_type;
        const Type_Desc* e = type_of<std::remove_cv_t<E>>();
        static const Type_Desc d{"array", Type_Kind::Array, sizeof(T), alignof(T), e, std::tuple_size_v<T>, nullptr,
                                 nullptr, nullptr, 0, e->flat};
        return &d;
    } else if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
        static const Type_Desc d{"proc", Type_Kind::Proc, sizeof(T), alignof(T), nullptr, 0, nullptr, nullptr,
                                 nullptr, 0, false};
        return &d;
    } else if constexpr (std::is_pointer_v<T>) {
        static const Type_Desc d{"pointer", Type_Kind::Pointer, sizeof(T), alignof(T), nullptr, 0,
                                 &pointee<std::remove_pointer_t<T>>, nullptr, nullptr, 0, false};
        return &d;
    } else if constexpr (Is_String<T>::value) {
        static const Type_Desc d{"string", Type_Kind::Text, sizeof(T), alignof(T), nullptr, 0, nullptr, nullptr,
                                 nullptr, 0, false, host_storage_of<T>(), &Seq_Ops<T>::ops};
        return &d;
    } else if constexpr (Is_Vector<T>::value) {
        static const Type_Desc d{"dynamic array", Type_Kind::Dyn_Array, sizeof(T), alignof(T), nullptr, 0,
                                 &pointee<typename T::value_type>, nullptr, nullptr, 0, false, host_storage_of<T>(),
                                 &Seq_Ops<T>::ops};
        return &d;
    } else if constexpr (Is_Span<T>::value) {
        static const Type_Desc d{"slice", Type_Kind::Slice, sizeof(T), alignof(T), nullptr, 0,
                                 &pointee<std::remove_cv_t<typename T::element_type>>, nullptr, nullptr, 0, false,
                                 false, &Seq_Ops<T>::ops};
        return &d;
    } else if constexpr (Is_Map<T>::value) {
        static const Type_Desc d{"map", Type_Kind::Map, sizeof(T), alignof(T), nullptr, 0,
                                 &pointee<typename T::mapped_type>, &pointee<typename T::key_type>, nullptr, 0, false,
                                 host_storage_of<T>(), &Map_Ops<T>::ops};
        return &d;
    } else {
        static_assert(Has_Desc<T>, "the type has no descriptor: declare CORE_TYPE(T, ...) beside it");
        return type_desc(static_cast<T*>(nullptr));
    }
}

// The offset of a member, from a member pointer, without constructing the
// record (offsetof is not defined for every record the registry may see).
template <class S, class M>
size_t member_offset(M S::* mp) {
    alignas(S) static unsigned char probe[sizeof(S)];
    const S* s = reinterpret_cast<const S*>(probe);
    return size_t(reinterpret_cast<const unsigned char*>(&(s->*mp)) - probe);
}

// One field as the descriptor macro writes it; M is the member's type.
template <class M>
struct Field_Ref {
    const char* name;
    size_t offset;
    const char* tag;
};

// How many initializers a member takes in aggregate initialisation from a
// value that converts to anything: a plain array takes one per element
// (brace elision), everything else one.
template <class M>
constexpr size_t leaves() {
    if constexpr (std::is_array_v<M>) return std::extent_v<M> * leaves<std::remove_extent_t<M>>();
    else return 1;
}
struct Any_Value {
    template <class U>
    operator U() const;
};
template <class S, size_t... I>
constexpr bool takes_initializers(std::index_sequence<I...>) {
    return requires { S{((void)I, Any_Value{})...}; };
}
// Records whose elided initializer count is larger than this are checked
// only by type_check's gap rule, to keep compile times sane.
constexpr size_t LEAF_CHECK_MAX = 256;

template <class S, class... M>
std::array<Type_Field, sizeof...(M)> make_fields(Field_Ref<M>... f) {
    constexpr size_t n = (leaves<M>() + ... + 0);
    if constexpr (std::is_aggregate_v<S> && n < LEAF_CHECK_MAX) {
        static_assert(!takes_initializers<S>(std::make_index_sequence<n + 1>{}),
                      "CORE_TYPE: the record has a field that its descriptor leaves out");
    }
    return {Type_Field{f.name, f.offset, type_of<std::remove_cv_t<M>>(), f.tag}...};
}

template <class... M>
std::array<Type_Field, sizeof...(M)> union_fields(Field_Ref<M>... f) {
    return {Type_Field{f.name, f.offset, type_of<std::remove_cv_t<M>>(), f.tag}...};
}

template <size_t N>
constexpr bool fields_flat(const std::array<Type_Field, N>& f) {
    for (const Type_Field& x : f)
        if (!x.type->flat) return false;
    return true;
}

}  // namespace type_detail

template <class T>
const Type_Desc* type_of() {
    return type_detail::make<std::remove_cv_t<T>>();
}

// Holds no pointers of any kind: its bytes are its whole meaning.
template <class T>
bool type_flat() {
    return type_of<T>()->flat;
}

}  // namespace core

// The descriptor of record T with its fields; place it in T's namespace.
#define CORE_TYPE(T, ...)                                                                                   \
    [[maybe_unused]] inline const ::core::Type_Desc* type_desc(T*) {                                        \
        using Self = T;                                                                                     \
        static const auto fields = ::core::type_detail::make_fields<T>(__VA_ARGS__);                        \
        static const ::core::Type_Desc d{#T,      ::core::Type_Kind::Struct, sizeof(T),     alignof(T),     \
                                         nullptr, 0,                         nullptr,       nullptr,        \
                                         fields.data(), fields.size(), ::core::type_detail::fields_flat(fields)}; \
        return &d;                                                                                          \
    }
// The descriptor of a raw union T (every member at offset 0); its bytes are
// its meaning only when every member's are.
#define CORE_UNION(T, ...)                                                                                  \
    [[maybe_unused]] inline const ::core::Type_Desc* type_desc(T*) {                                        \
        using Self = T;                                                                                     \
        static const auto fields = ::core::type_detail::union_fields(__VA_ARGS__);                         \
        static const ::core::Type_Desc d{#T,      ::core::Type_Kind::Struct, sizeof(T),     alignof(T),     \
                                         nullptr, 0,                         nullptr,       nullptr,        \
                                         fields.data(), fields.size(), ::core::type_detail::fields_flat(fields), \
                                         false,   nullptr,                   true};                          \
        return &d;                                                                                          \
    }
// One field of the record being described; the tag form marks a pointer
// field for the state codec.
#define CORE_FIELD(f) CORE_FIELD_TAG(f, "")
#define CORE_FIELD_TAG(f, tag) \
    ::core::type_detail::Field_Ref<decltype(Self::f)>{#f, ::core::type_detail::member_offset(&Self::f), tag}
