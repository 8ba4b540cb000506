/*
 * Decodes an intra movie by driving the emulated IPU through its registers and DMA channels.
 * decode lays the stream into EE RAM, starts the input and goes from start code to start code,
 * keeping the header fields in Player and decoding slices into the current Frame. Player looks at
 * bits with FDEC and only counts those it has used; the next command carries that count and makes
 * the IPU skip them. Each command therefore has to take the count exactly once, or player and IPU
 * lose their common place in the stream.
 */
#include "tests/ps2/ipu/movie.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "ps2/mem/mem.h"
#include "ps2/mem/mem_hw.h"

namespace movie {

namespace mem = ps2::mem;

namespace {

constexpr uint32_t CMD = 0x10002000, CTRL = 0x10002010, BP = 0x10002020;
constexpr uint32_t CH3 = 0x1000B000, CH4 = 0x1000B400;
constexpr uint32_t CHUNK = 64;  // quadwords per chain tag

// Holds the stream position and the header fields that later commands need. The position is the
// IPU's bit pointer plus pending.
struct Player {
    uint32_t pending = 0;  // bits read by the player that the IPU has not skipped yet
    bool shown = false;
    uint32_t shown_bits = 0;
    bool mpeg2 = false;
    bool progressive = true;  // progressive_sequence (MPEG-1 streams always are)
    uint32_t idp = 0, qst = 0, ivf = 0, alt = 0, fpfd = 1;
    int w = 0, h = 0;
    // Feeding by transfers: the next quadword of the stream and its length.
    Feed feed;
    uint32_t next_q = 0, qwords = 0;
    // The IPU waits for more than the stream holds: after a slice, the end
    // of the stream (the IPU waits in the zeros for a start code).
    bool stuck = false;

    // Every command that may need more input goes through here, so that a transfer is started when
    // it waits.
    void command(uint32_t c) {
        mem::wr32(CMD, c);
        settle();
    }
    // While the command waits for input and the channel has ended, starts
    // the next transfer, as a game does on the channel's end.
    void settle() {
        // Bit 31 of CTRL is the busy flag and 0x100 the channel's running bit. A start may satisfy
        // the command, or end with it still waiting, so both are read again each round.
        while ((ctrl() & (1u << 31)) && !(mem::rd32(CH4) & 0x100)) {
            if (feed.chunk == 0 || next_q >= qwords) {
                stuck = true;
                return;
            }
            // Called while the command is held in its middle and before the channel registers are
            // written, so the callback may save and reload the machine state here.
            if (feed.waiting) feed.waiting(feed.arg);
            uint32_t n = std::min(feed.chunk, qwords - next_q);
            mem::wr32(CH4 + 0x10, STREAM + next_q * 16);
            mem::wr32(CH4 + 0x20, n);
            next_q += n;
            mem::wr32(CH4, 0x100);
        }
    }
    uint32_t ctrl() { return uint32_t(mem::rd64(CTRL)); }
    uint32_t data() { return uint32_t(mem::rd64(CMD)); }

