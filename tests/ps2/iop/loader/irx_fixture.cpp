/*
 * Builds small IOP module images in memory and reads or patches their fields, so that loader tests
 * can work on exact bytes. make_irx lays out the headers, module information, segment, relocation
 * tables and section headers in that order, and fills in the ELF header last, when the offsets are
 * known. section_of_type walks the finished section table, and fixture_bytes loads a prebuilt
 * module instead.
 */
#include "tests/ps2/iop/loader/irx_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace iop_test {

uint32_t get32(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// Writing at b.size() appends, since the vector grows to fit; make_irx relies on this.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
    if (b.size() < off + 4) b.resize(off + 4);
    std::memcpy(b.data() + off, &v, 4);
}

namespace {
void put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
    if (b.size() < off + 2) b.resize(off + 2);
    std::memcpy(b.data() + off, &v, 2);
}
}  // namespace

std::vector<uint8_t> fixture_bytes(const std::string& file) {
    const std::string path = std::string(ZL_BUILD_DIR) + "/guest/irx/" + file;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << path;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> make_irx(const Irx_Spec& s) {
    // Room for the 52-byte ELF header and two 32-byte program headers, at 52 and 84.
    std::vector<uint8_t> b(52 + 64, 0);
    const uint32_t modinfo = uint32_t(b.size());
    put32(b, modinfo + 4, s.entry);
    put32(b, modinfo + 12, s.text_size);
    put32(b, modinfo + 16, s.data_size);
    put32(b, modinfo + 20, s.bss_size);
    put16(b, modinfo + 24, 0x0101);
    b.resize(modinfo + 26);
    b.insert(b.end(), s.name.begin(), s.name.end());
    b.push_back(0);
    while (b.size() % 16) b.push_back(0);
    const uint32_t seg = uint32_t(b.size());
    for (uint32_t w : s.seg) put32(b, b.size(), w);
    std::vector<std::pair<uint32_t, uint32_t>> rel_at;
    for (const auto& r : s.rels) {
        rel_at.push_back({uint32_t(b.size()), uint32_t(8 * r.size())});
        for (auto [off, type] : r) {
            put32(b, b.size(), off);
            put32(b, b.size(), type);
        }
    }
    const uint32_t shoff = uint32_t(b.size());
    b.resize(b.size() + 40);  // the null section
    for (auto [off, size] : rel_at) {
        const size_t h = b.size();
        b.resize(h + 40);
        // Type 9 is a relocation table without addends, with entries of 8 bytes: offset, then
        // type.
        put32(b, h + 4, 9);
        put32(b, h + 16, off);
        put32(b, h + 20, size);
    }
    const uint32_t filesz = uint32_t(4 * s.seg.size());
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, sizeof ident);
    put16(b, 16, 0xFF80);
    put16(b, 18, 8);
    put32(b, 28, 52);
    put32(b, 32, shoff);
    put16(b, 42, 32);
    put16(b, 44, 2);
    put16(b, 46, 40);
    put16(b, 48, uint16_t(1 + rel_at.size()));
    put32(b, 52, 0x70000080);
    put32(b, 56, modinfo);
    put32(b, 84, 1);
    put32(b, 88, seg);
    put32(b, 100, filesz);
    // A memsz of 0 means no more memory than the file bytes, so a test that wants zeroed space
    // must set it.
    put32(b, 104, s.memsz ? s.memsz : filesz);
    return b;
}

// Returns the first match, with the header's own position so a test can patch it. Without a match
// the test fails and the result is all zeros.
Section_At section_of_type(const std::vector<uint8_t>& image, uint32_t type) {
    const uint32_t shoff = get32(image, 32);
    const uint32_t shnum = uint32_t(image[48] | image[49] << 8);
    for (uint32_t i = 0; i < shnum; i++) {
        const uint32_t h = shoff + 40 * i;
        if (get32(image, h + 4) == type) return {h, get32(image, h + 16), get32(image, h + 20)};
    }
    ADD_FAILURE() << "no section of type " << type;
    return {};
}

}  // namespace iop_test
