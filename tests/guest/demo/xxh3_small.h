// XXH3-64 with seed 0 and the default secret, for guest code without a C
// library or 64-bit multiply helpers: 64-bit products are built from 32-bit
// ones. Written from the published XXH3 definition; checked against xxhsum.
#ifndef XXH3_SMALL_H
#define XXH3_SMALL_H

// Hashes a byte range to 64 bits, picking one of several mixing schemes by length. Up to 240
// bytes, a handful of possibly overlapping reads are keyed with pieces of the secret, multiplied
// and avalanched. Longer input runs through eight accumulators, one 64-byte stripe at a time,
// which are then folded into one value. State lives on the caller's stack and the secret is
// constant, so calls are independent of each other.
typedef unsigned long long xu64;
typedef unsigned int xu32;
typedef unsigned char xu8;

static const xu8 xxh3_secret[192] = {
    0xb8, 0xfe, 0x6c, 0x39, 0x23, 0xa4, 0x4b, 0xbe, 0x7c, 0x01, 0x81, 0x2c, 0xf7, 0x21, 0xad, 0x1c,
    0xde, 0xd4, 0x6d, 0xe9, 0x83, 0x90, 0x97, 0xdb, 0x72, 0x40, 0xa4, 0xa4, 0xb7, 0xb3, 0x67, 0x1f,
    0xcb, 0x79, 0xe6, 0x4e, 0xcc, 0xc0, 0xe5, 0x78, 0x82, 0x5a, 0xd0, 0x7d, 0xcc, 0xff, 0x72, 0x21,
    0xb8, 0x08, 0x46, 0x74, 0xf7, 0x43, 0x24, 0x8e, 0xe0, 0x35, 0x90, 0xe6, 0x81, 0x3a, 0x26, 0x4c,
    0x3c, 0x28, 0x52, 0xbb, 0x91, 0xc3, 0x00, 0xcb, 0x88, 0xd0, 0x65, 0x8b, 0x1b, 0x53, 0x2e, 0xa3,
    0x71, 0x64, 0x48, 0x97, 0xa2, 0x0d, 0xf9, 0x4e, 0x38, 0x19, 0xef, 0x46, 0xa9, 0xde, 0xac, 0xd8,
    0xa8, 0xfa, 0x76, 0x3f, 0xe3, 0x9c, 0x34, 0x3f, 0xf9, 0xdc, 0xbb, 0xc7, 0xc7, 0x0b, 0x4f, 0x1d,
    0x8a, 0x51, 0xe0, 0x4b, 0xcd, 0xb4, 0x59, 0x31, 0xc8, 0x9f, 0x7e, 0xc9, 0xd9, 0x78, 0x73, 0x64,
    0xea, 0xc5, 0xac, 0x83, 0x34, 0xd3, 0xeb, 0xc3, 0xc5, 0x81, 0xa0, 0xff, 0xfa, 0x13, 0x63, 0xeb,
    0x17, 0x0d, 0xdd, 0x51, 0xb7, 0xf0, 0xda, 0x49, 0xd3, 0x16, 0x55, 0x26, 0x29, 0xd4, 0x68, 0x9e,
    0x2b, 0x16, 0xbe, 0x58, 0x7d, 0x47, 0xa1, 0xfc, 0x8f, 0xf8, 0xb8, 0xd1, 0x7a, 0xd0, 0x31, 0xce,
    0x45, 0xcb, 0x3a, 0x8f, 0x95, 0x16, 0x04, 0x28, 0xaf, 0xd7, 0xfb, 0xca, 0xbb, 0x4b, 0x40, 0x7e,
};

#define XP32_1 0x9E3779B1u
#define XP32_2 0x85EBCA77u
#define XP32_3 0xC2B2AE3Du
#define XP64_1 0x9E3779B185EBCA87ull
#define XP64_2 0xC2B2AE3D27D4EB4Full
#define XP64_3 0x165667B19E3779F9ull
#define XP64_4 0x85EBCA77C2B2AE63ull
#define XP64_5 0x27D4EB2F165667C5ull

