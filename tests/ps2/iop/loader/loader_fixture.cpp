/*
 * Brings the IOP to a known state, loads modules into it from a host path or from IOP RAM, and
 * writes small guest programs as raw MIPS words. A test calls fresh_loader first, since it resets
 * the IOP and fixes where the next low allocation lands. calling_module lays out code followed by
 * import tables from import_stub, then hands words and relocations to make_irx. Threads advance
 * through run_slices.
 */
#include "tests/ps2/iop/loader/loader_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ps2/iop/loader/loader.h"
#include "tests/ps2/iop/iop_machine.h"
#include "tests/ps2/iop/loader/irx_fixture.h"

namespace iop_test {

namespace cpu = psx::cpu;
using namespace ps2::iop;
using namespace ps2::iop::loader;

void fresh_loader() {
    fresh_iop();
    code_reset();
    cpu::state.cycles = 0;
    // Taking everything from SYS_FLOOR up to FIXTURE_BASE leaves FIXTURE_BASE as the lowest free
    // address, so a module loaded low can be compared with its .atbase.bin bytes.
    ASSERT_EQ(sys_alloc(uint32_t(Sys_Alloc::Low), FIXTURE_BASE - SYS_FLOOR, 0), SYS_FLOOR);
}

std::vector<uint8_t> args_of(std::string_view a) {
    std::vector<uint8_t> v(a.begin(), a.end());
    v.push_back(0);
    return v;
}

int64_t load_fixture(const std::string& mod, std::string_view arg) {
    const std::vector<uint8_t> image = fixture_bytes(mod + ".irx");
    return iop_load(image, "host0:" + mod + ".irx", args_of(arg));
}

int32_t buffer_load(const std::vector<uint8_t>& image, uint32_t at) {
    std::memcpy(cpu::ram + at, image.data(), image.size());
    return module_buffer_load(at);
}

int32_t buffer_load_zuser() { return buffer_load(fixture_bytes("zuser.irx")); }

// The id is ORed into the 16-bit immediate of an ori, so it must lie in 0 to 0xFFFF or it would
// alter the opcode bits.
uint32_t start_module_caller(int32_t id) {
    constexpr uint32_t STUB = 0x3000;
    hle_host_stub(STUB, "modload", 8);
    const uint32_t code[] = {
        0x27BDFFE0, 0xAFBF001C, 0x34081000, 0xAFA80010, 0x34040000u | uint32_t(id), 0x34050000, 0x34060000,
        0x34070000, 0x0C000000u | (STUB >> 2), 0x00000000, 0xAC021004, 0x8FBF001C, 0x03E00008, 0x27BD0020,
    };
    return place_code(code);
}

void run_slices(int n) {
    for (int i = 0; i < n && !iop_sched.threads.empty(); i++) th_schedule(uint64_t(cpu::state.cycles) + IOP_SLICE, true);
}

std::vector<uint8_t> calling_module(const std::string& name, const std::vector<Host_Call>& calls, uint32_t slot,
                                    uint16_t ret) {
    Irx_Spec s;
    s.name = name;
    std::vector<std::pair<uint32_t, uint32_t>> rel;
    std::vector<uint32_t>& w = s.seg;
    w = {0x27BDFFE0, 0xAFBF001C, 0xAFA00010};  // addiu sp, -32; sw ra, 28(sp); sw zero, 16(sp)
    // Three prologue words, seven per call and four epilogue words; the 5 below skips a table's
    // header. With one call the code is 14 words and the stub lies at 4 * (14 + 5) = 76.
    const size_t code_words = 3 + 7 * calls.size() + 4;
    for (size_t i = 0; i < calls.size(); i++) {
        // Each call's import table (one stub) follows the code, 9 words apiece.
        const uint32_t stub = uint32_t(4 * (code_words + 9 * i + 5));
        // The jal is the fifth word of its group, so the first one sits at 4 * (3 + 4) = 28.
        rel.push_back({uint32_t(4 * (w.size() + 4)), 4});
        w.insert(w.end(), {0x34040000u | (calls[i].a0 & 0xFFFF), 0x34050000, 0x34060000, 0x34070000,
                           0x0C000000u | (stub >> 2), 0, 0xAC020000u | ((slot + 4 * uint32_t(i)) & 0xFFFF)});
    }
    w.insert(w.end(), {0x8FBF001C, 0x34020000u | ret, 0x03E00008, 0x27BD0020});  // lw ra; ori v0; jr ra; addiu sp
    for (const Host_Call& c : calls) import_stub(w, c.lib, c.fno);
    s.rels = {rel};
    s.text_size = uint32_t(4 * w.size());
    return make_irx(s);
}

void import_stub(std::vector<uint32_t>& w, const char* name, uint32_t fno) {
    uint32_t lib[2] = {0, 0};
    std::memcpy(lib, name, std::min<size_t>(std::strlen(name), 8));
    w.insert(w.end(), {0x41E00000, 0, 0x0101, lib[0], lib[1], 0x03E00008, 0x24000000u | fno, 0, 0});
}

}  // namespace iop_test
