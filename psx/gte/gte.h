// The R3000's geometry transformation engine (coprocessor 2 of the
// PlayStation's processor): its 64 registers in their read and write forms,
// the FLAG register, the 44-bit sums, the projection division and the
// commands. Native R3000 code reaches it through the runtime imports.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace psx::gte {

// The register block, unpacked; zero at start and not part of snapshots.
struct Gte_State {
    int16_t v[3][3];  // V0..V2: x, y, z
    uint8_t rgbc[4];
    uint16_t otz;
    int32_t ir[4];      // IR0..IR3
    int32_t sxy[3][2];  // screen FIFO: x, y
    int32_t sz[4];      // z FIFO
    uint8_t rgb[3][4];  // colour FIFO
    int32_t res1;
    int32_t mac[4];  // MAC0..MAC3
    int32_t lzcs, lzcr;
    int16_t rt[9], llm[9], lcm[9];
    int32_t tr[3], bk[3], fc[3];
    int32_t ofx, ofy;
    uint16_t h;
    int16_t dqa;
    int32_t dqb;
    int16_t zsf3, zsf4;
    uint32_t flag;
};
extern Gte_State state;

// The optional cells: a filter on rotation and translation writes, and the
// projection commands' sub-pixel report with its precise refinement.
extern uint32_t (*matrix_filter)(uint32_t reg, uint32_t value);
extern void (*vertex_hook)(uint32_t sx, uint32_t sy, uint32_t z, uint32_t frac);
extern double precise_matrix[12];
extern int64_t precise_stamp;

uint32_t gte_read(uint32_t reg);
void gte_write(uint32_t reg, uint32_t value);
// Runs the command in bits 0-5 of word; the final FLAG.
uint32_t gte_cmd(uint32_t word);
uint32_t cmd_rtps(uint32_t word);
uint32_t cmd_rtpt(uint32_t word);
uint32_t cmd_mvmva(uint32_t word);
// The projection quotient of H over SZ3.
uint32_t gte_divide(uint32_t h, uint32_t sz);
// Entry i: max(0, ((0x40000 / (i + 0x100)) + 1) / 2 - 0x101).
constexpr std::array<uint8_t, 257> make_recip_table() {
    std::array<uint8_t, 257> t{};
    for (int32_t i = 0; i < 257; ++i) t[size_t(i)] = uint8_t(std::max(0, ((0x40000 / (i + 0x100)) + 1) / 2 - 0x101));
    return t;
}
inline constexpr std::array<uint8_t, 257> recip_table = make_recip_table();

}  // namespace psx::gte
