// The module loader's test set-up: a fresh IOP whose first free low address
// is the fixtures' second link address, loads of the project's own modules
// from the host and from IOP memory, guest code that calls StartModule, and
// a builder of small modules whose start calls host functions in turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace iop_test {

// Where a fixture image lies for loads from IOP memory.
constexpr uint32_t ZUSER_AT = 0x180000;

void fresh_loader();
// The bytes of one start argument with its 0 byte.
std::vector<uint8_t> args_of(std::string_view a);
// An EE load-and-start of the fixture from "host0:<mod>.irx".
int64_t load_fixture(const std::string& mod, std::string_view arg);
inline int32_t low(int64_t r) { return int32_t(uint32_t(r)); }
inline int32_t high(int64_t r) { return int32_t(uint32_t(uint64_t(r) >> 32)); }
// Copies the image to the IOP address and loads it from there.
int32_t buffer_load(const std::vector<uint8_t>& image, uint32_t at = ZUSER_AT);
int32_t buffer_load_zuser();
// Guest code that calls StartModule(id, 0, 0, 0, result at 0x1000) through a
// host stub bound to modload function 8 and stores its v0 at 0x1004.
uint32_t start_module_caller(int32_t id);
// Runs the IOP's threads for up to n slices, fewer when none is left.
void run_slices(int n);

// A module whose start calls each host function in turn with the argument
// in a0 (a1 to a3 and the fifth argument word 0), stores each v0 at
// slot + 4 * i, then returns ret.
struct Host_Call {
    const char* lib;
    uint32_t fno, a0;
};
// One import table of one stub (9 words) for the library's function fno.
void import_stub(std::vector<uint32_t>& w, const char* name, uint32_t fno);
std::vector<uint8_t> calling_module(const std::string& name, const std::vector<Host_Call>& calls, uint32_t slot,
                                    uint16_t ret);

}  // namespace iop_test
