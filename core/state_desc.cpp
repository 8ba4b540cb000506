// Layout descriptors and the translation of records saved under an older
// layout. Every record carries its type's layout hash and the file carries
// a descriptor of each type, so a build whose types changed can still read
// a file field by field, matching fields by name, and say exactly what it
// could not bridge.
#include <cstring>
#include <set>
#include <unordered_set>

#include "core/core.h"
#include "core/state_internal.h"

namespace core {

// Filled by state_convert_add and scanned from the front by xlate_plain, so when two entries match
// the same pair of types the one added first is used.
std::vector<State_Converter> state_converters;

namespace {

// Bounds recursion through the file's descriptor, whose nodes may refer to each other in a cycle,
// so a bad file ends in an error and not in a stack overflow.
constexpr int XLATE_DEPTH_MAX = 1024;
// Skipping a field the build no longer has walks the file's descriptor
// alone, whose element counts nothing in the build bounds.
constexpr uint64_t XLATE_WORK_MAX = uint64_t(1) << 27;

// The target is reached through a function, which may be absent. Null comes back for a null type
// too, so callers can pass on what they have and test once.
const Type_Desc* target_of(const Type_Desc* t) { return t && t->target ? t->target() : nullptr; }

// Running 64-bit FNV-1a state: each byte is XORed in before the multiply. Hashes are stored in
// files, so a change to the constants or to the order would make every older record look like a
// changed layout.
struct Fnv {
    uint64_t h = 0xCBF29CE484222325ull;
    void bytes(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; i++) {
            h ^= b[i];
            h *= 0x100000001B3ull;
        }
    }
    // Feeds the value low byte first by shifting, so the hash does not depend on the byte order of
    // the machine.
    void u64(uint64_t v) {
        uint8_t b[8];
        for (int i = 0; i < 8; i++) b[i] = uint8_t(v >> (8 * i));
        bytes(b, 8);
    }
    // A null string adds nothing, just like an empty one, so a field with no tag and a field with
    // an empty tag hash alike.
    void text(const char* s) {
        if (s) bytes(s, std::strlen(s));
    }
};

// Walks the type and feeds whatever decides its layout. The depth limit is what ends the walk for
// a type that reaches itself through a pointer. A difference more than twelve levels down does not
// show in the hash of the outer type.
void hash_type(Fnv& f, const Type_Desc* t, int depth) {
    if (!t || depth >= 13) {
        f.u64(uint64_t(-1));
        return;
    }
    f.u64(kind_code(t));
    f.u64(t->size);
    f.u64(t->align);
    switch (t->kind) {
    case Type_Kind::Pointer:
    case Type_Kind::Slice:
    case Type_Kind::Dyn_Array: hash_type(f, target_of(t), depth + 1); break;
    // The element count is not fed by itself. The array's size went in above and the element's
    // size goes in here, and together they fix it.
    case Type_Kind::Array: hash_type(f, t->elem, depth + 1); break;
    case Type_Kind::Struct:
        f.u64(t->field_count);
        for (size_t i = 0; i < t->field_count; i++) {
            const Type_Field& fl = t->fields[i];
            f.text(fl.name);
            f.u64(fl.offset);
            f.text(fl.tag);
            hash_type(f, fl.type, depth + 1);
        }
        break;
    case Type_Kind::Map:
        hash_type(f, t->key ? t->key() : nullptr, depth + 1);
        hash_type(f, target_of(t), depth + 1);
        break;
    default: break;
    }
}

// ---------------------------------------------------------------------------
// Descriptor bytes.

struct Desc_Builder {
    std::vector<Desc_Node> nodes;
    std::unordered_map<const Type_Desc*, int32_t> index;
};

// Adds t and whatever it reaches, and returns its index. The index is entered before the
// recursion, so a struct holding a pointer to itself finds its own entry and stops. The first type
// added gets index 0, which is where the record functions start translating.
int32_t desc_add(Desc_Builder& b, const Type_Desc* t) {
    if (!t) return -1;
    auto it = b.index.find(t);
    if (it != b.index.end()) return it->second;
    int32_t at = int32_t(b.nodes.size());
    b.index.emplace(t, at);
    Desc_Node n;
    n.code = kind_code(t);
    // Bit 1 marks a flat type and bit 2 a raw union. The translation tests these same bits in the
    // file's nodes.
    n.flags = uint8_t((t->flat ? 1 : 0) | (t->raw_union ? 2 : 0));
    n.size = uint32_t(t->size);
    n.hash = layout_hash(t);
    b.nodes.push_back(n);
    switch (t->kind) {
    case Type_Kind::Pointer:
    case Type_Kind::Slice:
    case Type_Kind::Dyn_Array: n.elem = desc_add(b, target_of(t)); break;
    case Type_Kind::Array:
        n.count = uint32_t(t->count);
        n.elem = desc_add(b, t->elem);
        break;
    case Type_Kind::Struct:
        for (size_t i = 0; i < t->field_count; i++) {
            const Type_Field& f = t->fields[i];
            // The type index is filled in on the next line, since adding the field's type may
            // append more nodes.
            Desc_Field df{f.name, uint8_t(codec_tag_mode(f.tag)), uint32_t(f.offset), -1};
            df.type = desc_add(b, f.type);
            n.fields.push_back(std::move(df));
        }
        break;
    case Type_Kind::Map:
        n.elem = desc_add(b, t->key ? t->key() : nullptr);
        n.value = desc_add(b, target_of(t));
        break;
    default: break;
    }
    // Written back by index because the recursion may have grown the vector and moved its nodes. A
    // reference taken before it would dangle.
    b.nodes[size_t(at)] = std::move(n);
    return at;
}

// Appends the value's bytes in the machine's own order, with no padding between values.
// Desc_Reader::get copies them back the same way, so both sides must use the same width for each
// item.
template <class T>
void desc_put(std::vector<uint8_t>& out, T v) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
}