    // Returns the next n bits, 1 to 32, without using them up. One FDEC serves repeated looks at
    // the same place; n = 0 would shift by 32, which is undefined.
    uint32_t show(uint32_t n) {
        if (!shown) {
            command(0x40000000 | pending);  // FDEC
            pending = 0;
            shown_bits = data();
            shown = true;
        }
        return shown_bits >> (32 - n);
    }
    // Clearing shown makes the next look issue an FDEC that first skips these n bits.
    uint32_t get(uint32_t n) {
        uint32_t v = show(n);
        shown = false;
        pending += n;
        return v;
    }
    // Hands the count over to a command that reads the stream itself. The shown bits are dropped
    // too, as they are stale once that command has moved on.
    uint32_t take_fb() {
        uint32_t fb = pending;
        pending = 0;
        shown = false;
        return fb;
    }
    void align() {
        // The IPU has not skipped the pending bits yet, so they count towards the position:
        // pointer 37 with 5 pending is 42, and 6 more bits reach 48.
        uint32_t pos = uint32_t(mem::rd64(BP) & 0x7F) + pending;
        pending += (8 - (pos & 7)) & 7;
        shown = false;
    }
    // The code byte of the next start code, or -1 at the end of the stream.
    int next_start_code(uint32_t limit) {
        // Start codes lie on byte boundaries, so the search steps by whole bytes. The code found
        // is left unread but shown, and the caller's get(32) then takes it without another FDEC.
        align();
        for (uint32_t k = 0; k < limit && !stuck; k++) {
            uint32_t v = show(32);
            if ((v >> 8) == 1) return int(v & 0xFF);
            get(8);
        }
        return -1;
    }
    void load_matrix(bool non_intra) {
        command(0x50000000 | uint32_t(non_intra) << 27 | take_fb());  // SETIQ
    }
    // The result holds the code's length in the upper half and its value in the lower, as in
    // 0x00030002 for a three-bit code of value 2. Zero means that no code matched.
    uint32_t vdec(uint32_t tbl) {
        command(0x30000000 | tbl << 26 | take_fb());
        return data();
    }
    void set_ctrl() {
        // Bits 24 and up say intra picture, the type that VDEC's macroblock type table depends on.
        mem::wr32(CTRL, uint32_t(!mpeg2) << 23 | qst << 22 | ivf << 21 | alt << 20 | idp << 16 | 1u << 24);
    }
    void out_to(uint32_t qwc) {
        mem::wr32(CH3 + 0x10, OUT);
        mem::wr32(CH3 + 0x20, qwc);
        mem::wr32(CH3, 0x100);
    }
};

}  // namespace

// args goes to the shell as it stands, so paths in it must already be quoted. The directory
// carries the process id, which keeps test programs running at once apart.
std::vector<uint8_t> ffmpeg(const std::string& args, const std::string& out_name) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("zl_ipu_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::path out = dir / out_name;
    std::string line = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " '" + out.string() + "'";
    if (std::system(line.c_str()) != 0) return {};
    std::ifstream f(out, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::filesystem::remove(out);
    std::error_code ec;
    std::filesystem::remove(dir, ec);  // only once the process's other files are gone
    return bytes;
}

Result decode(const std::vector<uint8_t>& stream, bool idec, bool keep, const Feed& feed) {
    Result res;
    // The stream, then zeros so that the last reads find their bits.
    size_t len = (stream.size() + 64 + 15) & ~size_t(15);
    // At least 64 zero bytes follow the stream, rounded to whole quadwords: 100 bytes become 176.
    // All of it must end below OUT, where decoded output is written.
    std::memset(mem::ram_base + STREAM, 0, len);
    std::memcpy(mem::ram_base + STREAM, stream.data(), stream.size());
    uint32_t qwords = uint32_t(len / 16), t = TAGS;
    // Tags are 16 bytes apart, though only the lower 8 are filled in. For 150 quadwords they carry
    // 64, 64 and 22, the last one ending the chain.
    for (uint32_t q = 0; q < qwords; q += CHUNK, t += 16) {
        uint32_t n = std::min(CHUNK, qwords - q);
        uint32_t id = q + n >= qwords ? 0 : 3;  // ref, and refe for the last
        uint64_t tag = uint64_t(n) | uint64_t(id) << 28 | uint64_t(STREAM + q * 16) << 32;
        std::memcpy(mem::ram_base + t, &tag, 8);
    }
    mem::wr32(CTRL, 1u << 30);  // reset
    // As a game's movie library does, the player loads the standard intra
    // matrix through the input FIFO before the stream: the IPU has none of
    // its own, and a stream that loads no matrix is decoded with this one.
    // In the zigzag order in which a sequence header carries a matrix.
    static const uint8_t DEFAULT_INTRA[64] = {
        8,  16, 16, 19, 16, 19, 22, 22, 22, 22, 22, 22, 26, 24, 26, 27, 27, 27, 26, 26, 26, 26,
        27, 27, 27, 29, 29, 29, 34, 34, 34, 29, 29, 29, 27, 27, 29, 29, 32, 32, 34, 34, 37, 38,
        37, 35, 35, 34, 35, 38, 38, 40, 40, 40, 48, 48, 46, 46, 56, 56, 58, 69, 69, 83};
    for (uint32_t q = 0; q < 4; q++) mem::wr128(0x10007010, DEFAULT_INTRA + 16 * q);
    mem::wr32(CMD, 0x50000000);  // SETIQ
    if (uint32_t(mem::rd64(CTRL)) & (1u << 31)) {
        res.error = "SETIQ of the default matrix still waits";
        return res;
    }
    // Has to precede the start of the input channel, as it empties the input and would discard
    // stream data already taken in.
    mem::wr32(CMD, 0);  // BCLR
    Player p;
    p.feed = feed;
    p.qwords = qwords;
    if (feed.chunk == 0) {
        mem::wr32(CH4 + 0x30, TAGS);
        // With a count of zero the channel begins by reading the first tag.
        mem::wr32(CH4 + 0x20, 0);
        mem::wr32(CH4, 0x104);  // chain mode, start
    }
    Frame frame;
    bool open = false;  // a picture is being decoded into frame
    auto finish = [&] {
        res.pictures += 1;
        // The move leaves the frame's planes unspecified; the next picture header sizes and clears
        // them again.
        if (keep) res.frames.push_back(std::move(frame));
        open = false;
    };
    int code = p.next_start_code(1 << 20);
    while (code >= 0 && !p.stuck) {
        if (code == 0xB3) {  // sequence header
            p.get(32);
            p.w = int(p.get(12));
            p.h = int(p.get(12));
            p.get(8);
            p.get(18);
            p.get(1);
            p.get(10);
            p.get(1);
            if (p.get(1)) p.load_matrix(false);
            if (p.get(1)) p.load_matrix(true);
            // A sequence counts as MPEG-1 until an extension follows its header.
            p.mpeg2 = false;
            p.progressive = true;
        } else if (code == 0xB5) {  // extension
            p.get(32);
            uint32_t id = p.get(4);
            p.mpeg2 = true;
            if (id == 1) {
                p.get(8);
                p.progressive = p.get(1);
            } else if (id == 8) {
                p.get(16);
                p.idp = p.get(2);
                p.get(2);
                p.get(1);
                p.fpfd = p.get(1);
                p.get(1);
                p.qst = p.get(1);
                p.ivf = p.get(1);
                p.alt = p.get(1);
            } else if (id == 3) {
                if (p.get(1)) p.load_matrix(false);
                if (p.get(1)) p.load_matrix(true);
            }
        } else if (code == 0x00) {  // picture
            // Nothing marks the end of a picture, so the next picture header closes the one
            // before.
            if (open) finish();
            open = true;
            frame.w = p.w;
            frame.h = p.h;
            frame.y.assign(size_t(p.w * p.h), 0);
            frame.cb.assign(size_t(p.w * p.h / 4), 0);
            frame.cr.assign(size_t(p.w * p.h / 4), 0);
            frame.rgb.assign(size_t(p.w * p.h), 0);
            p.get(32);
            p.get(10);
            if (p.get(3) != 1) {
                res.error = "not an intra picture";
                return res;
            }
            // MPEG-1 has no extension to set these, so values left from an earlier MPEG-2 sequence
            // must not linger.
            if (!p.mpeg2) p.idp = p.qst = p.ivf = p.alt = 0, p.fpfd = 1;
        } else if (code >= 1 && code <= 0xAF && open) {  // slice
            p.get(32);
            p.set_ctrl();
            uint32_t qsc = p.get(5);
            while (p.get(1)) p.get(8);
            int mbw = (p.w + 15) / 16;
            // An interlaced sequence codes its pictures in whole macroblock
            // pairs of rows; what lies below the picture is coded but not shown.
            int mbh = p.progressive ? (p.h + 15) / 16 : (p.h + 31) / 32 * 2;
            // Slice code 1 is row 0. The column starts one before the edge, so a first increment
            // of 1 gives column 0.
            int row = code - 1, col = -1;
            bool first = true;
            for (;;) {
                uint32_t inc = 0;
                for (;;) {
                    uint32_t d = p.vdec(0);
                    if (d == 0) {
                        res.error = "bad macroblock address";
                        return res;
                    }
                    // 0x22 is stuffing and adds nothing; 0x23 is an escape worth 33, so an escape
                    // followed by 2 makes 35.
                    if ((d & 0xFFFF) == 0x22) continue;
                    if ((d & 0xFFFF) == 0x23) {
                        inc += 33;
                        continue;
                    }
                    inc += d & 0xFFFF;
                    break;
                }
                col += int(inc);
                // An increment may cross the right edge: with 4 macroblocks a row, column 3 plus 1
                // becomes column 0 of the next row.
                row += col / mbw;
                col %= mbw;
                if (idec) {
                    // The output channel is started before the command so that pixels go to memory
                    // instead of filling the FIFO. The count is larger than one slice needs; a
                    // macroblock takes 64 quadwords.
                    p.out_to(uint32_t(mbw) * 64 * 68);
                    p.command(0x10000000 | uint32_t(!p.fpfd) << 24 | qsc << 16 | p.take_fb());
                    // The channel's address shows how much came out, at 1024 bytes a macroblock.
                    uint32_t done = (mem::rd32(CH3 + 0x10) - OUT) / 1024;
                    for (uint32_t m = 0; m < done; m++) {
                        int mr = row + (col + int(m)) / mbw, mc = (col + int(m)) % mbw;
                        const uint32_t* px = reinterpret_cast<const uint32_t*>(mem::ram_base + OUT + m * 1024);
                        int cols = std::min(16, p.w - mc * 16);
                        for (int yy = 0; yy < 16 && mr * 16 + yy < p.h; yy++)
                            std::memcpy(&frame.rgb[size_t((mr * 16 + yy) * p.w + mc * 16)], px + yy * 16,
                                        size_t(std::max(cols, 0)) * 4);
                    }
                    // Here waiting is no error: the last slice is decoded and the IPU is only
                    // looking for a start code in the zeros.
                    if (p.stuck) {
                        finish();
                        return res;
                    }
                    if (p.ctrl() & (1u << 14)) {
                        res.error = "a slice ends in no start code";
                        return res;
                    }
                    break;
                }
                uint32_t modes = p.vdec(1) & 0xFFFF;
                if (!(modes & 1)) {
                    res.error = "bad macroblock type";
                    return res;
                }
                // The order of these reads is that of the stream: the DCT type bit, if present,
                // then the quantiser code. A new quantiser stays in force for the macroblocks
                // after it.
                uint32_t dt = p.fpfd ? 0 : p.get(1);
                if (modes & 0x10) qsc = p.get(5);
                // 48 quadwords are 384 samples of 16 bits: 256 of luma, then 64 for each chroma
                // plane.
                p.out_to(48);
                // The DC predictors start afresh at the head of a slice and after skipped
                // macroblocks.
                bool dcr = first || inc > 1;
                p.command(0x28000000 | uint32_t(dcr) << 26 | dt << 25 | qsc << 16 | p.take_fb());
                const int16_t* s = reinterpret_cast<const int16_t*>(mem::ram_base + OUT);
                for (int yy = 0; yy < 16; yy++)
                    for (int xx = 0; xx < 16; xx++)
                        if (row * 16 + yy < p.h && col * 16 + xx < p.w)
                            frame.y[size_t((row * 16 + yy) * p.w + col * 16 + xx)] = uint8_t(s[yy * 16 + xx]);
                for (int c = 0; c < 2; c++)
                    for (int yy = 0; yy < 8; yy++)
                        for (int xx = 0; xx < 8; xx++)
                            if (row * 8 + yy < p.h / 2 && col * 8 + xx < p.w / 2)
                                (c ? frame.cr : frame.cb)[size_t((row * 8 + yy) * (p.w / 2) + col * 8 + xx)] =
                                    uint8_t(s[256 + c * 64 + yy * 8 + xx]);
                first = false;
                uint32_t ctrl = p.ctrl();
                // An interlaced picture of 112 lines has 8 rows where a progressive one has 7, so
                // row 7 passes here although the copies above kept nothing of it.
                if (row >= mbh) {
                    res.error = "the slice runs past the picture";
                    return res;
                }
                if (p.stuck) {
                    finish();
                    return res;
                }
                if (ctrl & (1u << 14)) {
                    res.error = "a slice ends in no start code";
                    return res;
                }
                // Bit 15 reports a start code ahead, which ends the slice; without it another
                // macroblock follows.
                if (ctrl & (1u << 15)) break;
            }
        } else if (code == 0xB7) {
            break;
        } else {
            // Other codes are stepped over, and the search goes on through their contents.
            p.get(32);
        }
        code = p.next_start_code(1 << 20);
    }
    // Input ran out between slices, in a header or in the search for a start code, which is an
    // error, unlike the wait after a last slice.
    if (p.stuck) {
        res.error = "the IPU waits for more than the stream holds";
        return res;
    }
    if (open) finish();
    return res;
}

}  // namespace movie
