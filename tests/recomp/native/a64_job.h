// The host side of the AArch64 run harness (a64_run.cpp, run under
// qemu-aarch64): writes a job of an arm64 native.bin, the machine it starts
// from and the runs to make, starts the harness and reads back what each run
// left. The R5900 and VU tests share it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace native_test {

// The machine every run starts from.
struct A64_Machine {
    std::vector<uint8_t> file;           // the arm64 native.bin
    std::vector<std::string> imports;    // its import names, in slot order
    uint32_t gpr_field[32] = {};         // the state offset of each GPR
    uint32_t ram_lo = 0;                 // the RAM window [ram_lo, ram_lo + ram.size())
    std::vector<uint8_t> ram;
    std::vector<uint8_t> spr;            // the 16 KiB scratchpad
    std::vector<uint8_t> code_pages;     // one byte per 4 KiB page of RAM (8192)
    std::vector<uint8_t> gs;             // the 8 KiB of GS privileged registers
    std::vector<uint8_t> vf;             // the VU0 cell as `vu.vf` shows it
    std::vector<uint8_t> vk;             // `vu.k`, the VU lowering's constants (up to 1 KiB)
    // Further cells by import name (a VU unit's memory, VU1's record, a
    // micro program's scratch and run cells, up to 64 KiB each): written
    // before every run and read back after it, in this order.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> cells;
    bool spin_on = true;                 // the idle-loop probe's setting (SPIN)
    // What kernel.run_events does besides recording: set this RAM byte
    // (none when the offset is not below the RAM size).
    uint32_t event_byte_at = ~0u;
    uint8_t event_byte = 0;
};

struct A64_Start {
    uint32_t entry = 0;                  // a guest address of the file's entry table
    std::vector<uint8_t> cpu;            // the 848-byte Cpu record
    int32_t spin = 1000;
};

enum A64_Status : uint32_t {
    A64_RAN = 0,
    A64_MACHINE = 1,    // asked the machine for an answer (listed, not compared)
    A64_NO_ENTRY = 2,
    A64_TOO_DEEP = 3,
    A64_UNWINDING = 4,  // an unwind went on where only the interpreter runs
};

struct A64_Result {
    uint32_t status = A64_RAN;
    uint64_t nanoseconds = 0;            // the run's wall-clock time inside qemu
    std::vector<uint8_t> cpu, ram, spr, gs, vf;
    std::vector<std::vector<uint8_t>> cells;  // as A64_Machine::cells left them
    std::vector<uint64_t> events;        // cycle counts at kernel.run_events
    std::vector<uint32_t> probes, traps, syscalls;
    // Machine-side calls, "name(args)" in hex with the name's package left
    // out, as the x64_win harness records them.
    std::vector<std::string> machine;
};

// Runs the job; on failure (the harness's exit, a short result) *error says
// why and the list is empty or short.
std::vector<A64_Result> a64_run_job(const A64_Machine& m, const std::vector<A64_Start>& runs, std::string* error);

}  // namespace native_test