struct Desc_Reader {
    std::span<const uint8_t> b;
    size_t pos = 0;
    template <class T>
    bool get(T& v) {
        // Testing pos first keeps the subtraction from wrapping. On failure neither v nor pos
        // changes.
        if (pos > b.size() || sizeof(T) > b.size() - pos) return false;
        std::memcpy(&v, b.data() + pos, sizeof(T));
        pos += sizeof(T);
        return true;
    }
    size_t left() const { return b.size() - pos; }
};

}  // namespace

// These numbers are written into files and fed to the layout hash, so they must stay as they are
// even if Type_Kind is reordered. Codes 12 and 17 are not returned here, though the descriptor
// code below has cases for both.
uint8_t kind_code(const Type_Desc* t) {
    switch (t->kind) {
    case Type_Kind::Int: return 1;
    case Type_Kind::Uint: return 2;
    case Type_Kind::Float: return 3;
    case Type_Kind::Bool: return 4;
    case Type_Kind::Text: return 7;
    case Type_Kind::Pointer: return 8;
    case Type_Kind::Proc: return 10;
    case Type_Kind::Array: return 11;
    case Type_Kind::Slice: return 13;
    case Type_Kind::Dyn_Array: return 14;
    case Type_Kind::Map: return 15;
    case Type_Kind::Struct: return 16;
    case Type_Kind::Enum: return 18;
    }
    return 0;
}

uint64_t fnv1a(std::span<const uint8_t> bytes) {
    Fnv f;
    f.bytes(bytes.data(), bytes.size());
    return f.h;
}

// Each type is hashed from depth 0 and not assembled from cached hashes of its parts, since the
// depth limit makes the result depend on where the walk began.
uint64_t layout_hash(const Type_Desc* t) {
    // Types are fixed for the process; a translation asks for the same
    // few hashes again and again.
    static std::unordered_map<const Type_Desc*, uint64_t> cache;
    auto it = cache.find(t);
    if (it != cache.end()) return it->second;
    Fnv f;
    hash_type(f, t, 0);
    cache.emplace(t, f.h);
    return f.h;
}

// Writes the own byte, the node count, then each node as code, flags, size and hash followed by a
// tail chosen by the code. A lone integer takes 5 bytes of header and 14 of node, 19 in all.
// desc_parse must read the same items in the same order and widths.
std::vector<uint8_t> desc_build(const Type_Desc* t, bool own) {
    Desc_Builder b;
    desc_add(b, t);
    std::vector<uint8_t> out;
    desc_put<uint8_t>(out, own ? 1 : 0);
    desc_put<uint32_t>(out, uint32_t(b.nodes.size()));
    for (const Desc_Node& n : b.nodes) {
        desc_put<uint8_t>(out, n.code);
        desc_put<uint8_t>(out, n.flags);
        desc_put<uint32_t>(out, n.size);
        desc_put<uint64_t>(out, n.hash);
        switch (n.code) {
        case 8:
        case 13:
        // An absent element is index -1, stored as the largest u32 and turned back into -1 by the
        // cast in desc_parse.
        case 14: desc_put<uint32_t>(out, uint32_t(n.elem)); break;
        case 11:
        case 12:
            desc_put<uint32_t>(out, n.count);
            desc_put<uint32_t>(out, uint32_t(n.elem));
            break;
        case 15:
            desc_put<uint32_t>(out, uint32_t(n.elem));
            desc_put<uint32_t>(out, uint32_t(n.value));
            break;
        case 16:
            desc_put<uint32_t>(out, uint32_t(n.fields.size()));
            for (const Desc_Field& f : n.fields) {
                desc_put<uint16_t>(out, uint16_t(f.name.size()));
                out.insert(out.end(), f.name.begin(), f.name.end());
                desc_put<uint8_t>(out, f.mode);
                desc_put<uint32_t>(out, f.offset);
                desc_put<uint32_t>(out, uint32_t(f.type));
            }
            break;
        case 17:
            desc_put<uint32_t>(out, uint32_t(n.variants.size()));
            for (int32_t v : n.variants) desc_put<uint32_t>(out, uint32_t(v));
            break;
        default: break;
        }
    }
    return out;
}

