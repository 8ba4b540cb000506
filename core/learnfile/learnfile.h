// The learned-records file: a plain concatenation of records, each a 24-byte
// head and the instruction words of the guest code range a function ran.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/core_co.h"

namespace core::learnfile {

constexpr uint8_t LEARN_MAGIC = 0x45;  // 'E'
constexpr size_t LEARN_HEAD = 24;
constexpr uint32_t LEARN_WORDS_MAX = 16384;
constexpr uint32_t LEARN_RANGE_MAX = 65536;

enum Learn_Flag : uint8_t {
    LEARN_STORED = 1,        // a store touched the range, or a word changed
    LEARN_UNTRACKED = 2,     // the range lies outside guest RAM
    LEARN_TOO_LONG = 4,      // more than 65,536 bytes: no words recorded
    LEARN_NO_RETURN = 8,     // the function never returned
};

void learn_put_head(std::span<uint8_t> head, Learn_Cpu cpu, uint8_t flags, uint32_t entry, uint32_t start,
                    uint32_t count, uint64_t hash);

struct Learn_Record {
    Learn_Cpu cpu = Learn_Cpu::Ee;
    uint8_t flags = 0;
    uint32_t entry = 0;
    uint32_t start = 0;
    std::vector<uint32_t> words;
};

// The whole record: head, hash and words. A range longer than 65,536 bytes
// is recorded without words and with LEARN_TOO_LONG.
std::vector<uint8_t> learn_encode(const Learn_Record& rec);

struct Learn_Read {
    std::vector<Learn_Record> records;
    std::string error;  // empty on success
};
// Parses a whole file; a truncated or corrupt file gives its error and no records.
Learn_Read learn_read(std::span<const uint8_t> bytes);

}  // namespace core::learnfile