static xu64 x_mul32(xu32 a, xu32 b) { return (xu64)a * b; }
static xu64 x_mul64(xu64 a, xu64 b) {
    xu32 al = (xu32)a, ah = (xu32)(a >> 32), bl = (xu32)b, bh = (xu32)(b >> 32);
    // The cross products may wrap at 32 bits, since only their low halves survive the shift; the
    // product of the two high halves would lie wholly above bit 63.
    return x_mul32(al, bl) + ((xu64)(al * bh + ah * bl) << 32);
}
// The 128-bit product folded: low half xor high half.
static xu64 x_fold(xu64 a, xu64 b) {
    xu32 al = (xu32)a, ah = (xu32)(a >> 32), bl = (xu32)b, bh = (xu32)(b >> 32);
    xu64 ll = x_mul32(al, bl), hl = x_mul32(ah, bl), lh = x_mul32(al, bh), hh = x_mul32(ah, bh);
    // Cannot overflow: two 32-bit values plus the largest 32 by 32 product come to exactly 2^64 -
    // 1.
    xu64 cross = (ll >> 32) + (xu32)hl + lh;
    xu64 hi = (hl >> 32) + (cross >> 32) + hh;
    xu64 lo = (cross << 32) | (xu32)ll;
    return lo ^ hi;
}
// Assembles the value byte by byte, lowest first, so p needs no alignment and the result doesn't
// depend on the machine's byte order.
static xu64 x_r64(const xu8* p) {
    xu64 v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
static xu32 x_r32(const xu8* p) { return (xu32)p[0] | (xu32)p[1] << 8 | (xu32)p[2] << 16 | (xu32)p[3] << 24; }
// r must be 1 to 63; 0 would shift by 64, which is undefined.
static xu64 x_rotl(xu64 v, int r) { return v << r | v >> (64 - r); }
static xu64 x_swap64(xu64 v) {
    xu64 r = 0;
    for (int i = 0; i < 8; ++i) r = r << 8 | ((v >> (8 * i)) & 0xFF);
    return r;
}
static xu64 x_avalanche(xu64 h) {
    h ^= h >> 37;
    h = x_mul64(h, 0x165667919E3779F9ull);
    return h ^ (h >> 32);
}
static xu64 x_avalanche64(xu64 h) {
    h ^= h >> 33;
    h = x_mul64(h, XP64_2);
    h ^= h >> 29;
    h = x_mul64(h, XP64_3);
    return h ^ (h >> 32);
}
static xu64 x_mix16(const xu8* in, const xu8* s) { return x_fold(x_r64(in) ^ x_r64(s), x_r64(in + 8) ^ x_r64(s + 8)); }

static void x_stripe(xu64* acc, const xu8* in, const xu8* s) {
    for (int i = 0; i < 8; ++i) {
        xu64 v = x_r64(in + 8 * i), k = v ^ x_r64(s + 8 * i);
        // The raw input goes to the neighbouring lane, so a keyed half of zero, which makes the
        // product zero, does not lose the input.
        acc[i ^ 1] += v;
        acc[i] += x_mul32((xu32)k, (xu32)(k >> 32));
    }
}

static xu64 xxh3_64(const void* data, xu32 len) {
    const xu8* in = (const xu8*)data;
    const xu8* s = xxh3_secret;
    // Returns before any read of the input, so data may be null when len is 0.
    if (len == 0) return x_avalanche64(x_r64(s + 56) ^ x_r64(s + 64));
    if (len <= 3) {
        // For one byte all three reads hit in[0]; for two, the middle and last are both in[1]. The
        // length in bits 8 to 15 tells such inputs apart.
        xu32 c = (xu32)in[0] << 16 | (xu32)in[len >> 1] << 24 | in[len - 1] | len << 8;
        return x_avalanche64((xu64)c ^ (x_r32(s) ^ x_r32(s + 4)));
    }
    if (len <= 8) {
        // The two reads overlap below 8 bytes: at length 5 they take bytes 1-4 and 0-3.
        xu64 v = x_r32(in + len - 4) + ((xu64)x_r32(in) << 32);
        xu64 h = v ^ (x_r64(s + 8) ^ x_r64(s + 16));
        h ^= x_rotl(h, 49) ^ x_rotl(h, 24);
        h = x_mul64(h, 0x9FB21C651E98DF25ull);
        h ^= (h >> 35) + len;
        h = x_mul64(h, 0x9FB21C651E98DF25ull);
        return h ^ (h >> 28);
    }
    if (len <= 16) {
        xu64 lo = x_r64(in) ^ (x_r64(s + 24) ^ x_r64(s + 32));
        xu64 hi = x_r64(in + len - 8) ^ (x_r64(s + 40) ^ x_r64(s + 48));
        return x_avalanche(len + x_swap64(lo) + hi + x_fold(lo, hi));
    }
    if (len <= 128) {
        xu64 acc = x_mul64(len, XP64_1);
        // Works inward from both ends in 16-byte pieces. Length 100 takes four from each end,
        // bytes 0-63 and 36-99, so the middle overlaps and nothing is missed.
        if (len > 32) {
            if (len > 64) {
                if (len > 96) acc += x_mix16(in + 48, s + 96) + x_mix16(in + len - 64, s + 112);
                acc += x_mix16(in + 32, s + 64) + x_mix16(in + len - 48, s + 80);
            }
            acc += x_mix16(in + 16, s + 32) + x_mix16(in + len - 32, s + 48);
        }
        acc += x_mix16(in, s) + x_mix16(in + len - 16, s + 16);
        return x_avalanche(acc);
    }
    if (len <= 240) {
        xu64 acc = x_mul64(len, XP64_1);
        xu32 rounds = len / 16, i;
        for (i = 0; i < 8; ++i) acc += x_mix16(in + 16 * i, s + 16 * i);
        acc = x_avalanche(acc);
        for (i = 8; i < rounds; ++i) acc += x_mix16(in + 16 * i, s + 16 * (i - 8) + 3);
        // Covers the tail that the rounds leave: at length 200 they stop after byte 191, and this
        // reads 184-199.
        acc += x_mix16(in + len - 16, s + 136 - 17);
        return x_avalanche(acc);
    }
    xu64 acc[8] = {XP32_3, XP64_1, XP64_2, XP64_3, XP64_4, XP32_2, XP64_5, XP32_1};
    const xu32 per_block = (192 - 64) / 8, block = 64 * per_block;
    // The - 1 holds back a final block that is exactly full: 1024 bytes give 0 blocks here, then
    // 15 stripes and the closing one.
    const xu32 blocks = (len - 1) / block;
    xu32 n, i;
    for (n = 0; n < blocks; ++n) {
        for (i = 0; i < per_block; ++i) x_stripe(acc, in + n * block + 64 * i, s + 8 * i);
        // Scrambles the lanes after each full block, before the secret offsets start again from 0.
        for (i = 0; i < 8; ++i) {
            xu64 a = acc[i];
            a ^= a >> 47;
            a ^= x_r64(s + 192 - 64 + 8 * i);
            acc[i] = x_mul64(a, XP32_1);
        }
    }
    const xu32 stripes = ((len - 1) - block * blocks) / 64;
    for (i = 0; i < stripes; ++i) x_stripe(acc, in + blocks * block + 64 * i, s + 8 * i);
    // Reads the last 64 bytes whatever the length, overlapping earlier stripes if need be; len
    // above 240 keeps the start inside the input.
    x_stripe(acc, in + len - 64, s + 192 - 64 - 7);
    xu64 r = x_mul64(len, XP64_1);
    for (i = 0; i < 4; ++i) r += x_fold(acc[2 * i] ^ x_r64(s + 11 + 16 * i), acc[2 * i + 1] ^ x_r64(s + 11 + 16 * i + 8));
    return x_avalanche(r);
}

#endif
