// A native.bin built the way the tool builds one, from functions that use
// every guest memory access width and shape: each case becomes one function
// that takes its guest address from a0 (and a store's value from a1), does
// the access with the case's cycle charge and, for 8- to 32-bit loads, puts
// the result in v0. Wide accesses use v1's register field (or vf2 of the
// "vu.vf" import); their routines get the register number 3.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native_test_util.h"

namespace mem_test {

using namespace recomp::native;

enum class Op { Load, Load_State, Store, Store_Field, Unaligned };

struct Case {
    const char* name;
    Op op;
    Width width;
    bool is_signed;
    const char* routine;
    uint8_t shape;    // unaligned shape
    bool zero;        // store zeros
    bool vf;          // the value is vf2 of the "vu.vf" import
};
extern const std::vector<Case> CASES;

constexpr uint32_t FIELD_REG = 3;  // v1
constexpr int32_t VF_OFFSET = 32;  // vf2 in the VU0 register file
int32_t a0_field();
int32_t a1_field();
int32_t v0_field();
int32_t v1_field();

// The charge each case's first function runs with; with pushed set each case
// also gets a second function with charge 0 (a second variant of its stub).
int32_t case_charge(size_t i, bool pushed);

struct Built {
    std::vector<uint8_t> file;
    std::vector<uint32_t> entry;       // per case: the guest address of its function
    std::vector<uint32_t> entry_zero;  // pushed: the charge-0 twin
    std::vector<Blob_Entry> entries;
    std::vector<Blob_Program> programs;
    std::vector<int64_t> code_positions;  // every func_begin result, pre-relaxation
};
// An Asm with the tool's own memory settings: RAM, mirrors, scratchpad,
// code pages, watch.
Asm tool_asm(int32_t arch = x64_win);
// The wide x64_sysv Asm with the tool's memory settings and the near state
// (the R5900 lowering's x64_sysv Asm has no near entries).
Asm wide_asm();
// With held_cycles every function keeps the cycle counter in a host
// register, so that each stub use carries its field set, and adds
// HELD_CHARGE to it before the access.
constexpr uint32_t HELD_CHARGE = 7;
// With fastmem (x64_sysv only) the loads are direct, with fault sites.
Built build(bool pushed, int32_t arch = x64_win, bool held_cycles = false, bool fastmem = false);

}  // namespace mem_test
