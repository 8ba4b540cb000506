// The save-state code's own pieces: the value codec that turns registered
// values holding pointers into self-contained streams and back, the layout
// descriptors that let a later build read a record whose layout changed, and
// the checked view of a file that loading works from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/core_snap.h"
#include "core/core_state.h"

namespace core {

// ---------------------------------------------------------------------------
// The value codec.
enum class Codec_Mode : uint8_t { None = 0, Own = 1, Keep = 2, Drop = 3 };
constexpr uint64_t CODEC_LEN_MAX = 0x4000000;

Codec_Mode codec_tag_mode(const char* tag);

struct Codec {
    std::vector<uint8_t>* out = nullptr;
    std::unordered_map<const void*, int32_t> owned;
    std::vector<const void*> owned_list;
    std::vector<const Type_Desc*> owned_types;  // each pointee's type, by index
    std::string message;
    std::vector<const void*>* reached = nullptr;
    std::vector<const void*>* kept = nullptr;
    // When set, values the codec cannot encode pass, and every non-nil
    // coroutine pointer met lands here (heap freeing only).
    std::vector<Coroutine*>* coroutines = nullptr;
    int depth = 0;
};

bool codec_put(Codec& c, const void* v, const Type_Desc* t, Codec_Mode m);
bool codec_put_own(Codec& c, const void* v, const Type_Desc* t);
void codec_put_undo(Codec& c, size_t start);
void codec_reach(Codec& c, const void* p);
void put_raw(Codec& c, const void* p, size_t n);
void put_raw(Codec& c, uint64_t v);

struct Codec_Reader {
    std::span<const uint8_t> data;
    size_t pos = 0;
    bool check = false;
    std::vector<void*> owned_list;
    std::vector<const Type_Desc*> owned_types;
    // Bytes that decoding may still allocate: a stream of empty elements
    // costs nothing to read but its count in memory, so the count alone
    // must not be able to fill the snapshot heap.
    uint64_t alloc_left = SNAP_HEAP_SIZE;
    int depth = 0;
};

// Destination may be none in check mode.
bool codec_get(Codec_Reader& r, void* dst, const Type_Desc* t, Codec_Mode m);
bool codec_get_own(Codec_Reader& r, void* dst, const Type_Desc* t);
bool reader_take(Codec_Reader& r, void* out, size_t n);
bool reader_u64(Codec_Reader& r, uint64_t& v);
// Charges count allocations of each bytes against the reader's budget.
bool reader_charge(Codec_Reader& r, uint64_t count, uint64_t each);

// A value set to its empty state: zero bytes, containers built empty.
void value_clear(void* dst, const Type_Desc* t);
// One key and one value of a map being decoded, in memory of their own
// alignment, before they move into the map.
struct Map_Cells {
    std::vector<uint8_t> key_bytes, value_bytes;
    void* key;
    void* value;
    Map_Cells(const Type_Desc* kt, const Type_Desc* vt);
};
// Memory for one decoded element from the current allocator, cleared.
void* value_alloc(const Type_Desc* t, size_t count);

// ---------------------------------------------------------------------------
// Layout descriptors and translation.
uint8_t kind_code(const Type_Desc* t);
// 64-bit FNV-1a, the hash that layout hashes are made with.
uint64_t fnv1a(std::span<const uint8_t> bytes);
uint64_t layout_hash(const Type_Desc* t);
constexpr uint64_t OWN_HASH_XOR = 0x6F776E;

struct Desc_Field {
    std::string name;
    uint8_t mode;
    uint32_t offset;
    int32_t type;
};
struct Desc_Node {
    uint8_t code = 0;
    uint8_t flags = 0;  // bit 0 plain, bit 1 raw union
    uint32_t size = 0;
    uint64_t hash = 0;
    uint32_t count = 0;
    int32_t elem = -1;
    int32_t value = -1;
    std::vector<Desc_Field> fields;
    std::vector<int32_t> variants;
};
struct Desc {
    bool ok = false;
    uint8_t own = 0;
    std::vector<Desc_Node> nodes;
};

std::vector<uint8_t> desc_build(const Type_Desc* t, bool own);
Desc desc_parse(std::span<const uint8_t> bytes);

// One record of a section: its name, hash and payload.
struct State_Record {
    std::string_view name;
    uint64_t hash = 0;
    std::span<const uint8_t> payload;
};
// Reads the record at pos, advancing it; false when it runs past the bytes.
bool record_read(std::span<const uint8_t> bytes, size_t& pos, State_Record& out);
// The snapshot's copy: large pieces with streaming stores (machine memory is
// far larger than the caches).
void snap_copy(uint8_t* dst, const uint8_t* src, size_t n);

Desc desc_find(std::span<const uint8_t> types, std::string_view name);

struct State_Sections;
// Checks (dst none: notes collected) or translates a "plain" or "codec"
// record of entry into dst; the error text, empty on success.
std::string xlate_plain_record(State_Sections& s, const State_Record& rec, size_t entry, void* dst);
std::string xlate_encoded_record(State_Sections& s, const State_Record& rec, size_t entry, Codec_Reader& r, void* dst);

extern std::vector<State_Converter> state_converters;

// ---------------------------------------------------------------------------
// The file.
constexpr uint32_t STATE_FORMAT = 4;
constexpr size_t STATE_HEADER = 60;
constexpr size_t STATE_SECTION_HEAD = 32;
constexpr int STATE_SECTIONS = 6;
extern const char* const STATE_SECTION_NAMES[STATE_SECTIONS];
enum State_Section { Sec_Plain, Sec_Areas, Sec_Codec, Sec_Local, Sec_Hooks, Sec_Types };

struct State_Header {
    char magic[4];
    uint32_t format;
    uint8_t model;
    uint8_t scale;
    uint16_t reserved;
    uint64_t frame;
    char disc[16];
    char build[12];
    uint64_t process;
    uint32_t sections;
} __attribute__((packed));
static_assert(sizeof(State_Header) == STATE_HEADER);
static_assert(offsetof(State_Header, frame) == 12 && offsetof(State_Header, disc) == 20);
static_assert(offsetof(State_Header, build) == 36 && offsetof(State_Header, process) == 48);
static_assert(offsetof(State_Header, sections) == 56);

struct State_Section_Head {
    char name[16];
    uint16_t version;
    uint32_t reserved;
    uint16_t reserved2;
    uint64_t length;
} __attribute__((packed));
static_assert(sizeof(State_Section_Head) == STATE_SECTION_HEAD);
static_assert(offsetof(State_Section_Head, version) == 16 && offsetof(State_Section_Head, length) == 24);

struct State_Sections {
    std::span<const uint8_t> sec[STATE_SECTIONS];
    size_t heap_start = 0;  // in "local", after the not-encoded records
    std::vector<std::string> notes;
    bool cross = false;     // a FLAT build's file
    std::span<const uint8_t> file;
};

// The process's identity, the build's model byte, and which entries take
// part in the file being written or read.
uint64_t state_process_id();
bool state_takes_part(const Snap_Entry& e);
uint64_t entry_hash(const Snap_Entry& e);
extern bool state_load_flat;

std::string state_check(std::span<const uint8_t> file, State_Sections& out);
std::string state_apply(State_Sections& s);

// The value checks of the registry. A check reads its value where it is
// registered, so it runs with the decoded copy swapped into place.
struct State_Check {
    const void* value;
    std::string (*check)();
};
extern std::vector<State_Check> state_checks;

// Census and heap freeing.
std::vector<Heap_Block*> heap_blocks();
int64_t heap_block_find(const std::vector<Heap_Block*>& blocks, const void* p);
void state_heap_census(const std::vector<const void*>& reached, const std::vector<const void*>& kept);
void state_free_reached(std::vector<Coroutine*>* coroutines, bool flat_only);
// The encoder run over the values as a walk that only gathers what it meets:
// every non-plain value of the FLAT model (flat_only) or of the current
// load's entries, never failing on what it cannot encode.
void state_pointer_walk(std::vector<const void*>* reached, std::vector<const void*>* kept,
                        std::vector<Coroutine*>* coroutines, bool flat_only);
// Frees the blocks whose data pointers are in reached, sparing (and
// reporting) those that a kept pointer points into.
void state_free_blocks(const std::vector<const void*>& reached, const std::vector<const void*>& kept);
// After a same-model load has restored the heap: the blocks a save noted
// for the file (by state_file_key of its header, "codec" and the records of
// "local"), and the freeing of those among them that nothing restored
// points into (the raw values of raw_entries, the stacks, the other blocks).
const std::vector<const void*>* state_saved_blocks(uint64_t key);
uint64_t state_file_key(std::span<const uint8_t> header, std::span<const uint8_t> codec,
                        std::span<const uint8_t> local_records);
void state_free_restored(const std::vector<const void*>& candidates, const std::vector<const void*>& kept,
                         const std::vector<size_t>& raw_entries);

}  // namespace core
