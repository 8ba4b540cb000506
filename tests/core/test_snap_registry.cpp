/*
 * Checks the type descriptors and the registry that snapshots rely on. CORE_TYPE describes the
 * records in regtest, and the Types tests compare those descriptors with the real layout and with
 * deliberately broken copies. The Registry tests then register globals and inspect the entries
 * added, or expect registration to stop the program. Entries stay in a process-wide list, so each
 * test that counts them works from the list's size when it begins.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "core/core_snap.h"

namespace regtest {

// On the usual ABI a is at 0, b at 4, c at 8 and d at 16, for a size of 24. The single padding
// byte at 7 and the nested array make it a useful subject for the layout checks.
struct Plain {
    uint32_t a;
    uint8_t b[3];
    uint16_t c[2][2];
    int64_t d;
};
CORE_TYPE(Plain, CORE_FIELD(a), CORE_FIELD(b), CORE_FIELD(c), CORE_FIELD(d))

struct With_Text {
    uint32_t a;
    std::string s;
};
CORE_TYPE(With_Text, CORE_FIELD(a), CORE_FIELD(s))

struct With_Pointer {
    uint32_t a;
    // Points to its own type, so the descriptor has to be able to refer to itself.
    With_Pointer* next;
};
CORE_TYPE(With_Pointer, CORE_FIELD(a), CORE_FIELD_TAG(next, "keep"))

struct With_Vector {
    uint32_t a;
    core::Emu_Vector<uint32_t> v;
};
CORE_TYPE(With_Vector, CORE_FIELD(a), CORE_FIELD(v))

struct With_Proc {
    void (*fn)();
};
CORE_TYPE(With_Proc, CORE_FIELD(fn))

struct Nest {
    // Nesting shows that flatness is decided through arrays and inner records; Nest_Ptr below is
    // the counterpart that contains pointers.
    Plain p[4];
    bool on;
};
CORE_TYPE(Nest, CORE_FIELD(p), CORE_FIELD(on))

struct Nest_Ptr {
    With_Pointer w[2];
};
CORE_TYPE(Nest_Ptr, CORE_FIELD(w))

enum class Mode : uint8_t { Off, On };
struct With_Enum {
    Mode m;
    float f;
    double g;
};
CORE_TYPE(With_Enum, CORE_FIELD(m), CORE_FIELD(f), CORE_FIELD(g))

}  // namespace regtest

namespace {

using core::Type_Desc;
using core::Type_Field;
using core::Type_Kind;

TEST(Types, DescriptorsMatchTheLayout) {
    const Type_Desc* t = core::type_of<regtest::Plain>();
    ASSERT_EQ(t->kind, Type_Kind::Struct);
    EXPECT_STREQ(t->name, "Plain");
    EXPECT_EQ(t->size, sizeof(regtest::Plain));
    ASSERT_EQ(t->field_count, 4u);
    EXPECT_STREQ(t->fields[1].name, "b");
    EXPECT_EQ(t->fields[1].offset, offsetof(regtest::Plain, b));
    EXPECT_EQ(t->fields[1].type->kind, Type_Kind::Array);
    EXPECT_EQ(t->fields[1].type->count, 3u);
    EXPECT_EQ(t->fields[1].type->elem->kind, Type_Kind::Uint);
    // A two-dimensional array is described as an array whose elements are arrays.
    EXPECT_EQ(t->fields[2].type->elem->kind, Type_Kind::Array);
    EXPECT_EQ(t->fields[3].offset, offsetof(regtest::Plain, d));
    EXPECT_EQ(t->fields[3].type->kind, Type_Kind::Int);
    const Type_Desc* p = core::type_of<regtest::With_Pointer>();
    EXPECT_STREQ(p->fields[1].tag, "keep");
    EXPECT_EQ(p->fields[1].type->target(), p) << "a pointer reaches its own record";
    EXPECT_EQ(core::type_of<regtest::With_Enum>()->fields[0].type->kind, Type_Kind::Enum);
    // Descriptors made by the macro must pass the same check that rejects the altered ones below,
    // including the one for the real Coroutine record.
    for (const Type_Desc* d : {t, p, core::type_of<regtest::Nest>(), core::type_of<regtest::With_Vector>(),
                               core::type_of<regtest::With_Enum>(), core::type_of<core::Coroutine>()})
        EXPECT_FALSE(core::type_check(d).failed()) << d->name << ": " << core::type_check(d).text;
}

// A type is flat when its bytes hold no address. One pointer, function pointer, container or span
// anywhere inside makes the whole type not flat, as Nest_Ptr shows.
TEST(Types, FlatFollowsThePointerRule) {
    EXPECT_TRUE(core::type_flat<regtest::Plain>());
    EXPECT_TRUE(core::type_flat<regtest::Nest>());
    EXPECT_TRUE(core::type_flat<regtest::With_Enum>());
    EXPECT_TRUE(core::type_flat<uint32_t[16]>());
    EXPECT_FALSE(core::type_flat<regtest::With_Text>());
    EXPECT_FALSE(core::type_flat<regtest::With_Pointer>());
    EXPECT_FALSE(core::type_flat<regtest::With_Vector>());
    EXPECT_FALSE(core::type_flat<regtest::With_Proc>());
    EXPECT_FALSE(core::type_flat<regtest::Nest_Ptr>());
    EXPECT_FALSE(core::type_flat<core::Coroutine*[4]>());
    EXPECT_FALSE((core::type_flat<core::Emu_Map<uint32_t, uint32_t>>()));
    EXPECT_FALSE(core::type_flat<std::span<uint8_t>>());
}

// Hand-written descriptors of Plain that disagree with it.
TEST(Types, CheckCatchesADescriptorThatDisagrees) {
    const Type_Desc* good = core::type_of<regtest::Plain>();
    // Copies the good descriptor and swaps in another field list. The list is kept in a static
    // vector because the descriptor holds just a pointer to it; each call replaces the previous
    // list.
    auto with_fields = [&](std::vector<Type_Field> f) {
        static std::vector<Type_Field> keep;
        keep = std::move(f);
        Type_Desc d = *good;
        d.fields = keep.data();
        d.field_count = keep.size();
        return core::type_check(&d);
    };
    const Type_Field* f = good->fields;
    // The unchanged list must pass, so the failures below come from the alterations and not from
    // the copying.
    EXPECT_FALSE(with_fields({f[0], f[1], f[2], f[3]}).failed());
    // Without b, the space from 4 to 8 is more than c's two-byte alignment can explain.
    EXPECT_TRUE(with_fields({f[0], f[2], f[3]}).failed()) << "a field in the middle left out";
    // Without d, the fields end at 16 while the record is 24 bytes long.
    EXPECT_TRUE(with_fields({f[0], f[1], f[2]}).failed()) << "the last field left out";
    EXPECT_TRUE(with_fields({f[1], f[2], f[3]}).failed()) << "the first field left out";
    EXPECT_TRUE(with_fields({f[0], f[0], f[1], f[2], f[3]}).failed()) << "a field twice";
    EXPECT_TRUE(with_fields({f[0], f[2], f[1], f[3]}).failed()) << "fields out of order";
    Type_Field wrong = f[1];
    // Eight bytes at b's offset of 4 would reach into c, which starts at 8.
    wrong.type = core::type_of<uint64_t>();
    EXPECT_TRUE(with_fields({f[0], wrong, f[2], f[3]}).failed()) << "a field of the wrong type";
}

// A field hidden in alignment padding escapes the gap rule; the descriptor
// macro refuses such a record at compile time by counting initializers.
struct Hidden {
    // With hidden left out, the gap between a and b looks just like the padding b's alignment
    // calls for, so offsets alone cannot reveal it.
    uint8_t a;
    uint8_t hidden;
    uint64_t b;
};
static_assert(core::type_detail::takes_initializers<Hidden>(std::make_index_sequence<3>{}));
static_assert(!core::type_detail::takes_initializers<Hidden>(std::make_index_sequence<4>{}));
// Brace elision lets each array element take its own initializer: one for a, three for b, four for
// c and one for d make nine, and a tenth must be rejected.
static_assert(core::type_detail::takes_initializers<regtest::Plain>(std::make_index_sequence<1 + 3 + 4 + 1>{}));
static_assert(!core::type_detail::takes_initializers<regtest::Plain>(std::make_index_sequence<1 + 3 + 4 + 2>{}));

TEST(Registry, NamesTakeTheLastTwoPathComponents) {
    struct Case {
        const char* file;
        const char* want;
    };
    // Both separators count, even mixed in one path, so a name does not depend on where the
    // sources lie or how the compiler was given the path. A bare file name is used as it is.
    for (Case c : {Case{"/work/main/ps2/vu/vu.cpp", "vu/vu.cpp:&vu0"},
                   {"C:\\src\\ps2\\vu\\vu.cpp", "vu/vu.cpp:&vu0"},
                   {"ps2\\vu/vu.cpp", "vu/vu.cpp:&vu0"},
                   {"vu/vu.cpp", "vu/vu.cpp:&vu0"},
                   {"vu.cpp", "vu.cpp:&vu0"}}) {
        std::string got = core::snap_name(c.file, "&vu0");
        EXPECT_EQ(got, c.want) << c.file;
    }
}

regtest::Plain reg_plain;
regtest::With_Pointer reg_ptr;
uint64_t reg_words[3];
void* reg_one_ptr;

TEST(Registry, EntriesRecordNameTypeFlatAndModel) {
    // Other tests in this process may have registered entries already, so positions are taken
    // relative to this size.
    size_t base = core::snap_entries.size();
    CORE_SNAP_ADD(&reg_plain);
    CORE_SNAP_ADD_OWN(&reg_ptr);
    // A member can be registered by itself; its name is the expression as written, and its model
    // can differ from the default, Both.
    CORE_SNAP_ADD_MODEL(&reg_ptr.a, core::Snap_Model::Flat);
    ASSERT_EQ(core::snap_entries.size(), base + 3);
    const core::Snap_Entry& e = core::snap_entries[base];
    EXPECT_EQ(e.name, "core/test_snap_registry.cpp:&reg_plain");
    EXPECT_EQ(e.type, core::type_of<regtest::Plain>());
    EXPECT_TRUE(e.flat);
    EXPECT_FALSE(e.own);
    EXPECT_EQ(e.model, core::Snap_Model::Both);
    EXPECT_EQ(core::snap_values[base].start, reinterpret_cast<uint8_t*>(&reg_plain));
    EXPECT_EQ(core::snap_values[base].len, sizeof reg_plain);
    EXPECT_TRUE(core::snap_entries[base + 1].own);
    EXPECT_FALSE(core::snap_entries[base + 1].flat);
    EXPECT_EQ(core::snap_entries[base + 2].name, "core/test_snap_registry.cpp:&reg_ptr.a");
    EXPECT_EQ(core::snap_entries[base + 2].model, core::Snap_Model::Flat);
}

TEST(Registry, BytesMustFitTheirElementType) {
    size_t base = core::snap_entries.size();
    // Three 8-byte words fit the 24 bytes exactly. Bytes given without a type count as flat and
    // keep a null type.
    core::snap_add_bytes(reg_words, 24, "words", core::type_of<uint64_t>());
    core::snap_add_bytes(reg_words, 7, "raw");
    // A single pointer is accepted and recorded as not flat, but the 24 bytes of pointers below
    // are refused.
    core::snap_add_bytes(&reg_one_ptr, 8, "one pointer", core::type_of<void*>());
    ASSERT_EQ(core::snap_entries.size(), base + 3);
    EXPECT_TRUE(core::snap_entries[base].flat);
    EXPECT_EQ(core::snap_entries[base].name, "words");
    EXPECT_TRUE(core::snap_entries[base + 1].flat);
    EXPECT_EQ(core::snap_entries[base + 1].type, nullptr);
    EXPECT_FALSE(core::snap_entries[base + 2].flat);
    EXPECT_DEATH(core::snap_add_bytes(reg_words, 24, "pointers", core::type_of<void*>()),
                 "snap_add_bytes: bytes are not of type elem");
    // 20 bytes is not a whole number of 8-byte elements.
    EXPECT_DEATH(core::snap_add_bytes(reg_words, 20, "words", core::type_of<uint64_t>()),
                 "snap_add_bytes: bytes are not of type elem");
}

// A snapshot copies a container's own bytes; storage on the process's heap
// would be left behind (and freed under it by a restore), so registration
// refuses it wherever it sits.
std::vector<uint32_t> host_vector;
std::string host_text;
std::unordered_map<uint32_t, bool> host_map;
regtest::With_Text host_field[2];
// The vector's own storage is in the emulated heap, but its strings may keep theirs outside it, so
// element types have to be examined as well.
core::Emu_Vector<std::string> host_elements;
core::Emu_Map<uint32_t, std::string> host_values;
core::Emu_Vector<uint32_t> emu_vector;
core::Emu_String emu_text;
core::Emu_Map<uint32_t, bool> emu_map;
regtest::With_Vector emu_field;

TEST(Registry, RefusesContainersOnTheProcessHeap) {
    const std::string stop = "keeps storage on the process's heap";
    // The patterns are regular expressions: a bare dot matches any one character, such as the
    // punctuation around the path, and an escaped one a literal dot.
    EXPECT_DEATH(CORE_SNAP_ADD(&host_vector), stop + " .dynamic array.");
    EXPECT_DEATH(CORE_SNAP_ADD(&host_text), stop + " .string.");
    EXPECT_DEATH(CORE_SNAP_ADD(&host_map), stop + " .map.");
    // The path in the message leads through the array element and its field s down to the string,
    // so the offending member can be found.
    EXPECT_DEATH(CORE_SNAP_ADD(&host_field), stop + " ...\\.s\\.string.");
    EXPECT_DEATH(CORE_SNAP_ADD(&host_elements), stop + " ...\\.string.");
    EXPECT_DEATH(CORE_SNAP_ADD(&host_values), stop + " ...\\.string.");
    // Registering raw bytes with an element type goes through the same refusal and is no way
    // around it.
    EXPECT_DEATH(core::snap_add_bytes(&host_map, sizeof host_map, "map", core::type_of<decltype(host_map)>()), stop);
    // The refused registrations ran in child processes, so the list here grows by just the four
    // containers that use the emulated heap.
    size_t base = core::snap_entries.size();
    CORE_SNAP_ADD(&emu_vector);
    CORE_SNAP_ADD(&emu_text);
    CORE_SNAP_ADD(&emu_map);
    CORE_SNAP_ADD(&emu_field);
    EXPECT_EQ(core::snap_entries.size(), base + 4);
}

}  // namespace
