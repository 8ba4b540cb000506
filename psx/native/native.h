// Native R3000 code and the runtime: the table of named imports that native
// R3000 code may use, and the loading of blobs of learned R3000 functions
// (native code for guest functions, each valid while RAM holds the words it
// was made from) into the core's learned-function registry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "core/core_native.h"

namespace psx::native {

constexpr size_t IMPORT_COUNT = 45;

// A procedure's shape as an identifier: its u32 argument count and whether
// it returns a value.
using Import_Types = std::unordered_map<std::string, int>;
constexpr int import_type(uint8_t args, bool result) { return 2 * args + (result ? 1 : 0); }

// Enters every import name with its value (a cell's address, a procedure's
// entry, or for trace.block_bit the mask itself) and, when a type map is
// given, every procedure's shape.
void imports(core::Import_Map& map, Import_Types* types = nullptr);

// Reads the file whole and loads it; false, with the reason logged, when it
// cannot be read or the blob is refused.
bool load_learned_file(const std::string& path);
// Loads a blob of learned R3000 functions: every span is checked before the
// first is registered, so a refused blob registers nothing.
bool load_learned_blob(std::span<const uint8_t> blob, const std::string& path);
// Forgets every learned function and unmaps the code of every loaded blob
// (tests).
void learned_blobs_free();

}  // namespace psx::native
