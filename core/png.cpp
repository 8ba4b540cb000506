// The PNG writer: 8-bit RGB or RGBA pictures to a file, with its own deflate
// encoder. Screenshots and texture dumps are written far more often than they
// are looked at, so the compressor favours speed: one block of fixed Huffman
// codes, a hash-chain match search cut at 16 candidates, and one step of lazy
// matching.
#include <cstring>
#include <memory>

#include "core/core.h"
#include "core/png_internal.h"

namespace core {

namespace {

// Turns raw pixels into a PNG file in memory and writes it in one call. png_write filters each row
// into one buffer, deflate packs that buffer into a zlib stream, and chunk frames the stream with
// its length and CRC. Inside deflate, Matcher proposes earlier copies of the coming bytes and
// Bit_Writer packs the resulting symbols into the output. The code and CRC tables are built on
// first use and only read afterwards.
constexpr int WINDOW = 32768;
constexpr int MAX_MATCH = 258;
constexpr int MAX_CHAIN = 16;

// Indexed by length symbol minus 257; a length is its base plus the value of the extra bits.
// Length 258 has an entry of its own with no extra bits.
const uint16_t LENGTH_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t DIST_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Mirrors the low len bits: 0x30 in 8 bits, 00110000, becomes 00001100, 0x0C.
uint32_t reverse_bits(uint32_t code, int len) {
    uint32_t r = 0;
    for (int i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
    return r;
}

struct Deflate_Tables {
    uint16_t lit_code[288];  // bit-reversed fixed codes
    uint8_t lit_len[288];
    uint8_t length_code[MAX_MATCH + 1];  // by match length 3..258
    uint8_t dist_low[256];               // by distance - 1, distances up to 256
    // One code per bucket of 128 is enough, because from distance 257 on each code covers a
    // multiple of 128 distances. Distance 384 falls in bucket 2 and 385 in bucket 3, where the
    // next code begins.
    uint8_t dist_high[256];              // by (distance - 1) >> 7, larger distances
};

const Deflate_Tables& deflate_tables() {
    static const std::unique_ptr<Deflate_Tables> t = [] {
        auto d = std::make_unique<Deflate_Tables>();
        for (int s = 0; s < 288; ++s) {
            uint32_t code = 0;
            int len = 0;
            if (s < 144) {
                code = 0x30 + s, len = 8;
            } else if (s < 256) {
                code = 0x190 + (s - 144), len = 9;
            } else if (s < 280) {
                code = s - 256, len = 7;
            } else {
                code = 0xC0 + (s - 280), len = 8;
            }
            d->lit_code[s] = uint16_t(reverse_bits(code, len));
            d->lit_len[s] = uint8_t(len);
        }
        for (int c = 0; c < 29; ++c) {
            // Code 27 stops at 257, so that 258 gets code 28, which needs no extra bits.
            int last = c == 28 ? MAX_MATCH : c == 27 ? MAX_MATCH - 1 : LENGTH_BASE[c + 1] - 1;
            for (int l = LENGTH_BASE[c]; l <= last; ++l) d->length_code[l] = uint8_t(c);
        }
        for (int c = 0; c < 30; ++c) {
            int last = c == 29 ? WINDOW : DIST_BASE[c + 1] - 1;
            for (int dist = DIST_BASE[c]; dist <= last; ++dist) {
                if (dist <= 256)
                    d->dist_low[dist - 1] = uint8_t(c);
                else
                    d->dist_high[(dist - 1) >> 7] = uint8_t(c);
            }
        }
        return d;
    }();
    return *t;
}

// Codes go in least significant bit first; Huffman codes arrive already
// reversed so that they leave most significant bit first.
struct Bit_Writer {
    std::vector<uint8_t>& out;
    uint64_t acc = 0;
    int count = 0;
    // bits must have nothing set above len, or the stray bits would be ORed into the codes that
    // follow. At most 7 bits wait in acc between calls, so even a 32-bit put fits.
    void put(uint32_t bits, int len) {
        acc |= uint64_t(bits) << count;
        count += len;
        while (count > 7) {
            out.push_back(uint8_t(acc));
            acc >>= 8;
            count -= 8;
        }
    }
    // Pads the last partial byte with zero bits, so whatever is appended next starts on a byte
    // boundary.
    void flush() {
        if (count > 0) out.push_back(uint8_t(acc));
        acc = 0;
        count = 0;
    }
};

// Reads three bytes, so the caller must have that many left. The shift leaves 15 bits, 0 to 32767,
// which is exactly the size of head.
uint32_t hash3(const uint8_t* p) {
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    return (v * 2654435761u) >> 17;
}

// Hash chains over the input: head holds the newest position for each hash, and prev, a ring
// indexed by position modulo WINDOW, holds the next older one. -1 ends a chain.
struct Matcher {
    std::vector<int32_t> head = std::vector<int32_t>(WINDOW, -1);
    std::vector<int32_t> prev = std::vector<int32_t>(WINDOW, -1);
    const uint8_t* in = nullptr;
    int64_t n = 0;

    // Positions must go in once each and in ascending order. Inserting the same one twice in a row
    // would link it to itself.
    void insert(int64_t p) {
        uint32_t h = hash3(in + p);
        prev[size_t(p % WINDOW)] = head[h];
        head[h] = int32_t(p);
    }

    struct Match {
        int len = 0;
        int dist = 0;
    };

    // Call it before p itself is inserted, or the first candidate would be p at distance 0. A len
    // of 0 means no match.
    Match find(int64_t p) const {
        if (n - p <= 2) return {};
        int limit = int(std::min<int64_t>(n - p, MAX_MATCH));
        int best = 0;
        int best_dist = 0;
        int64_t q = head[hash3(in + p)];
        // Within this distance the ring slot of q has not been reused yet, since its next owner, q
        // + WINDOW, is p or later.
        for (int tries = 0; tries < MAX_CHAIN && q >= 0 && p - q <= WINDOW; ++tries) {
            const uint8_t* a = in + q;
            const uint8_t* b = in + p;
            // A candidate can only beat the best if it also agrees at offset best, so one byte
            // rejects most losers. best is below limit here, which keeps the read inside the
            // input.
            if (a[best] == b[best]) {
                int len = 0;
                while (len + 8 <= limit) {
                    uint64_t x = 0, y = 0;
                    std::memcpy(&x, a + len, 8);
                    std::memcpy(&y, b + len, 8);
                    if (x != y) {
                        // The lowest set bit lies in the first differing byte on a little-endian
                        // machine: a lowest set bit of 16 gives 2 equal bytes.
                        len += __builtin_ctzll(x ^ y) >> 3;
                        goto counted;
                    }
                    len += 8;
                }
                while (len < limit && a[len] == b[len]) ++len;
            counted:
                // Strictly longer, so among equal lengths the nearest candidate stays, and it
                // never needs more distance bits.
                if (len > best) {
                    best = len;
                    best_dist = int(p - q);
                    if (best == limit) break;
                }
            }
            q = prev[size_t(q % WINDOW)];
        }
        if (best < 3) return {};
        return {best, best_dist};
    }
};

void emit_literal(Bit_Writer& w, const Deflate_Tables& t, int sym) { w.put(t.lit_code[sym], t.lit_len[sym]); }

// Length 20 and distance 300 give symbol 269 with 2 extra bits holding 1, then distance code 16
// with 7 extra bits holding 43. The distance code is reversed like other Huffman codes; extra bits
// go out as they are.
void emit_match(Bit_Writer& w, const Deflate_Tables& t, int len, int dist) {
    int lc = t.length_code[len];
    emit_literal(w, t, 257 + lc);
    if (LENGTH_EXTRA[lc]) w.put(uint32_t(len - LENGTH_BASE[lc]), LENGTH_EXTRA[lc]);
    int dc = dist <= 256 ? t.dist_low[dist - 1] : t.dist_high[(dist - 1) >> 7];
    w.put(reverse_bits(uint32_t(dc), 5), 5);
    if (DIST_EXTRA[dc]) w.put(uint32_t(dist - DIST_BASE[dc]), DIST_EXTRA[dc]);
}

uint32_t adler32(std::span<const uint8_t> in) {
    uint32_t a = 1, b = 0;
    size_t i = 0;
    while (i < in.size()) {
        // 5552 bytes is the longest run whose sums cannot overflow 32 bits.
        size_t end = std::min(in.size(), i + 5552);
        for (; i < end; ++i) {
            a += in[i];
            b += a;
        }
        a %= 65521;
        b %= 65521;
    }
    return b << 16 | a;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// Reads each byte as signed, so 255 costs 1, the same as 1. Small sums mark rows whose residuals
// stay near zero.
uint32_t score(const uint8_t* row, size_t len) {
    uint32_t s = 0;
    for (size_t i = 0; i < len; ++i) s += uint32_t(std::abs(int(int8_t(row[i]))));
    return s;
}

}  // namespace

// To checksum data in pieces, pass the previous result as crc: the inversion on entry undoes the
// one on exit.
uint32_t crc32_png(std::span<const uint8_t> bytes, uint32_t crc) {
    static const std::unique_ptr<uint32_t[]> table = [] {
        auto t = std::make_unique<uint32_t[]>(256);
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void deflate(std::vector<uint8_t>& out, std::span<const uint8_t> input) {
    const Deflate_Tables& t = deflate_tables();
    Matcher m;
    m.in = input.data();
    m.n = int64_t(input.size());
    const int64_t n = m.n;
    // The zlib header: deflate with a 32 KB window. The pair read as 0x7801 must be a multiple of
    // 31, and 30721 is 31 * 991.
    out.push_back(0x78);
    out.push_back(0x01);
    Bit_Writer w{out};
    w.put(3, 3);  // BFINAL 1, BTYPE 01: the one block, fixed codes
    auto insert_range = [&](int64_t from, int64_t to) {
        for (int64_t q = from; q <= to && q + 3 <= n; ++q) m.insert(q);
    };
    int64_t p = 0;
    while (p < n) {
        Matcher::Match a = m.find(p);
        if (a.len == 0) {
            if (p + 3 <= n) m.insert(p);
            emit_literal(w, t, input[size_t(p)]);
            ++p;
            continue;
        }
        if (p + 3 <= n) m.insert(p);
        Matcher::Match b = m.find(p + 1);
        // On a tie the earlier match wins. With lengths 4 and 5, the literal goes out first and
        // the later match follows, moving p on by 6.
        if (a.len >= b.len) {
            emit_match(w, t, a.len, a.dist);
            // The bytes a match covers are inserted too, so later searches can start copies inside
            // it. p is already in.
            insert_range(p + 1, p + a.len - 1);
            p += a.len;
        } else {
            emit_literal(w, t, input[size_t(p)]);
            emit_match(w, t, b.len, b.dist);
            insert_range(p + 1, p + b.len);
            p += 1 + b.len;
        }
    }
    emit_literal(w, t, 256);
    w.flush();
    // The checksum covers the uncompressed input and must follow the flush, as it is byte aligned.
    put_be32(out, adler32(input));
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b. For 10, 20 and 15 the
// estimate is 15, so c is returned.
uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    int p = int(a) + int(b) - int(c);
    int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

// Predicts from the unfiltered row, so dst must not overlap row or above. Neighbours outside the
// picture count as 0, and differences wrap modulo 256: 3 - 5 is stored as 254.
void filter_row(uint8_t* dst, const uint8_t* row, const uint8_t* above, size_t len, int bpp, int type) {
    for (size_t i = 0; i < len; ++i) {
        int a = i >= size_t(bpp) ? row[i - bpp] : 0;
        int b = above ? above[i] : 0;
        int c = above && i >= size_t(bpp) ? above[i - bpp] : 0;
        int pred = 0;
        switch (type) {
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) >> 1; break;
        case 4: pred = paeth(uint8_t(a), uint8_t(b), uint8_t(c)); break;
        default: break;
        }
        dst[i] = uint8_t(row[i] - pred);
    }
}

// The length field counts data alone, while the CRC starts at the type, which is why at is taken
// after the length is written. data must not point into out, which may reallocate.
void chunk(std::vector<uint8_t>& out, const char type[4], std::span<const uint8_t> data) {
    put_be32(out, uint32_t(data.size()));
    size_t at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32_png(std::span<const uint8_t>(out.data() + at, out.size() - at)));
}

// Expects rows packed without padding, first row on top; bytes past the last row are ignored.
// Returns false when the file cannot be written.
bool png_write(const std::string& path, std::span<const uint8_t> pixels, int width, int height, int channels) {
    CORE_CHECK(channels == 3 || channels == 4, "png: RGB or RGBA only");
    CORE_CHECK(width >= 1 && height >= 1, "png: picture of %dx%d", width, height);
    const size_t row_len = size_t(width) * size_t(channels);
    CORE_CHECK(uint64_t(pixels.size()) >= uint64_t(row_len) * uint64_t(height), "png: picture smaller than its size");

    // Each row takes one byte more, for its filter type.
    std::vector<uint8_t> filtered(size_t(height) * (row_len + 1));
    std::vector<uint8_t> scratch(row_len);
    for (size_t y = 0; y < size_t(height); ++y) {
        const uint8_t* row = pixels.data() + y * row_len;
        const uint8_t* above = y ? row - row_len : nullptr;
        uint8_t* dst = filtered.data() + y * (row_len + 1);
        dst[0] = 0;
        std::memcpy(dst + 1, row, row_len);
        uint32_t best = score(dst + 1, row_len);
        for (int type = 1; type <= 4; ++type) {
            filter_row(scratch.data(), row, above, row_len, channels, type);
            uint32_t s = score(scratch.data(), row_len);
            // Type 0 is the starting point and a later type must score strictly lower, so ties
            // keep the lower type number.
            if (s < best) {
                best = s;
                dst[0] = uint8_t(type);
                std::memcpy(dst + 1, scratch.data(), row_len);
            }
        }
    }

    std::vector<uint8_t> z;
    z.reserve(filtered.size() / 4 + 1024);
    deflate(z, filtered);

    std::vector<uint8_t> file;
    file.reserve(z.size() + 64);
    const uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    file.insert(file.end(), signature, signature + 8);
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, uint32_t(width));
    put_be32(ihdr, uint32_t(height));
    // Bit depth 8, colour type 2 for RGB or 6 for RGBA, then the standard compression and filter
    // methods and no interlacing.
    ihdr.insert(ihdr.end(), {8, uint8_t(channels == 3 ? 2 : 6), 0, 0, 0});
    chunk(file, "IHDR", ihdr);
    chunk(file, "IDAT", z);
    chunk(file, "IEND", {});
    return !write_whole(path, file).failed();
}

}  // namespace core
