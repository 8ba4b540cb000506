// The R3000 core on its own for tests: plain hooks (I/O reads give 0 and
// are recorded, the BIOS vectors and unknown system calls stop), guest
// programs from the kit loaded into RAM, and a call of a guest function
// with the stack and return address set the way the IOP sets them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "psx/cpu/cpu.h"

namespace r3000_test {

// The return address of a host call: a word that no guest code occupies.
constexpr uint32_t HOST_RA = 0x001FFFF0;
constexpr uint32_t STACK_TOP = 0x001FF000;

struct Io_Access {
    uint32_t p, value, size;
    bool write;
};
extern std::vector<Io_Access> io_log;

// Clears the core, RAM and the logs and fills the hooks.
void reset();

struct Program {
    std::vector<uint8_t> file;
    std::string error;
};
// Loads the PT_LOAD segments of a kit executable into RAM.
Program load(const std::string& path);
uint32_t symbol(const Program& p, const char* name);
std::string guest_path(const char* name);

// Calls the guest function at entry with the given arguments; returns v0.
uint32_t call(uint32_t entry, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0);

// Writes instruction words at address.
void put_words(uint32_t address, std::initializer_list<uint32_t> words);

// Encoders for the MIPS I instruction forms.
constexpr uint32_t r_type(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
    return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t j_type(uint32_t op, uint32_t target) { return op << 26 | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t NOP = 0;
constexpr uint32_t JR_RA = r_type(8, 31, 0, 0);

}  // namespace r3000_test
