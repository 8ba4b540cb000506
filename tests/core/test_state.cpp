// Save states over the toy machine: the value codec, layout descriptors and
// translation, the file written and read back, every refusal of a damaged
// or foreign file with the machine left as it was, census and freeing, and
// loads of a FLAT build's file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <unordered_set>

#include "core/core.h"
#include "tests/core/state_toy.h"

namespace {

using namespace toy;
using core::Codec;
using core::Codec_Mode;
using core::Codec_Reader;

std::vector<uint8_t> save(int64_t frame = 77) {
    machine();
    std::vector<uint8_t> buf;
    core::state_build(buf, frame);
    return buf;
}

std::string load(const std::vector<uint8_t>& f) { return core::state_load_bytes(std::span<const uint8_t>(f)); }

template <class T>
std::vector<uint8_t> encode(const T& v, Codec_Mode m, std::string* msg = nullptr, Codec* with = nullptr) {
    std::vector<uint8_t> out;
    Codec local;
    Codec& c = with ? *with : local;
    c.out = &out;
    c.message.clear();
    bool ok = core::codec_put(c, &v, core::type_of<T>(), m);
    if (msg) *msg = ok ? "" : c.message;
    return out;
}

// The codec cases decode values that no registered entry owns, and some
// decodes are refused half-way. A heap of their own keeps those blocks out
// of the snapshot heap, whose used blocks every later save carries (their
// stale words would pin blocks another case's loads must free). Values
// decoded into it must die before it does.
struct Side_Heap {
    static constexpr size_t SIZE = 0x100000;
    core::Buddy_Heap saved = core::snap_heap;
    uint8_t* memory = static_cast<uint8_t*>(std::aligned_alloc(SIZE, SIZE));
    Side_Heap() {
        core::Buddy_Heap h;
        core::buddy_init(h, memory, SIZE, core::HEAP_ALIGN);
        core::snap_heap = h;
    }
    ~Side_Heap() {
        core::snap_heap = saved;
        std::free(memory);
    }
};

// A decode in the snapshot heap, as the loader runs it.
template <class T>
bool decode(const std::vector<uint8_t>& bytes, T& v, Codec_Mode m, Codec_Reader* with = nullptr) {
    Codec_Reader local;
    Codec_Reader& r = with ? *with : local;
    r.data = bytes;
    r.pos = 0;
    core::Run_Context ctx{core::emu_allocator()};
    core::Run_Context* old = core::context_set(&ctx);
    bool ok = core::codec_get(r, &v, core::type_of<T>(), m) && r.pos == bytes.size();
    core::context_set(old);
    return ok;
}

// ---------------------------------------------------------------------------
// The value codec.

struct With_List {
    core::Emu_Vector<Hosty> list;
};
CORE_TYPE(With_List, CORE_FIELD(list))
struct Two_Types {
    Node* n;
    Regs* r;
};
CORE_TYPE(Two_Types, CORE_FIELD_TAG(n, "own"), CORE_FIELD_TAG(r, "own"))
struct Span_Holder {
    std::span<uint8_t> bytes;
};
CORE_TYPE(Span_Holder, CORE_FIELD(bytes))

TEST(StateCodec, EncoderFailuresNameThePath) {
    machine();
    Regs r{};
    struct Case {
        const char* what;
        std::function<std::string()> run;
        const char* message;
    } cases[] = {
        {"untagged pointer",
         [&] {
             Hosty h{&r, 0};
             std::string m;
             encode(h, Codec_Mode::None, &m);
             return m;
         },
         "raw.a host value"},
        {"element of a list",
         [&] {
             With_List w;
             w.list.resize(3);
             w.list[2].raw = &r;
             std::string m;
             encode(w, Codec_Mode::None, &m);
             return m;
         },
         "list[]raw.a host value"},
        {"raw union holding a pointer",
         [&] {
             Graph g{};
             g.word.p = &r;
             std::string m;
             encode(g, Codec_Mode::None, &m);
             return m;
         },
         "word.a host value"},
        {"own on a value that is not a pointer",
         [&] {
             std::string m;
             encode(r, Codec_Mode::Own, &m);
             return m;
         },
         "\"own\" on a value that is not a pointer"},
        {"slice past the count limit",
         [&] {
             static uint8_t b[4];
             Span_Holder s{std::span<uint8_t>(b, core::CODEC_LEN_MAX + 1)};
             std::string m;
             encode(s, Codec_Mode::None, &m);
             return m;
         },
         "bytes.an array past CODEC_LEN_MAX"},
        {"one pointee reached as two types",
         [&] {
             Node n{};
             Two_Types t{&n, reinterpret_cast<Regs*>(&n)};
             std::string m;
             encode(t, Codec_Mode::None, &m);
             return m;
         },
         "r.an owned pointee of another type"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.message) << c.what;
    Hosty nil{nullptr, 5};
    std::string m;
    std::vector<uint8_t> out = encode(nil, Codec_Mode::None, &m);
    EXPECT_EQ(m, "");
    EXPECT_EQ(out.size(), 8u) << "a nil pointer without a tag writes nothing";
}

TEST(StateCodec, SharedAndCyclicOwnedPointeesComeBackShared) {
    fill(3);
    std::string m;
    std::vector<uint8_t> bytes = encode(graph, Codec_Mode::None, &m);
    ASSERT_EQ(m, "");
    int32_t first, second_next, b_index;
    std::memcpy(&first, bytes.data(), 4);
    EXPECT_EQ(first, -2) << "a is inlined";
    // a's node: value, then next (the second node, inlined), whose next is
    // index 0 (the first), then items; then b as index 0.
    std::memcpy(&second_next, bytes.data() + 4 + 8 + 4 + 8, 4);
    EXPECT_EQ(second_next, 0);
    size_t b_at = 4 + 8 + 4 + 8 + 4 + 8 + 8 + 3 * 4;
    std::memcpy(&b_index, bytes.data() + b_at, 4);
    EXPECT_EQ(b_index, 0);

    Side_Heap side;
    Graph g{};
    core::value_clear(&g, core::type_of<Graph>());
    g.hold = &regs;
    g.scratch = reinterpret_cast<Node*>(&regs);
    ASSERT_TRUE(decode(bytes, g, Codec_Mode::None));
    ASSERT_NE(g.a, graph.a);
    EXPECT_EQ(g.a, g.b);
    EXPECT_EQ(g.a->next->next, g.a) << "the cycle is rebuilt";
    EXPECT_EQ(g.a->value, 3);
    EXPECT_EQ(g.a->next->value, 4);
    EXPECT_EQ(std::vector<uint32_t>(g.a->items.begin(), g.a->items.end()), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(g.name, graph.name);
    EXPECT_EQ(g.names, graph.names);
    EXPECT_EQ(g.hold, &regs) << "Keep keeps the running value";
    EXPECT_EQ(g.scratch, nullptr) << "Drop comes back zero";
    EXPECT_EQ(g.list.size(), 2u);
    EXPECT_EQ(g.list[1].mode, 3);
    EXPECT_EQ(g.bits.w, 9u);
}

TEST(StateCodec, DecoderRefusesShortAndOversizedStreams) {
    machine();
    Side_Heap side;
    core::Emu_Vector<uint32_t> empty;
    std::vector<uint8_t> zero = encode(empty, Codec_Mode::None);
    EXPECT_EQ(zero, std::vector<uint8_t>(8, 0));
    core::Emu_Vector<uint32_t> v{9};
    ASSERT_TRUE(decode(zero, v, Codec_Mode::None));
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.capacity(), 0u);
    EXPECT_EQ(v.data(), nullptr);

    core::Emu_String s;
    std::vector<uint8_t> cut = {3, 0, 0};
    EXPECT_FALSE(decode(cut, s, Codec_Mode::None)) << "ends inside the length";
    std::vector<uint8_t> big(8);
    uint64_t n = core::CODEC_LEN_MAX + 1;
    std::memcpy(big.data(), &n, 8);
    EXPECT_FALSE(decode(big, s, Codec_Mode::None)) << "67,108,865 elements";
    // A count within the limit whose elements cost nothing to read must not
    // fill the heap.
    struct Procs {
        core::Emu_Vector<void (*)()> list;
    };
    n = core::CODEC_LEN_MAX;
    std::memcpy(big.data(), &n, 8);
    core::Emu_Vector<Node*> ptrs;
    Codec_Reader r;
    r.alloc_left = 0x100000;
    EXPECT_FALSE(decode(big, ptrs, Codec_Mode::None, &r));
    // An index to a pointee of another type.
    Node pointee{};
    core::value_clear(&pointee, core::type_of<Node>());
    Two_Types t{&pointee, nullptr};
    std::vector<uint8_t> mixed = encode(t, Codec_Mode::None);
    Two_Types back{};
    ASSERT_TRUE(decode(mixed, back, Codec_Mode::None));
    int32_t first_index = 0;
    std::memcpy(&mixed[mixed.size() - 4], &first_index, 4);
    EXPECT_FALSE(decode(mixed, back, Codec_Mode::None)) << "a Regs pointer to the Node";
    // An owned index beyond the list or below -2.
    for (int32_t bad : {0, 5, -3}) {
        Node* p = nullptr;
        std::vector<uint8_t> b(4);
        std::memcpy(b.data(), &bad, 4);
        EXPECT_FALSE(decode(b, p, Codec_Mode::Own)) << bad;
    }
}

TEST(StateCodec, CheckModeWritesNothingAndIndicesRunAcrossRecords) {
    fill(5);
    Codec c;
    std::string m;
    std::vector<uint8_t> first = encode(graph, Codec_Mode::None, &m, &c);
    Two_Types t{graph.a, nullptr};
    std::vector<uint8_t> second = encode(t, Codec_Mode::None, &m, &c);
    int32_t index;
    std::memcpy(&index, second.data(), 4);
    EXPECT_EQ(index, 0) << "the second record refers to the first's pointee";

    uint64_t before = machine_hash();
    Codec_Reader check;
    check.check = true;
    check.data = first;
    ASSERT_TRUE(core::codec_get(check, nullptr, core::type_of<Graph>(), Codec_Mode::None));
    EXPECT_EQ(check.pos, first.size());
    check.data = second;
    check.pos = 0;
    ASSERT_TRUE(core::codec_get(check, nullptr, core::type_of<Two_Types>(), Codec_Mode::None));
    EXPECT_EQ(check.pos, second.size());
    EXPECT_EQ(machine_hash(), before) << "nothing allocated or written";

    Side_Heap side;
    Codec_Reader r;
    Graph g{};
    core::value_clear(&g, core::type_of<Graph>());
    Two_Types u{};
    ASSERT_TRUE(decode(first, g, Codec_Mode::None, &r));
    ASSERT_TRUE(decode(second, u, Codec_Mode::None, &r));
    EXPECT_EQ(u.n, g.a);
    Codec_Reader alone;
    Two_Types w{};
    EXPECT_FALSE(decode(second, w, Codec_Mode::None, &alone)) << "the index means nothing on its own";
}

// ---------------------------------------------------------------------------
// Layout hashes and descriptors.

TEST(StateDesc, FnvMatchesThePublishedVectors) {
    auto h = [](std::string_view s) {
        return core::fnv1a(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    };
    EXPECT_EQ(h(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(h("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(h("foobar"), 0x85944171f73967e8ull);
    // A u32's hash is its kind code (2), size and alignment as 8-byte
    // little-endian integers.
    std::vector<uint8_t> stream;
    for (uint64_t v : {2, 4, 4})
        for (int i = 0; i < 8; i++) stream.push_back(uint8_t(v >> (8 * i)));
    EXPECT_EQ(core::layout_hash(core::type_of<uint32_t>()), core::fnv1a(stream));
    EXPECT_NE(core::layout_hash(core::type_of<int32_t>()), core::layout_hash(core::type_of<uint32_t>()));
}

TEST(StateDesc, ParseRefusesDamagedDescriptors) {
    std::vector<uint8_t> good = core::desc_build(core::type_of<Graph>(), false);
    core::Desc d = core::desc_parse(good);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.nodes[0].code, 16);
    EXPECT_EQ(d.nodes[0].fields.size(), 9u);
    EXPECT_EQ(d.nodes[0].fields[0].mode, 1);
    EXPECT_EQ(d.nodes[0].fields[4].mode, 2);
    // Node is reached from Graph.a and from Node.next: one node each.
    int nodes_of_node = 0;
    for (const core::Desc_Node& n : d.nodes)
        if (n.hash == core::layout_hash(core::type_of<Node>())) nodes_of_node++;
    EXPECT_EQ(nodes_of_node, 1);
    // The field "a" of Graph: its type node, then the mode byte 4 bytes
    // before the offset and type; node 0's head is 14 bytes after 5.
    size_t field_a = 5 + 14 + 4 + 2 + 1;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"one byte too many", [](std::vector<uint8_t>& b) { b.push_back(0); }},
        {"one byte short", [](std::vector<uint8_t>& b) { b.pop_back(); }},
        {"own byte 4", [](std::vector<uint8_t>& b) { b[0] = 4; }},
        {"no nodes", [](std::vector<uint8_t>& b) { std::memset(&b[1], 0, 4); }},
        {"more nodes than bytes allow", [](std::vector<uint8_t>& b) { std::memset(&b[1], 0xFF, 2); }},
        {"a field mode of 4", [=](std::vector<uint8_t>& b) { b[field_a] = 4; }},
        {"a field type beyond the count", [=](std::vector<uint8_t>& b) { std::memset(&b[field_a + 5], 0x7F, 4); }},
        {"a field count past the bytes", [](std::vector<uint8_t>& b) { std::memset(&b[5 + 14], 0x7F, 4); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = good;
        c.damage(b);
        EXPECT_FALSE(core::desc_parse(b).ok) << c.what;
    }
    // A pointer node whose element index lies beyond the count.
    std::vector<uint8_t> p = core::desc_build(core::type_of<Node*>(), true);
    ASSERT_TRUE(core::desc_parse(p).ok);
    std::memset(&p[5 + 14], 0x33, 4);
    EXPECT_FALSE(core::desc_parse(p).ok);
}

// ---------------------------------------------------------------------------
// Translation of older layouts: pairs of an older (file) and a newer
// (build) type, the newer one registered.

namespace v1 {
struct Renamed {
    uint32_t a;
    uint32_t b;
};
CORE_TYPE(Renamed, CORE_FIELD(a), CORE_FIELD(b))
struct Signed {
    int32_t a;
};
CORE_TYPE(Signed, CORE_FIELD(a))
struct Lengths {
    uint32_t a[4];
};
CORE_TYPE(Lengths, CORE_FIELD(a))
struct Elem {
    uint16_t x;
    uint32_t y;
};
CORE_TYPE(Elem, CORE_FIELD(x), CORE_FIELD(y))
struct Growing {
    core::Emu_Vector<Elem> list;
};
CORE_TYPE(Growing, CORE_FIELD(list))
struct Tagged {
    Node* n;
};
CORE_TYPE(Tagged, CORE_FIELD_TAG(n, "own"))
struct Shared_Pointee {
    uint32_t x;
};
CORE_TYPE(Shared_Pointee, CORE_FIELD(x))
struct Sharing {
    Shared_Pointee* p;
    Shared_Pointee* q;
};
CORE_TYPE(Sharing, CORE_FIELD_TAG(p, "own"), CORE_FIELD_TAG(q, "own"))
}  // namespace v1

namespace v2 {
struct Renamed {
    uint32_t a;
    uint32_t c;
};
CORE_TYPE(Renamed, CORE_FIELD(a), CORE_FIELD(c))
struct Signed {
    uint32_t a;
};
CORE_TYPE(Signed, CORE_FIELD(a))
struct Lengths {
    uint32_t a[5];
};
CORE_TYPE(Lengths, CORE_FIELD(a))
struct Elem {
    uint32_t y;
    uint16_t x;
    uint16_t z;
};
CORE_TYPE(Elem, CORE_FIELD(y), CORE_FIELD(x), CORE_FIELD(z))
struct Growing {
    core::Emu_Vector<Elem> list;
};
CORE_TYPE(Growing, CORE_FIELD(list))
struct Tagged {
    Node* n;
};
CORE_TYPE(Tagged, CORE_FIELD_TAG(n, "keep"))
struct Shared_Pointee {
    uint64_t pad;
    uint32_t x;
};
CORE_TYPE(Shared_Pointee, CORE_FIELD(pad), CORE_FIELD(x))
struct Sharing {
    Shared_Pointee* p;
    Shared_Pointee* q;
};
CORE_TYPE(Sharing, CORE_FIELD_TAG(p, "own"), CORE_FIELD_TAG(q, "own"))
// A register file saved in another order, bridged by a converter.
struct Mips_Order {
    uint32_t r[4];
};
CORE_TYPE(Mips_Order, CORE_FIELD(r))
struct Slot_Order {
    uint32_t slot[4];
};
CORE_TYPE(Slot_Order, CORE_FIELD(slot))
void slot_from_mips(Slot_Order* dst, const Mips_Order* src) {
    for (int i = 0; i < 4; i++) dst->slot[i] = src->r[3 - i];
}
}  // namespace v2

// The registered values of the build side, and the index of each entry.
struct Xlate_Values {
    v2::Renamed renamed;
    v2::Signed signed_;
    v2::Lengths lengths;
    v2::Growing growing;
    v2::Tagged tagged;
    v2::Sharing sharing;
    v2::Slot_Order slots;
};
Xlate_Values xv;
size_t entry_of(const void* p) {
    for (size_t i = 0; i < core::snap_values.size(); i++)
        if (core::snap_values[i].start == p) return i;
    return SIZE_MAX;
}
void xlate_machine() {
    machine();
    static bool done = false;
    if (done) return;
    done = true;
    // Registered after the toy's values; files of the other tests carry
    // them too, so nothing else depends on their contents.
    CORE_SNAP_ADD(&xv.renamed);
    CORE_SNAP_ADD(&xv.signed_);
    CORE_SNAP_ADD(&xv.lengths);
    CORE_SNAP_ADD(&xv.growing);
    CORE_SNAP_ADD(&xv.tagged);
    CORE_SNAP_ADD(&xv.sharing);
    CORE_SNAP_ADD(&xv.slots);
    core::state_convert(v2::slot_from_mips);
}

// A "types" section holding one record: the older type's descriptor under
// the entry's name.
template <class Old>
core::State_Sections sections_with(size_t entry) {
    static std::vector<uint8_t> types;
    types.clear();
    std::vector<uint8_t> d = core::desc_build(core::type_of<Old>(), false);
    const std::string& name = core::snap_entries[entry].name;
    uint16_t n = uint16_t(name.size());
    uint64_t h = core::layout_hash(core::type_of<Old>()), len = d.size();
    types.insert(types.end(), reinterpret_cast<uint8_t*>(&n), reinterpret_cast<uint8_t*>(&n) + 2);
    types.insert(types.end(), name.begin(), name.end());
    types.insert(types.end(), reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + 8);
    types.insert(types.end(), reinterpret_cast<uint8_t*>(&len), reinterpret_cast<uint8_t*>(&len) + 8);
    types.insert(types.end(), d.begin(), d.end());
    core::State_Sections s;
    s.sec[core::Sec_Types] = types;
    return s;
}

template <class Old>
std::string xlate_plain(const Old& old, void* dst, std::vector<std::string>* notes = nullptr) {
    size_t e = entry_of(dst);
    core::State_Sections s = sections_with<Old>(e);
    core::State_Record rec{core::snap_entries[e].name, core::layout_hash(core::type_of<Old>()),
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&old), sizeof old)};
    std::string err = core::xlate_plain_record(s, rec, e, nullptr);
    if (notes) *notes = s.notes;
    if (!err.empty()) return err;
    return core::xlate_plain_record(s, rec, e, dst);
}

template <class Old>
std::string xlate_encoded(const Old& old, void* dst, std::vector<std::string>* notes = nullptr) {
    size_t e = entry_of(dst);
    core::State_Sections s = sections_with<Old>(e);
    std::vector<uint8_t> bytes = encode(old, Codec_Mode::None);
    core::State_Record rec{core::snap_entries[e].name, core::layout_hash(core::type_of<Old>()), bytes};
    Codec_Reader check;
    check.check = true;
    std::string err = core::xlate_encoded_record(s, rec, e, check, nullptr);
    if (notes) *notes = s.notes;
    if (!err.empty()) return err;
    core::Run_Context ctx{core::emu_allocator()};
    core::Run_Context* prev = core::context_set(&ctx);
    Codec_Reader r;
    err = core::xlate_encoded_record(s, rec, e, r, dst);
    core::context_set(prev);
    return err;
}

TEST(StateXlate, FieldsMatchByNameAndChangesThatCannotBridgeAreNamed) {
    xlate_machine();
    std::vector<std::string> notes;
    xv.renamed = {9, 9};
    EXPECT_EQ(xlate_plain(v1::Renamed{1, 2}, &xv.renamed, &notes), "");
    EXPECT_EQ(xv.renamed.a, 1u);
    EXPECT_EQ(xv.renamed.c, 0u) << "the field under its new name reads zero";
    const std::string& n = core::snap_entries[entry_of(&xv.renamed)].name;
    EXPECT_EQ(notes, (std::vector<std::string>{n + ".b: dropped", n + ".c: added"}));

    EXPECT_EQ(xlate_plain(v1::Signed{-1}, &xv.signed_), core::snap_entries[entry_of(&xv.signed_)].name +
                                                            ".a: its type changed");
    EXPECT_EQ(xlate_plain(v1::Lengths{{1, 2, 3, 4}}, &xv.lengths),
              core::snap_entries[entry_of(&xv.lengths)].name + ".a: its length changed");

    v2::Mips_Order mips{{10, 11, 12, 13}};
    ASSERT_EQ(xlate_plain(mips, &xv.slots), "");
    EXPECT_EQ(xv.slots.slot[0], 13u) << "the converter ran";
    EXPECT_EQ(xv.slots.slot[3], 10u);
}

TEST(StateXlate, EncodedRecordsTranslateElementByElementAndKeepSharing) {
    xlate_machine();
    v1::Growing g;
    g.list = {v1::Elem{1, 100}, v1::Elem{2, 200}, v1::Elem{3, 300}};
    ASSERT_EQ(xlate_encoded(g, &xv.growing), "");
    ASSERT_EQ(xv.growing.list.size(), 3u);
    EXPECT_EQ(xv.growing.list[2].x, 3);
    EXPECT_EQ(xv.growing.list[2].y, 300u);
    EXPECT_EQ(xv.growing.list[2].z, 0);

    v1::Shared_Pointee shared{42};
    v1::Sharing s{&shared, &shared};
    std::vector<std::string> notes;
    ASSERT_EQ(xlate_encoded(s, &xv.sharing, &notes), "");
    ASSERT_NE(xv.sharing.p, nullptr);
    EXPECT_EQ(xv.sharing.p, xv.sharing.q) << "translated once, shared again";
    EXPECT_EQ(xv.sharing.p->x, 42u);
    EXPECT_EQ(xv.sharing.p->pad, 0u);
    const std::string& name = core::snap_entries[entry_of(&xv.sharing)].name;
    EXPECT_EQ(notes, (std::vector<std::string>{name + ".p.pad: added"}));

    fill(2);
    v1::Tagged t{graph.a};
    EXPECT_EQ(xlate_encoded(t, &xv.tagged), core::snap_entries[entry_of(&xv.tagged)].name + ".n: its snap tag changed");
}

// ---------------------------------------------------------------------------
// The file.

// A file's sections as the format lays them out.
struct Section_View {
    std::string name;
    size_t head;
    size_t payload;
    uint64_t length;
};
std::vector<Section_View> sections_of(const std::vector<uint8_t>& f) {
    std::vector<Section_View> out;
    size_t pos = 60;
    while (pos + 32 <= f.size()) {
        Section_View s;
        s.name = std::string(reinterpret_cast<const char*>(&f[pos]), strnlen(reinterpret_cast<const char*>(&f[pos]), 16));
        s.head = pos;
        s.payload = pos + 32;
        std::memcpy(&s.length, &f[pos + 24], 8);
        out.push_back(s);
        pos = s.payload + size_t(s.length);
    }
    return out;
}

struct Rec {
    std::string name;
    uint64_t hash;
    std::vector<uint8_t> payload;
};
// An editable file: header, the record lists of the record sections and the
// other payloads as bytes.
struct Ed {
    std::vector<uint8_t> header;
    std::vector<Rec> recs[6];
    std::vector<uint8_t> raw[6];
    static Ed of(const std::vector<uint8_t>& f) {
        Ed e;
        e.header.assign(f.begin(), f.begin() + 60);
        std::vector<Section_View> s = sections_of(f);
        for (int k = 0; k < 6; k++) {
            std::span<const uint8_t> p(f.data() + s[size_t(k)].payload, size_t(s[size_t(k)].length));
            e.raw[k].assign(p.begin(), p.end());
            if (k == core::Sec_Local || k == core::Sec_Hooks) continue;
            size_t pos = 0;
            core::State_Record r;
            while (core::record_read(p, pos, r))
                e.recs[k].push_back(Rec{std::string(r.name), r.hash, {r.payload.begin(), r.payload.end()}});
        }
        return e;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> f = header;
        for (int k = 0; k < 6; k++) {
            std::vector<uint8_t> p;
            if (k == core::Sec_Local || k == core::Sec_Hooks) {
                p = raw[k];
            } else {
                for (const Rec& r : recs[k]) {
                    uint16_t n = uint16_t(r.name.size());
                    uint64_t len = r.payload.size();
                    p.insert(p.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 2);
                    p.insert(p.end(), r.name.begin(), r.name.end());
                    p.insert(p.end(), reinterpret_cast<const uint8_t*>(&r.hash),
                             reinterpret_cast<const uint8_t*>(&r.hash) + 8);
                    p.insert(p.end(), reinterpret_cast<const uint8_t*>(&len), reinterpret_cast<const uint8_t*>(&len) + 8);
                    p.insert(p.end(), r.payload.begin(), r.payload.end());
                }
            }
            uint8_t head[32] = {};
            std::memcpy(head, core::STATE_SECTION_NAMES[k], std::strlen(core::STATE_SECTION_NAMES[k]));
            head[16] = 1;
            uint64_t len = p.size();
            std::memcpy(head + 24, &len, 8);
            f.insert(f.end(), head, head + 32);
            f.insert(f.end(), p.begin(), p.end());
        }
        return f;
    }
    Rec* find(int k, std::string_view name) {
        for (Rec& r : recs[k])
            if (r.name == name) return &r;
        return nullptr;
    }
};

// Where the named record of "local" starts, and where its heap image does.
size_t local_record(const std::vector<uint8_t>& l, std::string_view name) {
    uint32_t n;
    std::memcpy(&n, l.data(), 4);
    size_t pos = 4;
    for (uint32_t i = 0; i < n; i++) {
        size_t at = pos;
        core::State_Record r;
        if (!core::record_read(l, pos, r)) break;
        if (r.name == name) return at;
    }
    return SIZE_MAX;
}
size_t local_heap(const std::vector<uint8_t>& l) {
    uint32_t n;
    std::memcpy(&n, l.data(), 4);
    size_t pos = 4;
    core::State_Record r;
    for (uint32_t i = 0; i < n; i++) core::record_read(l, pos, r);
    return pos;
}

std::string name_of(const void* p) { return core::snap_entries[entry_of(p)].name; }

TEST(StateFile, LayoutHasTheHeaderSixSectionsAndRecordsInRegistrationOrder) {
    fill(4);
    std::vector<uint8_t> f = save(1234);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "LWKS");
    uint32_t format, sections;
    uint64_t frame, process;
    std::memcpy(&format, &f[4], 4);
    std::memcpy(&frame, &f[12], 8);
    std::memcpy(&process, &f[48], 8);
    std::memcpy(&sections, &f[56], 4);
    EXPECT_EQ(format, 4u);
    EXPECT_EQ(f[8], 0) << "the native model";
    EXPECT_EQ(frame, 1234u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[20]), 16), "TOY_123.45.01234");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[36]), 12), "0123456789ab");
    EXPECT_EQ(process & 1, 1u);
    EXPECT_EQ(sections, 6u);
    std::vector<Section_View> s = sections_of(f);
    ASSERT_EQ(s.size(), 6u);
    for (int k = 0; k < 6; k++) EXPECT_EQ(s[size_t(k)].name, core::STATE_SECTION_NAMES[k]);
    EXPECT_EQ(s[5].payload + s[5].length, f.size());

    Ed e = Ed::of(f);
    ASSERT_EQ(e.recs[core::Sec_Areas].size(), 1u);
    EXPECT_EQ(e.recs[core::Sec_Areas][0].name, "toy.ram");
    Rec* g = e.find(core::Sec_Codec, name_of(&graph));
    ASSERT_NE(g, nullptr) << "the graph encodes";
    EXPECT_EQ(g->hash, core::layout_hash(core::type_of<Graph>()));
    EXPECT_EQ(e.find(core::Sec_Codec, name_of(&hosty)), nullptr) << "a raw pointer goes to local";
    EXPECT_EQ(e.find(core::Sec_Plain, name_of(&flat_thread)), nullptr);
    EXPECT_EQ(e.find(core::Sec_Codec, name_of(&flat_thread)), nullptr) << "FLAT values stay out";
    EXPECT_NE(e.find(core::Sec_Plain, name_of(&native_count)), nullptr);
    uint32_t local_count;
    std::memcpy(&local_count, e.raw[core::Sec_Local].data(), 4);
    EXPECT_EQ(local_count, 2u) << "the stack owner table and hosty";
    EXPECT_NE(local_record(e.raw[core::Sec_Local], name_of(&hosty)), SIZE_MAX);
    EXPECT_NE(local_record(e.raw[core::Sec_Local], name_of(core::co_stack_owner)), SIZE_MAX);
    // Types: one descriptor per typed entry, in registration order.
    size_t typed = 0;
    for (const core::Snap_Entry& x : core::snap_entries)
        if (x.type && core::state_takes_part(x)) typed++;
    EXPECT_EQ(e.recs[core::Sec_Types].size(), typed);
    EXPECT_EQ(save(1234).size(), f.size());
    uint64_t again;
    std::vector<uint8_t> f2 = save(1);
    std::memcpy(&again, &f2[48], 8);
    EXPECT_EQ(again, process) << "one identity per process";
}

