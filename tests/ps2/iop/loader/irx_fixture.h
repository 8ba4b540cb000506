// The IOP module fixtures that the project's own script builds, and a small
// builder of module images for the reader's edge cases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace iop_test {

// The address the fixtures' second link used: relocating there must give
// the bytes of <name>.atbase.bin.
constexpr uint32_t FIXTURE_BASE = 0x47F00;

std::vector<uint8_t> fixture_bytes(const std::string& file);

// A module image with one load segment of the given words, relocation
// sections (each a list of {offset, type}) and the module info sizes.
struct Irx_Spec {
    std::vector<uint32_t> seg;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> rels;
    uint32_t text_size = 0, data_size = 0, bss_size = 0;
    uint32_t memsz = 0;  // 0: the segment's size
    std::string name = "tiny";
    uint32_t entry = 0;
};
std::vector<uint8_t> make_irx(const Irx_Spec& s);

// The section header of the first section of the type.
struct Section_At {
    uint32_t header, offset, size;
};
Section_At section_of_type(const std::vector<uint8_t>& image, uint32_t type);

uint32_t get32(const std::vector<uint8_t>& b, size_t off);
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v);

}  // namespace iop_test
