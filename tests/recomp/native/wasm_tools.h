// What the wasm32 tests share: a wasm32 Asm as the generator makes it, a
// scratch folder per process, and the outside checks (wasm-validate,
// wasm-objdump, Node.js running the JS host in tests/).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recomp/native/native.h"

namespace wasm_test {

// A wasm32 Asm with the generator's memory map and signature table.
recomp::native::Asm make_wasm();
// A folder for this process's files, made on first use, removed at exit.
std::string scratch();
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
// Runs a shell command; its standard output and standard error, and its exit
// status in status.
std::string run(const std::string& command, int* status = nullptr);
// wasm-validate --enable-threads on the bytes: empty when valid, else its
// complaint.
std::string validate(const std::vector<uint8_t>& module);
// The JS host's path in the source tree.
std::string host_js();

}  // namespace wasm_test
