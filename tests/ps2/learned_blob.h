// Learned-function blobs for tests: each span's code sets the guest's v0 to
// 100 plus the span's index and returns.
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

// A blob in the native code file format: one import, each span's code one
// copy of set_v0_code with its own value.
inline std::vector<uint8_t> make_blob(const std::vector<Span>& spans, uint32_t entries = 0) {
    std::vector<uint8_t> code;
    std::vector<uint32_t> offsets, rel_at;
    for (size_t k = 0; k < spans.size(); k++) {
        while (code.size() % 16) code.push_back(0xCC);
        offsets.push_back(uint32_t(code.size()));
        rel_at.push_back(uint32_t(code.size()) + 3);
        const auto c = set_v0_code(uint32_t(100 + k));
        code.insert(code.end(), c.begin(), c.end());
    }
    while (code.size() % 16 || code.empty()) code.push_back(0xCC);
    const uint32_t code_size = uint32_t(code.size());
    for (uint32_t at : rel_at) {
        const int32_t rel = int32_t(code_size) - int32_t(at + 4);
        std::memcpy(&code[at], &rel, 4);
    }
    code.resize(code_size + 8);  // the import slot
    const std::string import = "cpu.state+" + std::to_string(cpu::gpr_offset(V0));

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

inline bool load(const std::vector<uint8_t>& blob, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    const bool ok = ps2::native::load_learned_blob(blob, "t.blob");
    const std::string e = ::testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return ok;
}

}  // namespace learned_blob
