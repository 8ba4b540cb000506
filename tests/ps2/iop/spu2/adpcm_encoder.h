// A PS-ADPCM test encoder whose blocks decode alike under the sound
// processor's rounding of the prediction and under ffmpeg's truncation, so
// that ffmpeg's decoder is an exact reference for them.
#pragma once

#include <cstdint>
#include <vector>

namespace spu_test {

struct Encoded {
    std::vector<uint8_t> bytes;
    std::vector<int16_t> samples;  // what the blocks decode to
};
// nblocks blocks of a tone with noise (from the seed), walking through the
// filters 0-4 and the shifts 0 to shifts - 1, with flags in between.
Encoded encode_agreeing(int32_t nblocks, uint32_t seed, int32_t shifts);

}  // namespace spu_test