// Reads what desc_build wrote. Each failure returns a fresh Desc and ok is set only at the very
// end, so a caller that tests ok does not see a half-read table.
Desc desc_parse(std::span<const uint8_t> bytes) {
    Desc d;
    Desc_Reader r{bytes};
    uint32_t count;
    // A node takes at least 14 bytes (1 + 1 + 4 + 8), so 100 bytes can hold no more than 7. The
    // bound keeps a bad count from driving the reserve below.
    if (!r.get(d.own) || !r.get(count) || d.own >= 4 || count < 1 || count > bytes.size() / 14) return {};
    // Compared with the announced count and not with the nodes read so far, because a node may
    // refer to one that comes later.
    auto index_ok = [&](int32_t i) { return i == -1 || (i >= 0 && uint32_t(i) < count); };
    d.nodes.reserve(count);
    for (uint32_t k = 0; k < count; k++) {
        Desc_Node n;
        if (!r.get(n.code) || !r.get(n.flags) || !r.get(n.size) || !r.get(n.hash)) return {};
        uint32_t a, b;
        switch (n.code) {
        case 8:
        case 13:
        case 14:
            if (!r.get(a)) return {};
            n.elem = int32_t(a);
            break;
        case 11:
        case 12:
            if (!r.get(n.count) || !r.get(a)) return {};
            n.elem = int32_t(a);
            break;
        case 15:
            if (!r.get(a) || !r.get(b)) return {};
            n.elem = int32_t(a);
            n.value = int32_t(b);
            break;
        case 16: {
            uint32_t f;
            // A field takes more than one byte, so a count above the bytes left cannot be real.
            // Refusing it here also bounds the reserve.
            if (!r.get(f) || f > r.left()) return {};
            n.fields.reserve(f);
            for (uint32_t i = 0; i < f; i++) {
                uint16_t len;
                Desc_Field df;
                if (!r.get(len) || len > r.left()) return {};
                df.name.assign(reinterpret_cast<const char*>(bytes.data() + r.pos), len);
                r.pos += len;
                uint32_t type;
                if (!r.get(df.mode) || !r.get(df.offset) || !r.get(type)) return {};
                // Unlike an element index, a field's type may not be -1: as a u32 that is the
                // largest value and fails this test. Bounding the mode lets the translation cast
                // it to Codec_Mode later.
                if (type >= count || df.mode > 3) return {};
                df.type = int32_t(type);
                n.fields.push_back(std::move(df));
            }
            break;
        }
        case 17: {
            uint32_t v;
            // Each variant is a 4-byte index, so the count can be held against the bytes left
            // before the loop starts.
            if (!r.get(v) || v > r.left() / 4) return {};
            for (uint32_t i = 0; i < v; i++) {
                if (!r.get(a) || a >= count) return {};
                n.variants.push_back(int32_t(a));
            }
            break;
        }
        default: break;
        }
        if (!index_ok(n.elem) || !index_ok(n.value)) return {};
        d.nodes.push_back(std::move(n));
    }
    // Bytes left over mean the reader and the data disagree on the format, so the whole descriptor
    // is refused.
    if (r.pos != bytes.size()) return {};
    d.ok = true;
    return d;
}

// A record is a u16 name length, the name, a u64 hash, a u64 payload length and the payload; name
// "ab" with 3 payload bytes takes 2 + 2 + 8 + 8 + 3 = 23 bytes. On failure pos is put back to
// where the record began, but out may be partly filled. The name and payload are views, so bytes
// must outlive out.
bool record_read(std::span<const uint8_t> bytes, size_t& pos, State_Record& out) {
    auto take = [&](void* p, size_t n) {
        if (pos > bytes.size() || n > bytes.size() - pos) return false;
        std::memcpy(p, bytes.data() + pos, n);
        pos += n;
        return true;
    };
    uint16_t len;
    size_t at = pos;
    if (!take(&len, 2)) return false;
    if (len > bytes.size() - pos) {
        pos = at;
        return false;
    }
    out.name = std::string_view(reinterpret_cast<const char*>(bytes.data() + pos), len);
    pos += len;
    uint64_t n;
    // The length is compared as a u64 before it is narrowed to size_t, so a huge value cannot be
    // cut down to one that seems to fit.
    if (!take(&out.hash, 8) || !take(&n, 8) || n > bytes.size() - pos) {
        pos = at;
        return false;
    }
    out.payload = bytes.subspan(pos, size_t(n));
    pos += size_t(n);
    return true;
}

// The first record of that name decides, even if its descriptor does not parse. A missing name, a
// damaged list and a bad descriptor all give a Desc whose ok is not set.
Desc desc_find(std::span<const uint8_t> types, std::string_view name) {
    size_t pos = 0;
    State_Record rec;
    while (record_read(types, pos, rec)) {
        if (rec.name == name) return desc_parse(rec.payload);
    }
    return {};
}

// Both types must be flat because xlate_plain hands the converter raw bytes on both sides. The
// descriptors are kept by pointer, and build is later matched by address, so both must stay valid
// while the list is in use.
void state_convert_add(const Type_Desc* build, const Type_Desc* file, void (*proc)(void* dst, const void* src)) {
    if (!build || !file || !build->flat || !file->flat) CORE_STOP("state_convert: a type is not plain");
    state_converters.push_back(State_Converter{build, file, proc});
}

// ---------------------------------------------------------------------------
// Translation.