TEST(StateFile, OwningEntriesCarryTheXoredHash) {
    machine();
    static Node* owned_root = nullptr;
    static bool added = false;
    if (!added) {
        added = true;
        CORE_SNAP_ADD_OWN(&owned_root);
    }
    Ed e = Ed::of(save());
    uint64_t want = core::layout_hash(core::type_of<Node*>()) ^ 0x6F776E;
    ASSERT_NE(e.find(core::Sec_Codec, name_of(&owned_root)), nullptr);
    EXPECT_EQ(e.find(core::Sec_Codec, name_of(&owned_root))->hash, want);
    EXPECT_EQ(e.find(core::Sec_Types, name_of(&owned_root))->hash, want);
    EXPECT_EQ(e.find(core::Sec_Types, name_of(&owned_root))->payload[0], 1);
}

TEST(StateLoad, ASavedFileLoadsBackEveryPart) {
    fill(6);
    std::vector<uint8_t> f = save();
    int64_t steps = guest_steps;
    uint64_t ram_hash = XXH3_64bits(ram.data(), ram.size());
    Node* old_a = graph.a;
    // Change everything the file holds.
    fill(9);
    graph.hold = &regs;
    core::co_switch(guest);
    ASSERT_NE(guest_steps, steps + 0);
    ASSERT_EQ(load(f), "");
    EXPECT_EQ(regs.mode, 6);
    EXPECT_EQ(native_count, 66);
    EXPECT_EQ(hosty.n, 6);
    EXPECT_EQ(hosty.raw, &regs);
    EXPECT_EQ(XXH3_64bits(ram.data(), ram.size()), ram_hash);
    ASSERT_NE(graph.a, nullptr);
    EXPECT_EQ(graph.a->value, 6);
    EXPECT_EQ(graph.a, graph.b);
    EXPECT_EQ(graph.a->next->next, graph.a);
    EXPECT_EQ(graph.names.at(6), "seed");
    EXPECT_EQ(graph.hold, &regs) << "the running machine's Keep value";
    (void)old_a;
    // The guest resumes where it was at the save.
    guest_steps = 0;
    core::co_switch(guest);
    EXPECT_EQ(guest_steps, 1);
}

