// The disc manager's tests: a fresh IOP on a mounted builder's disc, calls
// of the host-served libraries with their register arguments, the image's
// own bytes read straight from the file, and a recording gamedata sink.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ps2/iop/cdvd/cdvd.h"
#include "psx/cpu/cpu.h"
#include "tests/discs/disc_fixture.h"
#include "tests/ps2/iop/iop_machine.h"

namespace cdvd_test {

constexpr uint64_t SERVED = 1ull << 32;

inline void fresh(const std::string& iso = "cdvdman.iso") {
    iop_test::fresh_iop();
    iop_test::code_reset();
    ASSERT_TRUE(ps2::iop::cdvd::disc_volume_open(disc_fixture::disc_path(iso)));
    psx::cpu::state.cycles = 1000;
    ps2::iop::cdvd::gd_reset();
    ps2::iop::cdvd::gamedata_on = false;
}

// A library call with a0-a3 and the fifth argument at sp + 16.
inline uint64_t call(uint64_t (*fn)(uint32_t), uint32_t fno, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                     uint32_t a3 = 0, uint32_t a4 = 0) {
    return iop_test::lib_call(fn, fno, a0, a1, a2, a3, a4);
}

inline void put_text(uint32_t at, const std::string& s) { std::memcpy(psx::cpu::ram + at, s.c_str(), s.size() + 1); }

// Bytes of the image file itself, zeros past its end.
inline std::vector<uint8_t> image_bytes(const std::string& iso, uint64_t offset, size_t n) {
    std::vector<uint8_t> out(n, 0);
    std::ifstream f(disc_fixture::disc_path(iso), std::ios::binary);
    f.seekg(std::streamoff(offset));
    f.read(reinterpret_cast<char*>(out.data()), std::streamsize(n));
    return out;
}

inline std::vector<uint8_t> ram(uint32_t at, size_t n) {
    return std::vector<uint8_t>(psx::cpu::ram + at, psx::cpu::ram + at + n);
}

// What the gamedata report was handed.
struct Gd_Row {
    int32_t kind;
    std::string name;
    int64_t offset;
    uint32_t addr;
    size_t bytes;
    bool operator==(const Gd_Row&) const = default;
};
inline std::vector<Gd_Row> gd_rows;
inline void gd_record(int32_t kind, std::string_view name, int64_t offset, uint32_t addr,
                      std::span<const uint8_t> data) {
    gd_rows.push_back({kind, std::string(name), offset, addr, data.size()});
}
inline void gd_on() {
    gd_rows.clear();
    ps2::iop::cdvd::gamedata_on = true;
    ps2::iop::cdvd::gamedata_sink = gd_record;
}
inline void gd_off() {
    ps2::iop::cdvd::gamedata_on = false;
    ps2::iop::cdvd::gamedata_sink = nullptr;
}

inline std::ostream& operator<<(std::ostream& o, const Gd_Row& r) {
    return o << "{" << r.kind << " " << r.name << " +" << r.offset << " @" << std::hex << r.addr << std::dec << " "
             << r.bytes << "}";
}

}  // namespace cdvd_test