namespace {

// The state of one record's translation, made fresh by each record function. It carries the
// limits, the notes and the first error through the recursion.
struct Xlate {
    const Desc* desc;
    std::string name;
    // Left null outside a check run, so the run that writes does not report the same changes a
    // second time.
    std::vector<std::string>* notes = nullptr;
    std::unordered_set<std::string> seen_notes;
    // Pairs of file node and build type that xlate_list has already compared. This is what ends
    // its walk over types that refer to themselves.
    std::set<std::pair<int32_t, const Type_Desc*>> visited;
    int depth = 0;
    uint64_t work = 0;
    std::string error;
};

// Gives null for -1 and for an index out of range, so callers handle an absent type and a bad one
// with the same test.
const Desc_Node* node_at(const Xlate& x, int32_t i) {
    return i >= 0 && size_t(i) < x.desc->nodes.size() ? &x.desc->nodes[size_t(i)] : nullptr;
}

// Keeps the first error only, which is the innermost and has the most exact path. It returns false
// so that a caller can report and fail in one statement.
bool set_error(Xlate& x, const std::string& path, std::string_view text) {
    if (x.error.empty()) x.error = x.name + path + ": " + std::string(text);
    return false;
}

// Ties the depth count to the scope, so each early return in the functions below gives its level
// back.
struct Deeper {
    Xlate& x;
    explicit Deeper(Xlate& a) : x(a) { x.depth++; }
    ~Deeper() { x.depth--; }
};

// True when the file's bytes for n can be read as a t with no translation. Flatness is compared
// apart from the hash because the hash does not include it, and it decides whether a value is
// stored as raw bytes.
bool xlate_same(const Desc_Node& n, const Type_Desc* t) {
    return t && n.hash == layout_hash(t) && n.size == t->size && bool(n.flags & 1) == t->flat;
}

void xlate_note(Xlate& x, const std::string& text) {
    if (!x.notes || !x.seen_notes.insert(text).second) return;
    x.notes->push_back(text);
}

// Fields named "_" cannot be told apart by name, so they match nothing. A file's "_" field is then
// skipped as unknown and a build's is treated as not found.
const Type_Field* build_field(const Type_Desc* t, std::string_view name) {
    if (name == "_") return nullptr;
    for (size_t i = 0; i < t->field_count; i++)
        if (name == t->fields[i].name) return &t->fields[i];
    return nullptr;
}
const Desc_Field* file_field(const Desc_Node& n, std::string_view name) {
    if (name == "_") return nullptr;
    for (const Desc_Field& f : n.fields)
        if (f.name == name) return &f;
    return nullptr;
}

// Compares the two descriptors alone, without record bytes, to note fields dropped and added. It
// stops quietly at a changed kind, since the translation itself reports that as an error.
void xlate_list(Xlate& x, int32_t ni, const Type_Desc* t, bool owned, const std::string& path) {
    const Desc_Node* n = node_at(x, ni);
    if (!n || !t || x.depth > XLATE_DEPTH_MAX || xlate_same(*n, t)) return;
    // Entered before the recursion, so a cycle comes back here and ends.
    if (!x.visited.insert({ni, t}).second) return;
    if (n->code != kind_code(t)) return;
    Deeper deeper(x);
    switch (t->kind) {
    case Type_Kind::Pointer:
        // Only an owned pointer has its target in the record, and below that target ownership
        // starts again from the field tags.
        if (owned) xlate_list(x, n->elem, target_of(t), false, path);
        break;
    case Type_Kind::Array: xlate_list(x, n->elem, t->elem, owned, path + "[]"); break;
    case Type_Kind::Slice:
    case Type_Kind::Dyn_Array: xlate_list(x, n->elem, target_of(t), owned, path + "[]"); break;
    case Type_Kind::Map:
        xlate_list(x, n->elem, t->key ? t->key() : nullptr, false, path + "{}");
        xlate_list(x, n->value, target_of(t), false, path + "{}");
        break;
    case Type_Kind::Struct:
        if (t->raw_union || (n->flags & 2)) break;
        // With file fields a and b and build fields a and c, this loop notes ".b: dropped" and the
        // next one ".c: added". The shared field a is compared further down.
        for (const Desc_Field& f : n->fields)
            if (f.name != "_" && !build_field(t, f.name)) xlate_note(x, x.name + path + "." + f.name + ": dropped");
        for (size_t i = 0; i < t->field_count; i++) {
            const Type_Field& bf = t->fields[i];
            const Desc_Field* ff = file_field(*n, bf.name);
            Codec_Mode m = codec_tag_mode(bf.tag);
            if (ff) {
                // Keep and Drop fields have no bytes in an encoded record, so changes beneath them
                // lose nothing and are not noted.
                if (m != Codec_Mode::Keep && m != Codec_Mode::Drop)
                    xlate_list(x, ff->type, bf.type, m == Codec_Mode::Own, path + "." + bf.name);
            } else if (std::string_view(bf.name) != "_") {
                xlate_note(x, x.name + path + "." + bf.name + ": added");
            }
        }
        break;
    default: break;
    }
}

// Translates one flat value, whose bytes are the image of the old type in memory. With a null dst
// it makes the same checks and writes nothing, so a dry run finds the errors a real run would.
bool xlate_plain(Xlate& x, std::span<const uint8_t> bytes, int32_t ni, uint8_t* dst, const Type_Desc* t,
                 const std::string& path) {
    const Desc_Node* n = node_at(x, ni);
    if (!n || bytes.size() != n->size || x.depth > XLATE_DEPTH_MAX || !t)
        return set_error(x, path, "its record does not decode");
    if (++x.work > XLATE_WORK_MAX) return set_error(x, path, "its record does not decode");
    if (xlate_same(*n, t)) {
        if (dst) std::memcpy(dst, bytes.data(), bytes.size());
        return true;
    }
    // Tried before the kinds are compared, so a registered converter can bridge changes that the
    // rules below refuse. In a dry run the match alone counts as success and the converter is not
    // called.
    for (const State_Converter& c : state_converters) {
        if (c.build == t && xlate_same(*n, c.file)) {
            if (dst) c.proc(dst, bytes.data());
            return true;
        }
    }
    if (n->code != kind_code(t)) return set_error(x, path, "its type changed");
    Deeper deeper(x);
    switch (t->kind) {
    case Type_Kind::Array: {
        if (t->count != n->count) return set_error(x, path, "its length changed");
        const Desc_Node* e = node_at(x, n->elem);
        // Multiplied in 64 bits so that two large u32 values cannot wrap, which keeps the subspans
        // below within bytes.
        if (!e || uint64_t(n->count) * e->size > bytes.size()) return set_error(x, path, "its record does not decode");
        // The two sides advance by their own element sizes. If an element grew from 4 to 8 bytes,
        // element 3 is read at offset 12 and written at offset 24.
        for (uint32_t i = 0; i < n->count; i++) {
            if (!xlate_plain(x, bytes.subspan(size_t(i) * e->size, e->size), n->elem,
                             dst ? dst + size_t(i) * t->elem->size : nullptr, t->elem, path + "[]"))
                return false;
        }
        return true;
    }
    case Type_Kind::Struct: {
        if (t->raw_union || (n->flags & 2)) return set_error(x, path, "its type changed");
        // Clearing first gives fields that the file lacks a defined value; the loop below just
        // passes over them.
        if (dst) value_clear(dst, t);
        for (size_t i = 0; i < t->field_count; i++) {
            const Type_Field& bf = t->fields[i];
            const Desc_Field* ff = file_field(*n, bf.name);
            if (!ff) continue;
            const Desc_Node* fn = node_at(x, ff->type);
            std::string sub = path + "." + bf.name;
            // Added in 64 bits, so an offset close to the u32 limit cannot wrap round and pass.
            if (!fn || uint64_t(ff->offset) + fn->size > bytes.size())
                return set_error(x, sub, "its record does not decode");
            if (!xlate_plain(x, bytes.subspan(ff->offset, fn->size), ff->type, dst ? dst + bf.offset : nullptr, bf.type,
                             sub))
                return false;
        }
        return true;
    }
    default:
        // Values are not widened or narrowed: an integer that went from 4 to 8 bytes is an error
        // unless a converter took it above.
        if (n->size != t->size) return set_error(x, path, "its type changed");
        if (dst) std::memcpy(dst, bytes.data(), bytes.size());
        return true;
    }
}

bool xlate(Xlate& x, Codec_Reader& r, int32_t ni, uint8_t* dst, const Type_Desc* t, Codec_Mode m,
           const std::string& path);

bool xlate_count(Xlate& x, Codec_Reader& r, uint64_t& n, const std::string& path) {
    if (!reader_u64(r, n) || n > CODEC_LEN_MAX) return set_error(x, path, "its record does not decode");
    return true;
}

bool xlate_own(Xlate& x, Codec_Reader& r, int32_t ni, uint8_t* dst, const Type_Desc* t, const std::string& path);

// The elements of a growable array or slice: built in the container first,
// then each translated in place.
bool xlate_block(Xlate& x, Codec_Reader& r, const Desc_Node& n, uint8_t* dst, const Type_Desc* t, bool owned,
                 const std::string& path) {
    uint64_t count;
    if (!xlate_count(x, r, count, path)) return false;
    const Type_Desc* elem = target_of(t);
    if (!node_at(x, n.elem) || !elem) return set_error(x, path, "its record does not decode");
    // Charged before anything is allocated, and in a check run too, so a count that is too large
    // is refused before memory is asked for.
    if (!reader_charge(r, 1, count * elem->size)) return set_error(x, path, "out of memory");
    uint8_t* data = nullptr;
    // A slice needs its memory allocated here and passed in, while a growable array gets null and
    // is sized by make. With a count of zero nothing is made, and the branch below sets dst up by
    // init instead.
    if (dst && !r.check && count) {
        if (t->kind == Type_Kind::Slice) {
            void* mem = value_alloc(elem, size_t(count));
            if (!mem) return set_error(x, path, "out of memory");
            data = static_cast<uint8_t*>(t->ops->make(dst, size_t(count), mem));
        } else {
            data = static_cast<uint8_t*>(t->ops->make(dst, size_t(count), nullptr));
        }
    } else if (dst && !r.check) {
        t->ops->init(dst);
    }
    // In a check run data is null, yet each element is still decoded so that the reader moves on
    // and errors are found.
    for (uint64_t i = 0; i < count; i++) {
        uint8_t* e = data ? data + i * elem->size : nullptr;
        bool ok = owned ? xlate_own(x, r, n.elem, e, elem, path + "[]")
                        : xlate(x, r, n.elem, e, elem, Codec_Mode::None, path + "[]");
        if (!ok) return false;
    }
    return true;
}

// Handles values whose pointers own their targets. A pointer is stored as an i32: -1 for null, -2
// for a new object that follows at once, and 0 or more for an object met earlier. Two pointers to
// one object are thus stored as -2 with the object, then its index.
bool xlate_own(Xlate& x, Codec_Reader& r, int32_t ni, uint8_t* dst, const Type_Desc* t, const std::string& path) {
    const Desc_Node* n = node_at(x, ni);
    if (!n || n->code != kind_code(t)) return set_error(x, path, "its type changed");
    if (x.depth > XLATE_DEPTH_MAX) return set_error(x, path, "its record does not decode");
    Deeper deeper(x);
    bool write = dst && !r.check;
    switch (t->kind) {
    case Type_Kind::Pointer: {
        int32_t index;
        const Type_Desc* elem = target_of(t);
        if (!reader_take(r, &index, 4) || !elem || !node_at(x, n->elem))
            return set_error(x, path, "its record does not decode");
        void* p = nullptr;
        if (index == -2) {
            if (!reader_charge(r, 1, elem->size)) return set_error(x, path, "out of memory");
            if (!r.check) {
                p = value_alloc(elem, 1);
                if (!p) return set_error(x, path, "out of memory");
            }
            // Listed before the object is read, so that references inside it can name it and later
            // objects get the indices the file uses. A check run lists a null pointer to keep the
            // numbering the same.
            r.owned_list.push_back(p);
            r.owned_types.push_back(elem);
            if (!xlate(x, r, n->elem, static_cast<uint8_t*>(p), elem, Codec_Mode::None, path)) return false;
        } else if (index >= 0 && size_t(index) < r.owned_list.size() && r.owned_types[size_t(index)] == elem) {
            p = r.owned_list[size_t(index)];
        } else if (index != -1) {
            return set_error(x, path, "its record does not decode");
        }
        if (write) std::memcpy(dst, &p, sizeof p);
        return true;
    }
    case Type_Kind::Array:
        if (t->count != n->count) return set_error(x, path, "its length changed");
        for (size_t i = 0; i < t->count; i++)
            if (!xlate_own(x, r, n->elem, dst ? dst + i * t->elem->size : nullptr, t->elem, path + "[]")) return false;
        return true;
    case Type_Kind::Dyn_Array:
    case Type_Kind::Slice: return xlate_block(x, r, *n, dst, t, true, path);
    default: return set_error(x, path, "its record does not decode");
    }
}

bool xlate_skip(Xlate& x, Codec_Reader& r, int32_t ni, Codec_Mode m);

// A u64 count, then that many elements skipped under m.
bool skip_counted(Xlate& x, Codec_Reader& r, int32_t elem, Codec_Mode m) {
    uint64_t count;
    if (!reader_u64(r, count) || count > CODEC_LEN_MAX) return false;
    // An element may take no bytes at all, so the end of the data need not stop this loop. The
    // work count in xlate_skip does.
    for (uint64_t i = 0; i < count; i++)
        if (!xlate_skip(x, r, elem, m)) return false;
    return true;
}

// Moves the reader past a field the build lacks, guided by the file's nodes alone. It must consume
// just what the field took, or the fields after it would be read from the wrong place. It sets no
// error text; the caller reports the failure.
bool xlate_skip(Xlate& x, Codec_Reader& r, int32_t ni, Codec_Mode m) {
    const Desc_Node* n = node_at(x, ni);
    if (m == Codec_Mode::Keep || m == Codec_Mode::Drop) return true;
    if (!n || x.depth > XLATE_DEPTH_MAX || ++x.work > XLATE_WORK_MAX) return false;
    Deeper deeper(x);
    uint64_t count;
    if (m == Codec_Mode::Own) {
        switch (n->code) {
        case 13:
        case 14: return skip_counted(x, r, n->elem, Codec_Mode::Own);
        case 8: {
            int32_t index;
            if (!reader_take(r, &index, 4)) return false;
            if (index == -1) return true;
            // Only the range can be checked, as there is no build type to compare with.
            if (index >= 0) return size_t(index) < r.owned_list.size();
            if (index != -2) return false;
            // The pointee has no build type: its index must still count.
            r.owned_list.push_back(nullptr);
            // The null type matches no real element type, so a kept pointer that refers to an
            // object inside a skipped field fails in xlate_own and is not given a null.
            r.owned_types.push_back(nullptr);
            return xlate_skip(x, r, n->elem, Codec_Mode::None);
        }
        case 11:
            for (uint32_t i = 0; i < n->count; i++)
                if (!xlate_skip(x, r, n->elem, Codec_Mode::Own)) return false;
            return true;
        default: return false;
        }
    }
    // A flat value is stored as its raw image, so its size is all that is needed to pass it.
    if (n->flags & 1) return reader_take(r, nullptr, n->size);
    switch (n->code) {
    case 7: return reader_u64(r, count) && count <= CODEC_LEN_MAX && reader_take(r, nullptr, size_t(count));
    case 11:
    case 12: {
        const Desc_Node* e = node_at(x, n->elem);
        if (!e) return false;
        // Flat elements lie back to back and are passed in one step, which costs one unit of work
        // however long the array is.
        if (e->flags & 1) return reader_take(r, nullptr, size_t(uint64_t(n->count) * e->size));
        for (uint32_t i = 0; i < n->count; i++)
            if (!xlate_skip(x, r, n->elem, Codec_Mode::None)) return false;
        return true;
    }
    case 13:
    case 14: return skip_counted(x, r, n->elem, Codec_Mode::None);
    case 15:
        if (!reader_u64(r, count) || count > CODEC_LEN_MAX) return false;
        for (uint64_t i = 0; i < count; i++)
            if (!xlate_skip(x, r, n->elem, Codec_Mode::None) || !xlate_skip(x, r, n->value, Codec_Mode::None))
                return false;
        return true;
    case 16:
        // A raw union that is not flat has no bytes in the record. xlate reads none for it either.
        if (n->flags & 2) return true;
        for (const Desc_Field& f : n->fields)
            if (!xlate_skip(x, r, f.type, Codec_Mode(f.mode))) return false;
        return true;
    default: return true;
    }
}

// Reads a count and then key and value pairs. Each pair is built in scratch cells and inserted
// only once both halves have been translated, so a failed pair does not reach the map.
bool xlate_map(Xlate& x, Codec_Reader& r, const Desc_Node& n, uint8_t* dst, const Type_Desc* t,
               const std::string& path) {
    uint64_t count;
    const Type_Desc* kt = t->key ? t->key() : nullptr;
    const Type_Desc* vt = target_of(t);
    if (!reader_u64(r, count) || count > CODEC_LEN_MAX || !node_at(x, n.elem) || !node_at(x, n.value) || !kt || !vt)
        return set_error(x, path, "its record does not decode");
    if (!reader_charge(r, count, kt->size + vt->size + 16)) return set_error(x, path, "out of memory");
    std::string sub = path + "{}";
    // Without a map to fill, the pairs are still decoded, to check them and to move the reader
    // past them.
    if (!dst || r.check) {
        for (uint64_t i = 0; i < count; i++)
            if (!xlate(x, r, n.elem, nullptr, kt, Codec_Mode::None, sub) ||
                !xlate(x, r, n.value, nullptr, vt, Codec_Mode::None, sub))
                return false;
        return true;
    }
    t->ops->init(dst);
    Map_Cells cells(kt, vt);
    uint8_t* k = static_cast<uint8_t*>(cells.key);
    uint8_t* v = static_cast<uint8_t*>(cells.value);
    for (uint64_t i = 0; i < count; i++) {
        // The same two cells serve each pair, so they are set up and torn down within the loop.
        // The cell_done calls also run after a failure, which is why the result is held in ok
        // until then.
        t->ops->cell_init(k, false);
        t->ops->cell_init(v, true);
        bool ok = xlate(x, r, n.elem, k, kt, Codec_Mode::None, sub) && xlate(x, r, n.value, v, vt, Codec_Mode::None, sub);
        if (ok && !t->ops->insert(dst, k, v)) ok = set_error(x, sub, "out of memory");
        t->ops->cell_done(k, false);
        t->ops->cell_done(v, true);
        if (!ok) return false;
    }
    return true;
}

// Translates one encoded value and leaves the reader just after it. Own goes to xlate_own; Drop
// clears dst and Keep leaves it as it was, and neither reads a byte. Nothing is written when dst
// is null or r.check is set.
bool xlate(Xlate& x, Codec_Reader& r, int32_t ni, uint8_t* dst, const Type_Desc* t, Codec_Mode m,
           const std::string& path) {
    bool write = dst && !r.check;
    if (m == Codec_Mode::Own) return xlate_own(x, r, ni, dst, t, path);
    if (m == Codec_Mode::Drop) {
        if (write) value_clear(dst, t);
        return true;
    }
    if (m == Codec_Mode::Keep) return true;
    const Desc_Node* n = node_at(x, ni);
    if (!n || !t) return set_error(x, path, "its record does not decode");
    // An unchanged type is handed whole to the ordinary decoder, so only the parts that differ are
    // walked field by field.
    if (xlate_same(*n, t)) {
        if (!codec_get(r, write ? dst : nullptr, t, Codec_Mode::None))
            return set_error(x, path, "its record does not decode");
        return true;
    }
    // What matters here is that the file's type is flat, because that decides how the bytes were
    // stored, whatever the build's type has become.
    if (n->flags & 1) {
        if (r.pos > r.data.size() || n->size > r.data.size() - r.pos)
            return set_error(x, path, "its record does not decode");
        std::span<const uint8_t> bytes = r.data.subspan(r.pos, n->size);
        r.pos += n->size;
        return xlate_plain(x, bytes, ni, write ? dst : nullptr, t, path);
    }
    if (n->code != kind_code(t)) return set_error(x, path, "its type changed");
    if (x.depth > XLATE_DEPTH_MAX || ++x.work > XLATE_WORK_MAX) return set_error(x, path, "its record does not decode");
    Deeper deeper(x);
    switch (t->kind) {
    case Type_Kind::Array: {
        if (t->count != n->count) return set_error(x, path, "its length changed");
        if (!node_at(x, n->elem)) return set_error(x, path, "its record does not decode");
        for (size_t i = 0; i < t->count; i++)
            if (!xlate(x, r, n->elem, write ? dst + i * t->elem->size : nullptr, t->elem, Codec_Mode::None, path + "[]"))
                return false;
        return true;
    }
    case Type_Kind::Dyn_Array:
    case Type_Kind::Slice: return xlate_block(x, r, *n, write ? dst : nullptr, t, false, path);
    case Type_Kind::Struct: {
        if (t->raw_union != bool(n->flags & 2)) return set_error(x, path, "its type changed");
        if (t->raw_union) {
            if (write) std::memset(dst, 0, t->size);
            return true;
        }
        // Marks the build fields that the file supplied, so the last loop can find the rest.
        std::vector<bool> done(t->field_count, false);
        // Follows the file's order, because that is the order of the bytes. A file with b before a
        // still fills a build with a before b, each at its own offset.
        for (const Desc_Field& ff : n->fields) {
            const Type_Field* bf = build_field(t, ff.name);
            if (!bf) {
                if (!xlate_skip(x, r, ff.type, Codec_Mode(ff.mode)))
                    return set_error(x, path, "its record does not decode");
                continue;
            }
            std::string sub = path + "." + ff.name;
            Codec_Mode bm = codec_tag_mode(bf->tag);
            // The tag decides which bytes a field has in the record, so reading under a different
            // one would misplace the fields that follow.
            if (uint8_t(bm) != ff.mode) return set_error(x, sub, "its snap tag changed");
            if (!xlate(x, r, ff.type, write ? dst + bf->offset : nullptr, bf->type, bm, sub)) return false;
            done[size_t(bf - t->fields)] = true;
        }
        // Fields the file lacks are cleared here, one by one. The struct is not cleared up front
        // as in xlate_plain, since a Keep field must hold on to the value already in dst.
        for (size_t i = 0; i < t->field_count; i++)
            if (!done[i] && codec_tag_mode(t->fields[i].tag) != Codec_Mode::Keep && write)
                value_clear(dst + t->fields[i].offset, t->fields[i].type);
        return true;
    }
    case Type_Kind::Map: return xlate_map(x, r, *n, write ? dst : nullptr, t, path);
    default:
        // No bytes are read for what ends up here. A pointer outside Own mode, for instance,
        // becomes null and does not keep a stale address.
        if (write) std::memset(dst, 0, t->size);
        return true;
    }
}

}  // namespace

