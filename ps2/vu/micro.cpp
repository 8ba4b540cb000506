// What the native code loader asks of the vector units before it registers
// a compiled micro program: which status-flag bits the program reads, so
// that compiled code of the unit need only keep those bits exact.
#include "ps2/vu/vu.h"

namespace ps2::vu {

uint32_t status_read_mask[2] = {4095, 4095};

namespace {
constexpr uint32_t LOWER_FSEQ = 0x14, LOWER_FSAND = 0x16, LOWER_FSOR = 0x17;
constexpr uint32_t UPPER_I_BIT = 1u << 31;  // the lower word is then the I immediate
}  // namespace

uint32_t micro_status_reads(std::span<const Micro_Range> ranges) {
    uint32_t bits = 0;
    for (const Micro_Range& r : ranges)
        for (size_t k = 0; k + 1 < r.words.size(); k += 2) {
            const uint32_t lower = r.words[k], upper = r.words[k + 1];
            if (upper & UPPER_I_BIT) continue;
            const uint32_t op = lower >> 25;
            if (op == LOWER_FSEQ || op == LOWER_FSOR) bits |= 0xFFF;
            else if (op == LOWER_FSAND) bits |= (lower & 0x7FF) | ((lower >> 21) & 1) << 11;
        }
    return bits;
}

uint32_t status_mask_widen(uint32_t mask) { return mask == 0 ? 0 : mask < 16 ? 0xF : 0xFFF; }

}  // namespace ps2::vu
