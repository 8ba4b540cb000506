// Fuzz target for the ADX stream player: any bytes as the EE's RPC requests
// and DTX work areas. The input is cut into records; each creates or
// destroys objects, fills a DTX work area and runs its transfer, moves the
// EE clock or mixes a block. Nothing may touch memory outside the guest's,
// hang, or break the pump's bound on return entries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/core_snap.h"
#include "ps2/cpu/cpu.h"
#include "ps2/iop/sound/sound.h"
#include "ps2/iop/spu2/spu2.h"
#include "ps2/mem/mem.h"
#include "tests/ps2/iop/sound/fuzz_iop_stubs.h"
#include "tests/ps2/mem/fuzz_ram.h"

namespace ps2::iop::spu2 {
// libsd's effect attributes share the package with the mix; the fuzz target
// never reaches the SPU2's effects.
bool spu_effect_set(uint32_t, uint32_t, int32_t, int32_t) { return false; }
uint32_t spu_effect_depth(uint32_t) { return 0; }
}  // namespace ps2::iop::spu2
namespace ps2::iop::sound {
Iop_Sd iop_sd;
}

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint32_t u32() {
        uint32_t v = 0;
        const size_t k = std::min<size_t>(n, 4);
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ps2::iop::sound;
    fuzz_iop::machine_once();
    adx = Adx{};
    for (Adx_Ring& r : adx_rings) adx_ring_reset(r);
    ps2::cpu::state.cycles = 1000;
    Reader in{data, size};
    std::vector<int32_t> mix(2 * 801);
    // The DTX work areas of the seeds lie here; any other address works too.
    for (int steps = 0; in.n >= 4 && steps < 256; ++steps) {
        const uint32_t op = in.u32();
        switch (op & 7) {
        case 0: {
            uint8_t buf[0x40] = {};
            for (int i = 0; i < 4; ++i) {
                const uint32_t w = in.u32();
                std::memcpy(buf + 4 * i, &w, 4);
            }
            adx_server(op >> 8 & 0xFFF, buf, 16);
            break;
        }
        case 1: {
            // A work area: its address, then words to put there.
            const uint32_t at = in.u32() & 0x7FFFFC;
            const uint32_t words = std::min<uint32_t>(in.u32() & 0x3FF, uint32_t(in.n / 4));
            for (uint32_t i = 0; i < words; ++i) {
                const uint32_t w = in.u32();
                std::span<uint8_t> to = ps2::iop::iop_span_w(at + 4 * i, 4);
                std::memcpy(to.data(), &w, to.size());
            }
            break;
        }
        case 2: {
            const uint32_t dst = in.u32() & 0x7FFFFF, len = in.u32();
            dtx_transfer(dst, len);
            break;
        }
        case 3: ps2::cpu::state.cycles += in.u32(); break;
        case 4:
            std::fill(mix.begin(), mix.end(), 0);
            adx_mix(mix);
            break;
        default: {
            // A DTX slot pointing at the area just written, as the seeds use.
            const uint32_t h = in.u32();
            adx.dtx_list[h & 3] = {int32_t(h | 1), int32_t(op >> 8 & 1), int32_t(in.u32()),
                                   int32_t(in.u32() & 0x7FFFFF), int32_t(in.u32())};
            break;
        }
        }
    }
    for (const Adx_Sjx& s : adx.sj_list)
        if (s.count < 0 || s.count > ADX_HELD) __builtin_trap();
    return 0;
}
