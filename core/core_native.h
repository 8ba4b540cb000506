// The one reader of native code files (native.bin, the mods blob, the
// learned blobs): the header and every table validated before anything is
// mapped, each import bound by name to a value the runtime supplies, and the
// code copied into executable memory with the bound values in its slots.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core.h"

namespace core {

constexpr uint32_t NATIVE_VERSION = 17;
// The targets a reader may ask for: x64_sysv is what the EE runner runs on
// Linux; x64_win (the default) is the PS1 side's, the learned blobs' and the
// format tests'.
constexpr uint32_t NATIVE_ARCH_SYSV = 1;  // x86-64 with the System V calling convention
constexpr uint32_t NATIVE_ARCH = 2;       // x86-64 with the Windows calling convention
constexpr size_t NATIVE_HEADER_BYTES = 56;

struct Native_Header {
    uint32_t magic;  // "LWKN"
    uint32_t version;
    uint32_t arch;
    uint32_t imports;
    uint32_t functions;
    uint32_t labels;
    uint32_t records3;  // read past, never used
    uint32_t spans;
    uint32_t ranges;
    uint32_t pool_words;
    uint32_t code_bytes;  // the code and one 8-byte slot per import
    uint32_t code_size;   // offset of the first import slot
    uint32_t fault_sites;
    uint32_t fault_word;
};
static_assert(sizeof(Native_Header) == NATIVE_HEADER_BYTES);
static_assert(offsetof(Native_Header, imports) == 12 && offsetof(Native_Header, code_bytes) == 40);
static_assert(offsetof(Native_Header, fault_sites) == 48);

struct Native_Func {
    uint32_t address;
    uint32_t code_offset;
};
static_assert(sizeof(Native_Func) == 8);
struct Native_Label {
    uint32_t words[7];
    uint32_t code_offset;
};
static_assert(sizeof(Native_Label) == 32);
// Kind 0 a VU0 micro program, 1 a VU1 one, 2 a learned R3000 function, 3
// read by no one, 4 an EE function (learned or of a mod).
constexpr uint32_t NATIVE_SPAN_EE = 4;
struct Native_Span {
    uint32_t kind;
    uint32_t address;
    uint32_t code_offset;
    uint32_t range_first;
    uint32_t range_count;
};
static_assert(sizeof(Native_Span) == 20);
struct Native_Range {
    uint32_t start;
    uint32_t count;
    uint32_t pool_index;
};
static_assert(sizeof(Native_Range) == 12);
// A direct load that may fault, and the code offset that then takes over.
struct Native_Fault {
    uint32_t code_offset, recovery, length;
};

// A loaded file: the caller owns it.
struct Native_Image {
    uint8_t* code = nullptr;  // none when the file has no code
    uint64_t code_len = 0;
    std::vector<Native_Func> functions;
    std::vector<Native_Label> labels;
    std::vector<Native_Span> spans;
    std::vector<Native_Range> ranges;
    std::vector<uint32_t> pool;
    std::vector<Native_Fault> fault_sites;  // empty unless the caller serves fastmem faults
};

struct Text_Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
// Import name to the value that binds it: a procedure's entry, a cell's
// address, or for a few names a pointer's current value.
using Import_Map = std::unordered_map<std::string, uint64_t, Text_Hash, std::equal_to<>>;

// A whole file in page memory. A file of size 0 gives empty bytes and no error.
struct Page_Bytes {
    std::span<uint8_t> bytes;
    Error err;
};
Page_Bytes file_read_pages(const std::string& path);
void file_free_pages(std::span<uint8_t> bytes);

// The header and the import names; the names point into the bytes.
struct Native_Slots {
    std::string error;
    Native_Header header{};
    std::vector<std::string_view> names;
    uint64_t names_end = 0;
};
Native_Slots native_slots(std::span<const uint8_t> bytes, uint32_t arch = NATIVE_ARCH);

struct Native_Load {
    std::string error;  // empty on success
    Native_Image image;
};
// The full load; the bytes may be freed as soon as it returns. On failure
// nothing is mapped and the image is empty. fastmem_mask is the RAM address
// mask of a caller that serves fastmem faults (0: none, and a file with
// fault sites is refused); a file's sites must be built for that mask.
Native_Load native_load(std::span<const uint8_t> bytes, const Import_Map& imports, uint32_t arch = NATIVE_ARCH,
                        uint32_t fastmem_mask = 0);
// Unmaps the code, frees the lists and clears the image.
void native_free(Native_Image* image);

// A signal handler's hand-over of a signal that is not its own to the
// handler it replaced (the default action when that was none).
void signal_pass_on(const struct sigaction& previous, int sig, siginfo_t* info, void* uc);

}  // namespace core