TEST(StateLoad, RepeatedLoadsKeepHeapUseConstant) {
    fill(7);
    std::vector<uint8_t> f = save();
    ASSERT_EQ(load(f), "");
    uint64_t used = core::heap_used(core::snap_heap);
    for (int i = 0; i < 200; i++) ASSERT_EQ(load(f), "") << i;
    EXPECT_EQ(core::heap_used(core::snap_heap), used);
    // Each load's heap is the one saved: what a load fails to free would
    // be saved with the next file and pile up from save to save.
    for (int i = 0; i < 200; i++) {
        f = save();
        ASSERT_EQ(load(f), "") << i;
        ASSERT_EQ(core::heap_used(core::snap_heap), used) << i;
    }
}

struct Refusal {
    const char* message;
    std::function<void(std::vector<uint8_t>&)> damage;
};

// The machine before and after each refused load: equal.
void expect_refused(const std::vector<uint8_t>& good, const Refusal& c) {
    std::vector<uint8_t> f = good;
    c.damage(f);
    uint64_t before = machine_hash();
    EXPECT_EQ(load(f), c.message);
    EXPECT_EQ(machine_hash(), before) << c.message;
}

void put_u32(std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); }
void put_u64(std::vector<uint8_t>& f, size_t at, uint64_t v) { std::memcpy(&f[at], &v, 8); }

