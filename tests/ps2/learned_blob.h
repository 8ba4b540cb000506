// Learned-function blobs for tests: spans whose code sets the guest's v0 to
// 100 plus the span's index, or calls one runtime procedure, and returns.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ps2/native/native.h"
#include "tests/ps2/interp_fixture.h"

namespace learned_blob {

using namespace interp_test;

struct Span {
    uint32_t kind, entry;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> ranges;  // start, words
};

// x86-64 code of one learned function: sets the guest's v0 to a value, the
// record's address coming from the blob's single import cpu.state+offset.
inline std::vector<uint8_t> set_v0_code(uint32_t value) {
    // mov rax, [rip + slot]; mov dword [rax], value; ret; padded to 16
    std::vector<uint8_t> c = {0x48, 0x8B, 0x05, 0, 0, 0, 0, 0xC7, 0x00};
    for (int k = 0; k < 4; k++) c.push_back(uint8_t(value >> (8 * k)));
    c.push_back(0xC3);
    return c;
}

// x86-64 code of one learned function and the place in it of the 32-bit
// rip-relative field that addresses the blob's import slot.
struct Code {
    std::vector<uint8_t> bytes;
    uint32_t slot_at;
};

// A learned function that calls the blob's import (an ms_abi runtime
// procedure) with a and b as its two arguments, then returns.
inline Code call_import_code(uint32_t a, uint32_t b) {
    // sub rsp, 40; mov ecx, a; mov edx, b; call [rip + slot]; add rsp, 40; ret
    std::vector<uint8_t> c = {0x48, 0x83, 0xEC, 0x28, 0xB9};
    for (int k = 0; k < 4; k++) c.push_back(uint8_t(a >> (8 * k)));
    c.push_back(0xBA);
    for (int k = 0; k < 4; k++) c.push_back(uint8_t(b >> (8 * k)));
    const uint32_t at = uint32_t(c.size()) + 2;
    c.insert(c.end(), {0xFF, 0x15, 0, 0, 0, 0, 0x48, 0x83, 0xC4, 0x28, 0xC3});
    return {c, at};
}

// A blob in the native code file format with one import: span k's code is
// codes[k].
inline std::vector<uint8_t> make_blob_of(const std::vector<Span>& spans, const std::vector<Code>& codes,
                                         const std::string& import, uint32_t entries = 0) {
    std::vector<uint8_t> code;
    std::vector<uint32_t> offsets, rel_at;
    for (size_t k = 0; k < spans.size(); k++) {
        while (code.size() % 16) code.push_back(0xCC);
        offsets.push_back(uint32_t(code.size()));
        rel_at.push_back(uint32_t(code.size()) + codes[k].slot_at);
        code.insert(code.end(), codes[k].bytes.begin(), codes[k].bytes.end());
    }
    while (code.size() % 16 || code.empty()) code.push_back(0xCC);
    const uint32_t code_size = uint32_t(code.size());
    for (uint32_t at : rel_at) {
        const int32_t rel = int32_t(code_size) - int32_t(at + 4);
        std::memcpy(&code[at], &rel, 4);
    }
    code.resize(code_size + 8);  // the import slot

    std::vector<uint32_t> ranges, pool;
    std::vector<uint32_t> span_words;
    for (size_t k = 0; k < spans.size(); k++) {
        span_words.insert(span_words.end(), {spans[k].kind, spans[k].entry, offsets[k], uint32_t(ranges.size() / 3),
                                             uint32_t(spans[k].ranges.size())});
        for (const auto& [start, words] : spans[k].ranges) {
            ranges.insert(ranges.end(), {start, uint32_t(words.size()), uint32_t(pool.size())});
            pool.insert(pool.end(), words.begin(), words.end());
        }
    }
    std::vector<uint32_t> h = {0, 17, 2, 1, entries, 0, 0, uint32_t(spans.size()), uint32_t(ranges.size() / 3),
                               uint32_t(pool.size()), uint32_t(code.size()), code_size, 0, 0};
    std::memcpy(&h[0], "LWKN", 4);
    std::vector<uint8_t> b(h.size() * 4);
    std::memcpy(b.data(), h.data(), b.size());
    b.push_back(uint8_t(import.size()));
    b.push_back(0);
    b.insert(b.end(), import.begin(), import.end());
    auto words = [&](const std::vector<uint32_t>& v) {
        const size_t at = b.size();
        b.resize(at + 4 * v.size());
        if (!v.empty()) std::memcpy(&b[at], v.data(), 4 * v.size());
    };
    for (uint32_t k = 0; k < entries; k++) words({0x1000, 0});
    words(span_words);
    words(ranges);
    words(pool);
    b.insert(b.end(), code.begin(), code.end());
    return b;
}

// A blob of set_v0_code spans: span k sets v0 to 100 + k.
inline std::vector<uint8_t> make_blob(const std::vector<Span>& spans, uint32_t entries = 0) {
    std::vector<Code> codes;
    for (size_t k = 0; k < spans.size(); k++) codes.push_back({set_v0_code(uint32_t(100 + k)), 3});
    return make_blob_of(spans, codes, "cpu.state+" + std::to_string(cpu::gpr_offset(V0)), entries);
}

inline bool load(const std::vector<uint8_t>& blob, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    const bool ok = ps2::native::load_learned_blob(blob, "t.blob");
    const std::string e = ::testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return ok;
}

}  // namespace learned_blob
