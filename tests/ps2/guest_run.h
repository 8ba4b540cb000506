// The test harness for guest programs: loads a cross-compiled executable
// into EE memory, runs its main in the interpreter on a coroutine of its own
// until main returns to the end signal, and gives the tests the program's
// symbols and the bytes it left in memory.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace guest_run {

struct Program {
    std::vector<uint8_t> file;
    std::string error;  // empty when the program loaded
    uint32_t entry = 0;
};

// Reads and loads the executable at path into EE memory (RAM mapped and
// cleared first).
Program load(const std::string& path);
// The address of a symbol of the program, or 0 when it has none.
uint32_t symbol(const Program& p, const char* name);
// The program's function symbols (name, address), by address.
std::vector<std::pair<std::string, uint32_t>> functions(const Program& p);
// Runs main with the stack at _stack_top and ra at the end signal _zl_end;
// returns main's result.
int32_t run_main(const Program& p);
// The path of a guest executable built by the kit.
std::string guest_path(const char* name);
// Host bytes of the program's RAM from address on.
const uint8_t* guest_bytes(uint32_t address);

}  // namespace guest_run