// Translates a record that is a run of flat values. A null dst is a dry run, which also gathers
// the notes. With a real dst an error can come after earlier elements were written, so test a
// record with the null run first. An empty string means success.
std::string xlate_plain_record(State_Sections& s, const State_Record& rec, size_t entry, void* dst) {
    const Snap_Entry& e = snap_entries[entry];
    Desc d = desc_find(s.sec[Sec_Types], rec.name);
    if (!d.ok) return fmt("%s: its layout changed", e.name);
    if (d.own != (e.own ? 1 : 0)) return fmt("%s: its snap tag changed", e.name);
    const Desc_Node& n0 = d.nodes[0];
    // The zero test comes first because the remainder and the division below would otherwise
    // divide by zero.
    if (n0.size == 0 || rec.payload.size() % n0.size != 0) return fmt("%s: its record does not decode", e.name);
    uint64_t file_count = rec.payload.size() / n0.size;
    // The value's length is in build bytes and the payload in file bytes, so counts are compared
    // and not sizes. A payload of 48 bytes with 12-byte elements matches a build value of 64 bytes
    // with 16-byte elements, 4 each.
    uint64_t build_count = snap_values[entry].len / e.type->size;
    if (file_count != build_count) return fmt("%s: its length changed (%d, build %d)", e.name, file_count, build_count);
    Xlate x;
    x.desc = &d;
    x.name = e.name;
    if (!dst) {
        x.notes = &s.notes;
        xlate_list(x, 0, e.type, false, "");
    }
    for (uint64_t i = 0; i < file_count; i++) {
        uint8_t* out = dst ? static_cast<uint8_t*>(dst) + i * e.type->size : nullptr;
        if (!xlate_plain(x, rec.payload.subspan(size_t(i * n0.size), n0.size), 0, out, e.type, "")) return x.error;
    }
    return {};
}

