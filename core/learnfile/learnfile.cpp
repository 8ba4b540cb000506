/*
 * Turns records of guest instruction words into bytes and back. Encoding copies the words in
 * behind a 24-byte head, hashes them, and lets learn_put_head fill the head last, so the hash
 * matches what is stored. Reading walks the records from the start, checks each one before copying
 * its words, and gives up the whole input at the first fault. Numbers are copied in the host's
 * byte order.
 */
#include "core/learnfile/learnfile.h"

#include <cstring>
#include <xxhash.h>

#include "core/core.h"

namespace core::learnfile {

static void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
static uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void learn_put_head(std::span<uint8_t> head, Learn_Cpu cpu, uint8_t flags, uint32_t entry, uint32_t start,
                    uint32_t count, uint64_t hash) {
    CORE_CHECK(head.size() >= LEARN_HEAD, "learn: head buffer of %d bytes", head.size());
    head[0] = LEARN_MAGIC;
    head[1] = uint8_t(cpu);
    head[2] = flags;
    head[3] = 0;
    put32(&head[4], entry);
    put32(&head[8], start);
    put32(&head[12], count);
    std::memcpy(&head[16], &hash, 8);
}

// The hash covers the words and not the head; with no words it is the hash of zero bytes. Two
// words give 32 bytes: 24 of head and 8 of words.
std::vector<uint8_t> learn_encode(const Learn_Record& rec) {
    uint8_t flags = rec.flags;
    size_t count = rec.words.size();
    if (count > LEARN_WORDS_MAX) {
        count = 0;
        flags |= LEARN_TOO_LONG;
    }
    std::vector<uint8_t> out(LEARN_HEAD + 4 * count);
    if (count) std::memcpy(out.data() + LEARN_HEAD, rec.words.data(), 4 * count);
    uint64_t hash = XXH3_64bits(out.data() + LEARN_HEAD, 4 * count);
    learn_put_head(out, rec.cpu, flags, rec.entry, rec.start, uint32_t(count), hash);
    return out;
}

Learn_Read learn_read(std::span<const uint8_t> bytes) {
    Learn_Read r;
    uint64_t at = 0;
    const uint64_t size = bytes.size();
    while (at < size) {
        if (size - at < LEARN_HEAD) {
            r.error = fmt("learn: truncated record head at offset %d", at);
            break;
        }
        const uint8_t* h = bytes.data() + at;
        if (h[0] != LEARN_MAGIC) {
            r.error = fmt("learn: bad record magic %02x at offset %d", h[0], at);
            break;
        }
        // The upper four flag bits and the fourth byte must be zero; a record that uses them is
        // refused.
        if (h[1] > uint8_t(Learn_Cpu::Iop) || h[3] != 0 || (h[2] & 0xF0)) {
            r.error = fmt("learn: bad record fields at offset %d", at);
            break;
        }
        uint32_t count = get32(h + 12);
        // The count is bounded before it sizes anything, and the length is compared with what is
        // left by subtraction, so no sum can wrap.
        if (count > LEARN_WORDS_MAX) {
            r.error = fmt("learn: record at offset %d has %d words (at most %d)", at, count, LEARN_WORDS_MAX);
            break;
        }
        uint64_t body = 4ull * count;
        if (size - at - LEARN_HEAD < body) {
            r.error = fmt("learn: truncated record words at offset %d", at);
            break;
        }
        uint64_t hash;
        std::memcpy(&hash, h + 16, 8);
        if (XXH3_64bits(h + LEARN_HEAD, size_t(body)) != hash) {
            r.error = fmt("learn: record at offset %d fails its hash", at);
            break;
        }
        Learn_Record rec;
        rec.cpu = Learn_Cpu(h[1]);
        rec.flags = h[2];
        rec.entry = get32(h + 4);
        rec.start = get32(h + 8);
        rec.words.resize(count);
        if (count) std::memcpy(rec.words.data(), h + LEARN_HEAD, size_t(body));
        r.records.push_back(std::move(rec));
        at += LEARN_HEAD + body;
    }
    // Records parsed before the fault are dropped too, so a caller never gets half a file.
    if (!r.error.empty()) r.records.clear();
    return r;
}

}  // namespace core::learnfile
