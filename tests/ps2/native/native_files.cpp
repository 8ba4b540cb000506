/*
 * small_file and calls_file emit x64 host code into an Asm, pair the position func_begin returns
 * with a guest address, and let make_blob turn code and table into a file's bytes. The memory
 * program comes ready built from mem_test::build. A caller that needs a file on disk passes the
 * bytes to write_file.
 */
#include "tests/ps2/native/native_files.h"

#include <cstdio>

#include "mem_program.h"
#include "ps2/cpu/cpu.h"
#include "recomp/native/native.h"

namespace native_files {

using namespace recomp::native;

Mem_File mem_file(bool fastmem) {
    mem_test::Built b = mem_test::build(false, x64_sysv, false, fastmem);
    return {b.file, b.entry};
}

std::vector<uint8_t> small_file(const std::vector<uint32_t>& functions, const std::vector<Span>& spans,
                                const std::vector<std::string>& names) {
    Asm a = mem_test::tool_asm(x64_sysv);
    for (const std::string& n : names) imp(a, n);
    std::vector<Blob_Entry> entries;
    for (uint32_t address : functions) {
        const int64_t at = func_begin(a, "cpu.state", false, {});
        func_end(a, "");
        entries.push_back({address, uint32_t(at)});
    }
    std::vector<Blob_Program> programs;
    for (const Span& s : spans) {
        const int64_t at = func_begin(a, "vu.k", true, {});
        func_end(a, "");
        Blob_Program p{s.unit, s.address, uint32_t(at), {}};
        for (const auto& [start, words] : s.ranges) p.ranges.push_back({start, words});
        programs.push_back(p);
    }
    return make_blob(a, entries, {}, programs, {});
}

std::vector<uint8_t> calls_file(const std::vector<Calling_Fn>& functions) {
    Asm a = mem_test::tool_asm(x64_sysv);
    std::vector<Blob_Entry> entries;
    for (const Calling_Fn& f : functions) {
        const int64_t at = func_begin(a, "cpu.state", false, {});
        if (f.target) {
            // Register 31 is ra, which the guest state must hold before the target runs; the call
            // itself is given only the target's address.
            state_store_imm(a, int32_t(ps2::cpu::gpr_offset(31)), f.ra);
            mov_imm(a, Reg::A, f.target);
            call_leave(a, int32_t(offsetof(ps2::cpu::Cpu, unwinding)), "cpu.call", {Reg::A});
        }
        // v0 is read after the call, so the sum builds on what the target left: from 0, a target
        // adding 5 and a caller adding 3 give 8.
        state_load32(a, Reg::B, int32_t(ps2::cpu::gpr_offset(2)));
        alu_imm(a, Alu::Add, Reg::B, f.add);
        state_store(a, int32_t(ps2::cpu::gpr_offset(2)), Reg::B);
        func_end(a, "");
        entries.push_back({f.address, uint32_t(at)});
    }
    return make_blob(a, entries, {}, {}, {});
}

std::string write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return "cannot open " + path;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is tested first, so the file is closed even after a short write, and a failed flush
    // counts as an error.
    return std::fclose(f) == 0 && ok ? std::string() : "cannot write " + path;
}

}  // namespace native_files