TEST(StateLoad, EveryCheckMessageRefusesWithTheMachineUntouched) {
    xlate_machine();
    fill(8);
    std::vector<uint8_t> good = save();
    std::vector<Section_View> s = sections_of(good);
    std::string regs_name = name_of(&regs), graph_name = name_of(&graph), hosty_name = name_of(&hosty);
    auto edit = [](std::function<void(Ed&)> fn) {
        return [fn](std::vector<uint8_t>& f) {
            Ed e = Ed::of(f);
            fn(e);
            f = e.bytes();
        };
    };
    uint64_t other_process = 0;
    std::memcpy(&other_process, &good[48], 8);
    other_process += 2;
    Refusal cases[] = {
        {"too short", [](std::vector<uint8_t>& f) { f.resize(59); }},
        {"not a state file", [](std::vector<uint8_t>& f) { f[0] = 'X'; }},
        {"format 5, this build reads 4", [](std::vector<uint8_t>& f) { put_u32(f, 4, 5); }},
        {"saved by the other CPU model (FLAT or native)", [](std::vector<uint8_t>& f) { f[8] = 2; }},
        {"saved by the other CPU model (FLAT or native)", [](std::vector<uint8_t>& f) { f[8] = 1; }},
        {"saved from disc OTHER_99.99", [](std::vector<uint8_t>& f) {
             std::memset(&f[20], 0, 16);
             std::memcpy(&f[20], "OTHER_99.99", 11);
         }},
        {"5 sections, want 6", [](std::vector<uint8_t>& f) { put_u32(f, 56, 5); }},
        {"truncated", [](std::vector<uint8_t>& f) { f.resize(60 + 31); }},
        {"section 1 is not areas", [&](std::vector<uint8_t>& f) { f[s[1].head] = 'A'; }},
        {"section plain truncated", [&](std::vector<uint8_t>& f) { put_u64(f, s[0].head + 24, f.size()); }},
        {"bytes after the last section", [](std::vector<uint8_t>& f) { f.push_back(0); }},
        {"a record runs past its section", [&](std::vector<uint8_t>& f) {
             f[s[0].payload] = 0xFF;
             f[s[0].payload + 1] = 0xFF;
         }},
        {"file has extra, this build does not",
         edit([](Ed& e) { e.recs[core::Sec_Plain].push_back(Rec{"extra", 0, {1}}); })},
        {"file lacks toy.ram", edit([](Ed& e) { e.recs[core::Sec_Areas].clear(); })},
        {"record 0: file toy.ram 3 bytes, build toy.ram 65536 bytes",
         edit([](Ed& e) { e.recs[core::Sec_Areas][0].payload.resize(3); })},
    };
    std::vector<std::pair<std::string, std::function<void(std::vector<uint8_t>&)>>> more = {
        {"file lacks " + regs_name, edit([&](Ed& e) { e.recs[core::Sec_Plain].clear(); })},
        {regs_name + ": its layout changed", edit([&](Ed& e) {
             e.find(core::Sec_Plain, regs_name)->hash ^= 1;
             auto& t = e.recs[core::Sec_Types];
             t.erase(std::remove_if(t.begin(), t.end(), [&](const Rec& r) { return r.name == regs_name; }), t.end());
         })},
        {regs_name + ": its snap tag changed", edit([&](Ed& e) {
             e.find(core::Sec_Plain, regs_name)->hash ^= 1;
             e.find(core::Sec_Types, regs_name)->payload[0] = 1;
         })},
        {regs_name + ": its length changed (2, build 1)", edit([&](Ed& e) {
             Rec* r = e.find(core::Sec_Plain, regs_name);
             r->hash ^= 1;
             std::vector<uint8_t> twice = r->payload;
             twice.insert(twice.end(), r->payload.begin(), r->payload.end());
             r->payload = twice;
         })},
        {"local section truncated", edit([](Ed& e) { e.raw[core::Sec_Local].resize(2); })},
        {graph_name + ": its record does not decode",
         edit([&](Ed& e) { e.find(core::Sec_Codec, graph_name)->payload.resize(5); })},
        {graph_name + ": its record does not decode",
         edit([&](Ed& e) { e.find(core::Sec_Codec, graph_name)->payload.push_back(0); })},
        {"file lacks " + graph_name, edit([&](Ed& e) {
             auto& c = e.recs[core::Sec_Codec];
             c.erase(std::remove_if(c.begin(), c.end(), [&](const Rec& r) { return r.name == graph_name; }), c.end());
             // Only the stack owner table, which comes before the graph, is
             // left in "local".
             e.raw[core::Sec_Local][0] = 1;
         })},
        {"file lacks " + hosty_name + ", or it changed size", edit([&](Ed& e) {
             std::vector<uint8_t>& l = e.raw[core::Sec_Local];
             size_t at = local_record(l, hosty_name);
             l[at + 2] ^= 0x20;  // another name
         })},
        {"file has a region holding pointers this build does not",
         edit([](Ed& e) { e.recs[core::Sec_Codec].push_back(Rec{"extra", 0, {}}); })},
        {"its local section (regions not encoded, heap, stacks) is from another process (LW_STATE_CENSUS=1 at save "
         "lists the regions)",
         [&](std::vector<uint8_t>& f) { put_u64(f, 48, other_process); }},
        {"state file: local section size mismatch", edit([](Ed& e) { e.raw[core::Sec_Local].pop_back(); })},
        {"state file: local section size mismatch", edit([&](Ed& e) {
             // The first heap block's size, after the three records.
             std::vector<uint8_t>& l = e.raw[core::Sec_Local];
             put_u64(l, local_heap(l), 100);
         })},
        {"state file: hooks section size mismatch", edit([](Ed& e) { e.raw[core::Sec_Hooks].push_back(1); })},
    };
    for (const Refusal& c : cases) expect_refused(good, c);
    for (auto& [m, fn] : more) expect_refused(good, Refusal{m.c_str(), fn});
}

