// The state value codec: a registered value that holds pointers, strings,
// growable arrays or maps becomes a self-contained byte stream, and the
// stream becomes a value again in another heap. Everything is driven by the
// value's type descriptor; plain parts go out as their bytes.
#include <cstring>

#include "core/core.h"
#include "core/state_internal.h"

namespace core {

namespace {

// Deeper nesting than this is a guest-built chain (a list of owned records),
// not a layout: the host stack would run out long before the heap does.
constexpr int CODEC_DEPTH_MAX = 1024;

// Null means no known target; callers that need one turn that into a failure.
const Type_Desc* target_of(const Type_Desc* t) { return t && t->target ? t->target() : nullptr; }

bool all_zero(const void* v, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(v);
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

void fail(Codec& c, std::string_view m) {
    // The first message stays, as it names the innermost cause. Outer calls only put their part of
    // the path in front.
    if (c.message.empty()) c.message = std::string(m);
}

// A failing field puts its name in front of the message: "list[]next.a host
// value".
void prefix_field(Codec& c, const char* name) {
    std::string m = name;
    // The path grows from the inside out: "a host value" becomes "next.a host value", then
    // "[]next.a host value", and the field list adds no dot before the bracket. A map's "{}" does
    // get one.
    if (c.message.empty() || c.message[0] != '[') m += '.';
    c.message = m + c.message;
}
void prefix(Codec& c, const char* p) { c.message = p + c.message; }

bool is_container(Type_Kind k) {
    return k == Type_Kind::Text || k == Type_Kind::Dyn_Array || k == Type_Kind::Slice || k == Type_Kind::Map;
}

// Counts one level of nesting for as long as it lives. The destructor lowers the count on failing
// returns too, so a failed value does not use up depth for the next one.
struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { d++; }
    ~Depth() { d--; }
};

bool put_array(Codec& c, const uint8_t* base, const Type_Desc* elem, uint64_t n) {
    // Comes before the element type is looked at, so an empty array of an unknown type still
    // encodes.
    if (n == 0) return true;
    if (!elem) {
        fail(c, "a host value");
        return false;
    }
    // One copy gives the same bytes as encoding flat elements one by one, and get_array has the
    // matching shortcut.
    if (elem->flat) {
        put_raw(c, base, size_t(n * elem->size));
        return true;
    }
    for (uint64_t i = 0; i < n; i++) {
        if (!codec_put(c, base + i * elem->size, elem, Codec_Mode::None)) {
            prefix(c, "[]");
            return false;
        }
    }
    return true;
}

// Carried through the void pointer of ops->each. A failure is kept in ok because codec_put takes
// its result from there and not from each.
struct Map_Walk {
    Codec* c;
    const Type_Desc* key;
    const Type_Desc* value;
    bool ok = true;
};

bool map_entry(void* ctx, const void* k, const void* v) {
    Map_Walk& w = *static_cast<Map_Walk*>(ctx);
    if (!codec_put(*w.c, k, w.key, Codec_Mode::None) || !codec_put(*w.c, v, w.value, Codec_Mode::None)) {
        prefix(*w.c, "{}");
        w.ok = false;
    }
    return w.ok;
}

void reach_block(void* ctx, const void* p) { codec_reach(*static_cast<Codec*>(ctx), p); }

}  // namespace

// Encoder and decoder both get a field's mode from here, so they agree on which fields have bytes
// in the stream. An unknown tag counts as none.
Codec_Mode codec_tag_mode(const char* tag) {
    if (!tag) return Codec_Mode::None;
    std::string_view t(tag);
    if (t == "own") return Codec_Mode::Own;
    if (t == "keep") return Codec_Mode::Keep;
    if (t == "drop") return Codec_Mode::Drop;
    return Codec_Mode::None;
}

void put_raw(Codec& c, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    c.out->insert(c.out->end(), b, b + n);
}
// Eight bytes in the machine's own order, as reader_u64 takes them.
void put_raw(Codec& c, uint64_t v) { put_raw(c, &v, 8); }

void codec_reach(Codec& c, const void* p) {
    if (c.reached && p) c.reached->push_back(p);
}

// Forgets the pointees first met since start, for a caller that throws away the bytes written
// since then. Otherwise a later pointer to one of them would be written as an index to a pointee
// the stream no longer holds. Cutting the list back also makes its size the next free index again.
// The bytes in out are not touched here.
void codec_put_undo(Codec& c, size_t start) {
    for (size_t i = start; i < c.owned_list.size(); i++) c.owned.erase(c.owned_list[i]);
    if (start < c.owned_list.size()) {
        c.owned_list.resize(start);
        c.owned_types.resize(start);
    }
}

// Appends the value to out and returns false with a message when it cannot be written; out and the
// owned lists may then hold part of it. The mode is looked at before the kind, and codec_get must
// make the same choices in the same order, since the stream carries no type marks.
bool codec_put(Codec& c, const void* v, const Type_Desc* t, Codec_Mode m) {
    if (!t) {
        fail(c, "a host value");
        return false;
    }
    if (m == Codec_Mode::Own) return codec_put_own(c, v, t);
    if (m == Codec_Mode::Drop) return true;
    if (m == Codec_Mode::Keep) {
        if (c.kept) {
            // A kept field writes no bytes. Its non-zero words are only reported as possible
            // pointers: a 20-byte value gives the words at 0 and 8, and the last 4 bytes are
            // passed over.
            for (size_t i = 0; i + 8 <= t->size; i += 8) {
                uint64_t w;
                // Copied out because the value need not be aligned for a 64-bit load.
                std::memcpy(&w, static_cast<const uint8_t*>(v) + i, 8);
                if (w) c.kept->push_back(reinterpret_cast<const void*>(w));
            }
        }
        return true;
    }
    // Flat values cannot nest further, so they are written before the depth check and do not count
    // towards it.
    if (t->flat) {
        put_raw(c, v, t->size);
        return true;
    }
    if (c.depth >= CODEC_DEPTH_MAX) {
        fail(c, "a value nested too deep");
        return false;
    }
    Depth depth(c.depth);
    switch (t->kind) {
    case Type_Kind::Text:
    case Type_Kind::Dyn_Array:
    case Type_Kind::Slice: {
        uint64_t n = t->ops->length(v);
        const void* data = t->ops->data(v);
        // No load would accept the count: the value goes to "local" instead.
        if (n > CODEC_LEN_MAX) {
            fail(c, t->kind == Type_Kind::Text ? "a string past CODEC_LEN_MAX" : "an array past CODEC_LEN_MAX");
            return false;
        }
        // The count goes first because get_block builds the whole container before it reads an
        // element.
        put_raw(c, n);
        if (n) codec_reach(c, data);
        if (t->kind == Type_Kind::Text) {
            put_raw(c, data, size_t(n));
            return true;
        }
        return put_array(c, static_cast<const uint8_t*>(data), target_of(t), n);
    }
    case Type_Kind::Array: return put_array(c, static_cast<const uint8_t*>(v), t->elem, t->count);
    case Type_Kind::Struct:
        // Nothing tells which member of a raw union is live, so it is treated like the host values
        // below.
        if (t->raw_union) break;
        for (size_t i = 0; i < t->field_count; i++) {
            const Type_Field& f = t->fields[i];
            if (!codec_put(c, static_cast<const uint8_t*>(v) + f.offset, f.type, codec_tag_mode(f.tag))) {
                prefix_field(c, f.name);
                return false;
            }
        }
        return true;
    case Type_Kind::Map: {
        uint64_t n = t->ops->length(v);
        if (n > CODEC_LEN_MAX) {
            fail(c, "a map past CODEC_LEN_MAX");
            return false;
        }
        put_raw(c, n);
        // Reports the map's own memory to the reached list; the entries are encoded by the walk
        // after it.
        t->ops->blocks(v, reach_block, &c);
        Map_Walk w{&c, t->key ? t->key() : nullptr, target_of(t)};
        t->ops->each(v, map_entry, &w);
        return w.ok;
    }
    default: break;
    }
    // Plain pointers, raw unions and other kinds with no stream form end here. All zero is
    // accepted and writes nothing, which fits codec_get: it reads nothing for them and sets them
    // to zero.
    if (all_zero(v, t->size)) return true;
    // When the caller gives a coroutine list, a non-zero host value is no failure. Coroutine
    // pointers are collected there for the caller, other host values pass in silence, and neither
    // puts bytes in the stream.
    if (c.coroutines) {
        if (t == type_of<Coroutine*>()) {
            Coroutine* co;
            std::memcpy(&co, v, sizeof co);
            c.coroutines->push_back(co);
        }
        return true;
    }
    fail(c, "a host value");
    return false;
}

// An owned pointer is written as a 4-byte number: -1 for null, -2 for a pointee met for the first
// time, whose value follows inline, or the index of an earlier pointee. An array holding a, b, a
// and null gives -2 with a's value, -2 with b's value, 0, -1. Sharing between pointers thus
// survives the round trip.
bool codec_put_own(Codec& c, const void* v, const Type_Desc* t) {
    if (c.depth >= CODEC_DEPTH_MAX) {
        fail(c, "a value nested too deep");
        return false;
    }
    Depth depth(c.depth);
    switch (t->kind) {
    case Type_Kind::Pointer: {
        const void* p;
        std::memcpy(&p, v, sizeof p);
        if (!p) {
            int32_t nil = -1;
            put_raw(c, &nil, 4);
            return true;
        }
        const Type_Desc* elem = target_of(t);
        auto it = c.owned.find(p);
        if (it != c.owned.end()) {
            // A pointee decodes as one type only: a second pointer of
            // another type would read it as something it is not.
            if (c.owned_types[size_t(it->second)] != elem) {
                fail(c, "an owned pointee of another type");
                return false;
            }
            put_raw(c, &it->second, 4);
            return true;
        }
        if (!elem) {
            fail(c, "an owned rawptr");
            return false;
        }
        // Indexes are given in order of first meeting, before the pointee itself is encoded. A
        // record that points to itself therefore writes -2 and then 0 inside its own value instead
        // of recursing for ever. codec_get_own numbers them the same way.
        int32_t index = int32_t(c.owned_list.size());
        c.owned.emplace(p, index);
        c.owned_list.push_back(p);
        c.owned_types.push_back(elem);
        codec_reach(c, p);
        int32_t inline_mark = -2;
        put_raw(c, &inline_mark, 4);
        // The pointee starts without a mode, so its fields follow their own tags.
        return codec_put(c, p, elem, Codec_Mode::None);
    }
    case Type_Kind::Array:
        for (size_t i = 0; i < t->count; i++) {
            if (!codec_put_own(c, static_cast<const uint8_t*>(v) + i * t->elem->size, t->elem)) {
                prefix(c, "[]");
                return false;
            }
        }
        return true;
    case Type_Kind::Dyn_Array:
    case Type_Kind::Slice: {
        uint64_t n = t->ops->length(v);
        const uint8_t* data = static_cast<const uint8_t*>(t->ops->data(v));
        const Type_Desc* elem = target_of(t);
        if (n > CODEC_LEN_MAX) {
            fail(c, "an array past CODEC_LEN_MAX");
            return false;
        }
        put_raw(c, n);
        if (n) codec_reach(c, data);
        for (uint64_t i = 0; i < n; i++) {
            if (!elem || !codec_put_own(c, data + i * elem->size, elem)) {
                // With a known element type the inner call has already set the message.
                if (!elem) fail(c, "\"own\" on a value that is not a pointer");
                prefix(c, "[]");
                return false;
            }
        }
        return true;
    }
    default: fail(c, "\"own\" on a value that is not a pointer"); return false;
    }
}

// ---------------------------------------------------------------------------
// Decoding.

bool reader_take(Codec_Reader& r, void* out, size_t n) {
    // Compares with what is left, because pos + n could wrap for a huge n. On failure pos does not
    // move.
    if (r.pos > r.data.size() || n > r.data.size() - r.pos) return false;
    // A null out skips the bytes, which is how a check pass walks the stream.
    if (out && n) std::memcpy(out, r.data.data() + r.pos, n);
    r.pos += n;
    return true;
}

bool reader_u64(Codec_Reader& r, uint64_t& v) { return reader_take(r, &v, 8); }

// Takes the cost of count allocations of each bytes from alloc_left, before they are made, so that
// a wrong count in the stream fails here and not in the heap.
bool reader_charge(Codec_Reader& r, uint64_t count, uint64_t each) {
    if (count == 0) return true;
    // What the heap spends on one allocation: a power-of-two block with its
    // header, never less than the smallest block.
    uint64_t block = HEAP_MIN_BLOCK;
    // With a header of 16 bytes and a smallest block of 32, for example, 100 bytes need 116 and
    // are charged as 128.
    while (block < each + HEAP_ALIGN) {
        block <<= 1;
        // No block can be larger than the whole heap; stopping here also keeps the shift from
        // running on.
        if (block > SNAP_HEAP_SIZE) return false;
    }
    // Dividing instead of multiplying keeps a large count from overflowing the product, and makes
    // the subtraction below stay at zero or above.
    if (count > r.alloc_left / block) return false;
    r.alloc_left -= count * block;
    return true;
}

// Meant for memory whose old content no longer matters: containers in it are overwritten, not
// released.
void value_clear(void* dst, const Type_Desc* t) {
    std::memset(dst, 0, t->size);
    if (t->flat) return;
    // Containers are not valid as zero bytes in every form (a string keeps
    // a pointer to its own inline buffer), so each is built empty.
    struct Walk {
        static void go(uint8_t* p, const Type_Desc* t, int depth) {
            // The walk follows only what lies inside the value itself; it does not enter
            // containers or follow pointers.
            if (!t || t->flat || depth > 64) return;
            if (is_container(t->kind)) {
                t->ops->init(p);
            } else if (t->kind == Type_Kind::Array) {
                for (size_t i = 0; i < t->count; i++) go(p + i * t->elem->size, t->elem, depth + 1);
            } else if (t->kind == Type_Kind::Struct && !t->raw_union) {
                for (size_t i = 0; i < t->field_count; i++)
                    go(p + t->fields[i].offset, t->fields[i].type, depth + 1);
            }
        }
    };
    Walk::go(static_cast<uint8_t*>(dst), t, 0);
}

// Scratch space for one key and one value. Each buffer has align bytes to spare, so the value
// still fits after rounding up: 24 bytes with alignment 8 in a buffer at 1004 start at 1008 and
// end before 1032, within the 32 bytes taken.
Map_Cells::Map_Cells(const Type_Desc* kt, const Type_Desc* vt)
    : key_bytes(kt->size + kt->align), value_bytes(vt->size + vt->align) {
    auto aligned = [](std::vector<uint8_t>& b, size_t a) {
        uintptr_t p = reinterpret_cast<uintptr_t>(b.data());
        // An alignment of zero would divide by zero below.
        a = a ? a : 1;
        return reinterpret_cast<void*>((p + a - 1) / a * a);
    };
    key = aligned(key_bytes, kt->align);
    value = aligned(value_bytes, vt->align);
}

// Allocates from the current context, so the caller's context decides which heap the decoded value
// lives in. Returns null on failure.
void* value_alloc(const Type_Desc* t, size_t count) {
    size_t align = t->align < 16 ? 16 : t->align;
    size_t bytes = t->size * count;
    // At least one byte is asked for, so a request of size zero is still a real allocation and
    // null can mean failure.
    Alloc_Result a = mem_alloc(context().allocator, bytes ? bytes : 1, align);
    if (a.err != Alloc_Error::None || !a.memory) return nullptr;
    // Containers inside the elements must be valid empty ones before codec_get fills them.
    for (size_t i = 0; i < count; i++) value_clear(static_cast<uint8_t*>(a.memory) + i * t->size, t);
    return a.memory;
}

namespace {

bool get_array(Codec_Reader& r, uint8_t* base, const Type_Desc* elem, uint64_t n, Codec_Mode m) {
    if (n == 0) return true;
    if (!elem) return false;
    // Even without a destination the bytes are taken, so the reader stays in step with the stream.
    if (elem->flat && m == Codec_Mode::None) return reader_take(r, r.check ? nullptr : base, size_t(n * elem->size));
    for (uint64_t i = 0; i < n; i++)
        if (!codec_get(r, base ? base + i * elem->size : nullptr, elem, m)) return false;
    return true;
}

// A u64 count with its elements: the container is built with count
// elements first, then they are filled in place.
bool get_block(Codec_Reader& r, void* dst, const Type_Desc* t, const Type_Desc* elem, Codec_Mode m) {
    uint64_t n;
    if (!reader_u64(r, n) || n > CODEC_LEN_MAX || !elem) return false;
    // Charged before anything is built. An empty container is charged for one block as well.
    if (!reader_charge(r, 1, n * elem->size)) return false;
    uint8_t* data = nullptr;
    if (!r.check && dst) {
        // A slice is handed its memory, allocated and cleared here; make gets null for the other
        // kinds. An empty slice allocates nothing.
        if (t->kind == Type_Kind::Slice) {
            void* mem = n ? value_alloc(elem, size_t(n)) : nullptr;
            if (n && !mem) return false;
            data = static_cast<uint8_t*>(t->ops->make(dst, size_t(n), mem));
        } else {
            data = static_cast<uint8_t*>(t->ops->make(dst, size_t(n), nullptr));
        }
    }
    return get_array(r, data, elem, n, m);
}

bool get_map(Codec_Reader& r, void* dst, const Type_Desc* t) {
    uint64_t n;
    const Type_Desc* kt = t->key ? t->key() : nullptr;
    const Type_Desc* vt = target_of(t);
    if (!reader_u64(r, n) || n > CODEC_LEN_MAX || !kt || !vt) return false;
    // A node holds the pair and two words beside it.
    if (!reader_charge(r, n, kt->size + vt->size + 16)) return false;
    bool write = !r.check && dst;
    // Without a destination no cells are needed, but each pair is still walked so that the reader
    // moves past it.
    if (!write) {
        for (uint64_t i = 0; i < n; i++)
            if (!codec_get(r, nullptr, kt, Codec_Mode::None) || !codec_get(r, nullptr, vt, Codec_Mode::None))
                return false;
        return true;
    }
    t->ops->init(dst);
    Map_Cells cells(kt, vt);
    void* k = cells.key;
    void* v = cells.value;
    for (uint64_t i = 0; i < n; i++) {
        // The cells are set up afresh for each pair and finished after it, also when decoding
        // failed, so the return on failure comes only after cell_done. Pairs inserted earlier stay
        // in dst.
        t->ops->cell_init(k, false);
        t->ops->cell_init(v, true);
        bool ok = codec_get(r, k, kt, Codec_Mode::None) && codec_get(r, v, vt, Codec_Mode::None) &&
                  t->ops->insert(dst, k, v);
        t->ops->cell_done(k, false);
        t->ops->cell_done(v, true);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Reads what codec_put wrote, with the same type. In a check pass it takes the same bytes and
// applies the same limits but allocates and writes nothing. After a failure dst may be partly
// filled.
bool codec_get(Codec_Reader& r, void* dst, const Type_Desc* t, Codec_Mode m) {
    if (!t) return false;
    bool write = !r.check && dst;
    uint8_t* d = static_cast<uint8_t*>(dst);
    if (m == Codec_Mode::Own) return codec_get_own(r, dst, t);
    if (m == Codec_Mode::Drop) {
        if (write) value_clear(dst, t);
        return true;
    }
    // Nothing was written for the field, and dst keeps what it holds. A dropped field, by
    // contrast, is made empty.
    if (m == Codec_Mode::Keep) return true;
    if (t->flat) return reader_take(r, write ? dst : nullptr, t->size);
    if (r.depth >= CODEC_DEPTH_MAX) return false;
    Depth depth(r.depth);
    switch (t->kind) {
    case Type_Kind::Text: return get_block(r, write ? dst : nullptr, t, type_of<char>(), Codec_Mode::None);
    case Type_Kind::Dyn_Array:
    case Type_Kind::Slice: return get_block(r, write ? dst : nullptr, t, target_of(t), Codec_Mode::None);
    case Type_Kind::Array: return get_array(r, write ? d : nullptr, t->elem, t->count, Codec_Mode::None);
    case Type_Kind::Struct:
        if (t->raw_union) break;
        for (size_t i = 0; i < t->field_count; i++) {
            const Type_Field& f = t->fields[i];
            if (!codec_get(r, write ? d + f.offset : nullptr, f.type, codec_tag_mode(f.tag))) return false;
        }
        return true;
    case Type_Kind::Map: return get_map(r, write ? dst : nullptr, t);
    default: break;
    }
    // These kinds have no bytes in the stream and come back as zero, also where the encoder let a
    // coroutine pointer through.
    if (write) std::memset(dst, 0, t->size);
    return true;
}

bool codec_get_own(Codec_Reader& r, void* dst, const Type_Desc* t) {
    bool write = !r.check && dst;
    if (r.depth >= CODEC_DEPTH_MAX) return false;
    Depth depth(r.depth);
    switch (t->kind) {
    case Type_Kind::Pointer: {
        int32_t index;
        const Type_Desc* elem = target_of(t);
        if (!reader_take(r, &index, 4) || !elem) return false;
        void* p = nullptr;
        if (index == -2) {
            if (!reader_charge(r, 1, elem->size)) return false;
            // Looks at check alone and not at dst: even when this pointer is not stored, a later
            // index may refer to the pointee, so it must exist.
            if (!r.check) {
                p = value_alloc(elem, 1);
                if (!p) return false;
            }
            // Entered before the pointee is decoded, to match the encoder's numbering and to let a
            // pointer inside it refer back to it. A check pass enters null, so that indexes and
            // types are still tested.
            r.owned_list.push_back(p);
            r.owned_types.push_back(elem);
            if (!codec_get(r, p, elem, Codec_Mode::None)) return false;
        } else if (index >= 0 && size_t(index) < r.owned_list.size()) {
            // The stream could name a pointee decoded as another type; sharing it would read its
            // memory as something it is not.
            if (r.owned_types[size_t(index)] != elem) return false;
            p = r.owned_list[size_t(index)];
        } else if (index != -1) {
            return false;
        }
        if (write) std::memcpy(dst, &p, sizeof p);
        return true;
    }
    case Type_Kind::Array:
        for (size_t i = 0; i < t->count; i++)
            if (!codec_get_own(r, write ? static_cast<uint8_t*>(dst) + i * t->elem->size : nullptr, t->elem))
                return false;
        return true;
    case Type_Kind::Dyn_Array:
    case Type_Kind::Slice: return get_block(r, write ? dst : nullptr, t, target_of(t), Codec_Mode::Own);
    default: return false;
    }
}

}  // namespace core
