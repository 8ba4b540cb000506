// What the sound library's fuzz targets link in place of the IOP, the SIF
// and the disc: an IOP memory of its own, replies counted, EE writes checked
// against the size of EE RAM, no disc, and the SPU2 effect registers that
// the shared mixing unit names but the library never calls.
#include <cstring>
#include <vector>

#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/iop.h"
#include "ps2/iop/sif/sif.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "tests/ps2/iop/sound/fuzz_fmod_links.h"

namespace fuzz_fmod {
uint8_t iop_memory[0x800000];
uint64_t replies = 0;
}  // namespace fuzz_fmod

namespace ps2::iop {
std::span<const uint8_t> iop_span(uint32_t addr, uint32_t len) {
    const uint32_t a = addr % 0x800000;
    return {fuzz_fmod::iop_memory + a, std::min<uint32_t>(len, 0x800000 - a)};
}
std::span<uint8_t> iop_span_w(uint32_t addr, uint32_t len) {
    const uint32_t a = addr % 0x800000;
    return {fuzz_fmod::iop_memory + a, std::min<uint32_t>(len, 0x800000 - a)};
}
}  // namespace ps2::iop

namespace ps2::iop::sif {
void sif_reply(uint32_t, uint32_t, std::span<const uint32_t> words, bool, int64_t, int64_t) {
    if (words.size() != 20) __builtin_trap();
    ++fuzz_fmod::replies;
}
bool ee_write(uint32_t addr, std::span<const uint8_t> bytes, const char*) {
    return uint64_t(addr) + bytes.size() <= 0x2000000;
}
}  // namespace ps2::iop::sif

namespace ps2::iop::cdvd {
bool disc_resolve(std::string_view, int, Disc_File&, std::string&) { return false; }
int64_t disc_file_read(const Disc_File&, int64_t, std::span<uint8_t>, bool) { return 0; }
}  // namespace ps2::iop::cdvd

namespace ps2::iop::spu2 {
bool spu_effect_set(uint32_t, uint32_t, int32_t, int32_t) { return false; }
uint32_t spu_effect_depth(uint32_t) { return 0; }
}  // namespace ps2::iop::spu2

namespace ps2::iop::sound {
Iop_Sd iop_sd;
}  // namespace ps2::iop::sound

namespace ps2::cpu {
int debug_level = 0;
}  // namespace ps2::cpu