TEST(StateLoad, ValueChecksSeeTheDecodedCopyAndRefuse) {
    fill(10);
    static bool added = false;
    if (!added) {
        added = true;
        core::state_check_add(&graph, [] { return std::string(graph.name == "refuse me" ? "the graph says no" : ""); });
    }
    graph.name = "refuse me";
    std::vector<uint8_t> f = save();
    fill(10);
    uint64_t before = machine_hash();
    EXPECT_EQ(load(f), "the graph says no");
    EXPECT_EQ(machine_hash(), before);
    EXPECT_NE(graph.name, "refuse me") << "the live value is back in place";
    graph.name = "fine";
    f = save();
    EXPECT_EQ(load(f), "");
}

TEST(StateLoad, CutAndLongerFilesAreRefusedAtEveryBoundary) {
    fill(11);
    std::vector<uint8_t> good = save();
    std::vector<size_t> cuts = {0, 59, 60};
    for (const Section_View& s : sections_of(good)) {
        cuts.push_back(s.head);
        cuts.push_back(s.payload);
        if (s.name == "local" || s.name == "hooks") continue;
        std::span<const uint8_t> p(good.data() + s.payload, size_t(s.length));
        size_t pos = 0;
        core::State_Record r;
        while (core::record_read(p, pos, r)) cuts.push_back(s.payload + pos);
    }
    std::mt19937_64 rng(50);
    for (int i = 0; i < 40; i++) cuts.push_back(size_t(rng() % good.size()));
    uint64_t before = machine_hash();
    for (size_t cut : cuts) {
        if (cut >= good.size()) continue;
        std::vector<uint8_t> f(good.begin(), good.begin() + cut);
        std::string err = load(f);
        EXPECT_FALSE(err.empty()) << cut;
        EXPECT_TRUE(err == "too short" || err == "truncated" || err.find(" truncated") != std::string::npos)
            << cut << ": " << err;
        ASSERT_EQ(machine_hash(), before) << cut;
    }
    std::vector<uint8_t> longer = good;
    longer.push_back(7);
    EXPECT_EQ(load(longer), "bytes after the last section");
    EXPECT_EQ(machine_hash(), before);
}

