// A movie player's side of the IPU, as a game drives it: the elementary
// stream goes in through a toIPU chain, the headers are walked with FDEC and
// VDEC, the matrices are loaded with SETIQ, and each slice is decoded with
// BDEC per macroblock (YCbCr out) or with one IDEC (RGBA32 out), read back
// through the fromIPU channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace movie {

struct Frame {
    int w = 0, h = 0;
    std::vector<uint8_t> y, cb, cr;  // 4:2:0 planes
    std::vector<uint32_t> rgb;       // IDEC's RGBA32 pixels
};

struct Result {
    std::vector<Frame> frames;  // when kept
    int pictures = 0;
    std::string error;  // empty when the stream decoded
};

// Stream start, chain tags and output buffer in EE RAM.
constexpr uint32_t STREAM = 0x100000;
constexpr uint32_t TAGS = 0x80000;
constexpr uint32_t OUT = 0x1000000;

// How the stream reaches the IPU: with chunk 0, through one chain of tags
// for all of it; else by transfers of chunk quadwords, each started when the
// command waits and the last has ended, after a call of waiting.
struct Feed {
    uint32_t chunk = 0;
    void (*waiting)(void* arg) = nullptr;
    void* arg = nullptr;
};

// Decodes every picture of an MPEG-1 or MPEG-2 intra stream: with the intra
// matrix its sequence header loads (ffmpeg writes one when given
// -intra_matrix), else with the standard one, which the player loads first.
// Without keep, each picture is decoded over the last one, as a player shows
// them, and only counted.
Result decode(const std::vector<uint8_t>& stream, bool idec, bool keep = true, const Feed& feed = {});

// Runs ffmpeg; the file's bytes, or empty on failure.
std::vector<uint8_t> ffmpeg(const std::string& args, const std::string& out_name);

}  // namespace movie