// Translates a record written by the codec. Here r.check, not a null dst, selects the dry run and
// the notes. The reader's data and pos are set here; its check flag and its list of owned objects
// are used as the caller left them.
std::string xlate_encoded_record(State_Sections& s, const State_Record& rec, size_t entry, Codec_Reader& r,
                                 void* dst) {
    const Snap_Entry& e = snap_entries[entry];
    Desc d = desc_find(s.sec[Sec_Types], rec.name);
    if (!d.ok) return fmt("%s: its layout changed", e.name);
    if (d.own != (e.own ? 1 : 0)) return fmt("%s: its snap tag changed", e.name);
    r.data = rec.payload;
    r.pos = 0;
    Xlate x;
    x.desc = &d;
    x.name = e.name;
    if (r.check) {
        x.notes = &s.notes;
        xlate_list(x, 0, e.type, d.own == 1, "");
    }
    if (!xlate(x, r, 0, static_cast<uint8_t*>(dst), e.type, d.own == 1 ? Codec_Mode::Own : Codec_Mode::None, ""))
        return x.error;
    // Bytes left over mean that the descriptor and the payload disagree, so the record is refused
    // even though each field was read.
    if (r.pos != r.data.size()) return fmt("%s: its record does not decode", e.name);
    return {};
}

}  // namespace core