TEST(StateSave, UnwritablePathsKeepTheOldFile) {
    fill(12);
    std::string dir = std::string(getenv("TEST_TMPDIR") ? getenv("TEST_TMPDIR") : "/tmp") + "/state_save_test_" +
                      std::to_string(getpid());
    std::filesystem::create_directories(dir);
    std::string path = dir + "/old.state";
    std::vector<uint8_t> old = {'o', 'l', 'd'};
    ASSERT_FALSE(core::write_whole(path, old));
    testing::internal::CaptureStderr();
    core::state_save(core::State_Request{dir + "/missing/x.state", 5});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("state: cannot write " + dir + "/missing/x.state: ", 0), 0u) << err;

    // A file size limit fails the write instead of ending the process.
    rlimit was;
    getrlimit(RLIMIT_FSIZE, &was);
    rlimit small = was;
    small.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &small);
    testing::internal::CaptureStderr();
    core::state_save(core::State_Request{path, 5});
    err = testing::internal::GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &was);
    EXPECT_EQ(err.rfind("state: cannot write " + path + ": ", 0), 0u) << err;
    core::File_Bytes back = core::read_whole(path);
    EXPECT_EQ(back.bytes, "old");

    testing::internal::CaptureStderr();
    core::state_save(core::State_Request{path, 5});
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("state: saved " + path + " at frame 5, ", 0), 0u) << err;
    testing::internal::CaptureStderr();
    core::state_load(core::State_Request{path, 6});
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("state: loaded " + path + ", ", 0), 0u) << err;
    testing::internal::CaptureStderr();
    core::state_load(core::State_Request{dir + "/none.state", 6});
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("state: cannot read " + dir + "/none.state: ", 0), 0u) << err;
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Census and heap freeing.

TEST(StateCensus, LinesGroupUnreachedBlocksBySite) {
    fill(13);
    bool was = core::heap_census;
    core::heap_census = true;
    void* loose = core::mem_alloc(core::emu_allocator(), 200).memory;
    int loose_line = __LINE__ - 1;
    testing::internal::CaptureStderr();
    save();
    std::string err = testing::internal::GetCapturedStderr();
    core::mem_free(core::emu_allocator(), loose);
    core::heap_census = was;
    EXPECT_NE(err.find(core::fmt("  heap %s:%d ", __FILE__, loose_line)), std::string::npos) << err;
    EXPECT_NE(err.find(": 1 blocks, 512 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("  own " + name_of(&graph) + ": 2 objects"), std::string::npos) << err;
    EXPECT_NE(err.find("  local " + name_of(&hosty) + " 16: raw.a host value"), std::string::npos) << err;
    EXPECT_NE(err.find("state census: "), std::string::npos) << err;
    EXPECT_NE(err.find("state census heap: "), std::string::npos) << err;
    EXPECT_NE(err.find("  heap (before census): "), std::string::npos) << err;
}

// Frees every heap block that no registered value reaches and no coroutine
// is: what earlier tests left behind (blocks that a load of an older file
// brought back, nodes a Keep field spared) holds stale words, and a stale
// word into one of this test's blocks would pin it as a live one does.
void sweep() {
    std::vector<const void*> reached;
    std::vector<core::Coroutine*> coroutines;
    core::state_pointer_walk(&reached, nullptr, &coroutines, false);
    std::unordered_set<const void*> live(reached.begin(), reached.end());
    live.insert(coroutines.begin(), coroutines.end());
    for (core::Coroutine* c : core::co_stack_owner) live.insert(c);
    live.insert(core::snap_resume);
    live.insert(guest);
    for (core::Heap_Block* b : core::heap_blocks()) {
        void* data = reinterpret_cast<uint8_t*>(b) + core::snap_heap.alignment;
        if (!live.count(data)) core::mem_free(core::emu_allocator(), data);
    }
}

TEST(StateCensus, AKeepFieldIntoAReplacedBlockIsLeftUnfreed) {
    fill(14);
    sweep();
    Node* at_save = graph.a;
    std::vector<uint8_t> f = save();
    // Every load brings back the saved heap, with the saved graph's nodes,
    // and frees those nodes once their fresh copies are decoded; unless a
    // Keep field still points into one.
    graph.hold = reinterpret_cast<uint8_t*>(at_save) + 8;
    testing::internal::CaptureStderr();
    ASSERT_EQ(load(f), "");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("state load: a keep field points into a heap block the file replaces ("), std::string::npos)
        << err;
    EXPECT_NE(err.find("; left unfreed"), std::string::npos) << err;
    std::vector<core::Heap_Block*> blocks = core::heap_blocks();
    EXPECT_GE(core::heap_block_find(blocks, at_save), 0) << "the block stays allocated";
    graph.hold = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(load(f), "");
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("left unfreed"), std::string::npos);
}

// ---------------------------------------------------------------------------
// A FLAT build's file.

std::string restriction;
core::Coroutine* resumed = nullptr;
std::string restriction_check() { return restriction; }
core::Coroutine* cross_resume() {
    resumed = core::co_create(+[](void*) {
        for (;;) core::co_switch(&core::co_main);
    }, nullptr, core::emu_allocator());
    return resumed;
}

// What a FLAT build writes: model 1, the FLAT values in place of the native
// ones, "local" only its zero count.
std::vector<uint8_t> flat_file(int64_t pc) {
    core::Run_Context ctx{core::emu_allocator()};
    core::Run_Context* old = core::context_set(&ctx);
    Node* frames = node(pc * 2);
    core::context_set(old);
    Flat_Thread was = flat_thread;
    Regs* raw = hosty.raw;
    hosty.raw = nullptr;
    flat_thread = Flat_Thread{pc, frames};
    core::state_load_flat = true;
    std::vector<uint8_t> f = save();
    core::state_load_flat = false;
    flat_thread = was;
    hosty.raw = raw;
    frames->items.~vector();
    core::mem_free(core::emu_allocator(), frames);
    return flat_of(f);
}

struct Cross_Hooks {
    Cross_Hooks() {
        core::native_resume_check = restriction_check;
        core::cross_resume_cell = cross_resume;
    }
    ~Cross_Hooks() {
        core::native_resume_check = nullptr;
        core::cross_resume_cell = nullptr;
    }
};

TEST(StateFlat, AFlatFileLoadsWithTheCrossModelHooks) {
    fill(15);
    std::vector<uint8_t> f = flat_file(0x1000);
    EXPECT_EQ(load(f), "saved by the other CPU model (FLAT or native)") << "no hooks, no cross-model load";
    Cross_Hooks hooks;
    restriction.clear();
    // The graph's nodes are what the file replaces; a Keep field into one
    // spares it.
    graph.hold = graph.a;
    testing::internal::CaptureStderr();
    ASSERT_EQ(load(f), "");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("state load: a keep field points into a heap block the file replaces ("), std::string::npos)
        << err;
    EXPECT_NE(graph.hold, nullptr) << "Keep keeps";
    EXPECT_EQ(core::snap_resume, resumed) << "the resume hook's coroutine runs next";
    EXPECT_EQ(flat_thread.pc, 0) << "FLAT values are zero once resumed";
    EXPECT_EQ(flat_thread.frames, nullptr);
    EXPECT_EQ(native_count, 0) << "native values are zero";
    EXPECT_EQ(regs.mode, 15) << "values of both models come from the file";
    for (core::Coroutine* c : core::co_stack_owner) EXPECT_NE(c, guest) << "the old guest was ended";
    core::co_kill(resumed, core::emu_allocator());
    core::snap_resume = nullptr;
    guest = nullptr;
    // The spared node belongs to no value now (its items went with the
    // file's other pointees). Left allocated, its stale words would pin
    // whatever a later test allocates where its neighbour was.
    core::mem_free(core::emu_allocator(), graph.hold);
    graph.hold = nullptr;
    fill(15);
}

TEST(StateFlat, ARefusedRestrictionRestoresTheMachineByteForByte) {
    fill(16);
    std::vector<uint8_t> f = flat_file(0x2000);
    Cross_Hooks hooks;
    restriction = "taken mid-movie; load it in the FLAT build";
    fill(17);
    uint64_t before = machine_hash();
    EXPECT_EQ(load(f), "taken mid-movie; load it in the FLAT build");
    EXPECT_EQ(machine_hash(), before);
    EXPECT_EQ(regs.mode, 17);
    restriction.clear();
    // A FLAT file with values in "local" is refused before anything.
    for (std::vector<uint8_t> local : {std::vector<uint8_t>{1, 0, 0, 0}, std::vector<uint8_t>{0, 0, 0, 0, 9}}) {
        Ed e = Ed::of(f);
        e.raw[core::Sec_Local] = local;
        EXPECT_EQ(load(e.bytes()), "a FLAT build's file with regions not encoded (local)");
        EXPECT_EQ(machine_hash(), before);
    }
}

}  // namespace
