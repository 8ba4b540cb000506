// A writer of learned R3000 blobs for tests, written from the native code
// file layout: each span's x86-64 code is given by hand, with the places
// where it reads an import slot (a rip-relative 32-bit displacement, as in
// "mov rax, [rip + slot]") named. The leaf function here stands for the
// guest function "v0 = a0 * 3 + a1; return".
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace learned_writer {

struct Code {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint32_t, uint32_t>> slots;  // displacement's offset in bytes, import index
};

struct Span {
    uint32_t kind = 2;  // a learned R3000 function
    uint32_t entry;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> ranges;  // start, words
    Code code;
};

struct Blob {
    std::vector<std::string> imports = {"cpu.state"};
    std::vector<uint32_t> functions;  // entry table: guest addresses (any other kind of file)
    std::vector<Span> spans;
};

// v0 = a0 * 3 + a1, reading the register record through import 0.
inline Code mix_code() {
    return Code{{
                    0x48, 0x8B, 0x05, 0, 0, 0, 0,  // mov rax, [rip + slot]
                    0x8B, 0x48, 0x10,              // mov ecx, [rax + 16]   (a0)
                    0x8D, 0x0C, 0x49,              // lea ecx, [rcx + rcx * 2]
                    0x03, 0x48, 0x14,              // add ecx, [rax + 20]   (a1)
                    0x89, 0x48, 0x08,              // mov [rax + 8], ecx    (v0)
                    0xC3,                          // ret
                },
                {{3, 0}}};
}

// The guest function's own words: sll v0, a0, 1; addu v0, v0, a0; jr ra;
// addu v0, v0, a1.
inline std::vector<uint32_t> mix_words() { return {0x00041040, 0x00441021, 0x03E00008, 0x00451021}; }

inline std::vector<uint8_t> write(const Blob& blob) {
    std::vector<uint8_t> code;
    std::vector<uint32_t> offsets;
    std::vector<std::pair<uint32_t, uint32_t>> refs;  // displacement's place in code, import index
    for (const Span& s : blob.spans) {
        while (code.size() % 16) code.push_back(0xCC);
        offsets.push_back(uint32_t(code.size()));
        for (const auto& [at, import] : s.code.slots) refs.push_back({uint32_t(code.size()) + at, import});
        code.insert(code.end(), s.code.bytes.begin(), s.code.bytes.end());
    }
    for (size_t k = 0; k < blob.functions.size(); k++) {
        while (code.size() % 16) code.push_back(0xCC);
        offsets.push_back(uint32_t(code.size()));
        code.push_back(0xC3);
    }
    while (code.size() % 16 || code.empty()) code.push_back(0xCC);
    const uint32_t code_size = uint32_t(code.size());
    for (const auto& [at, import] : refs) {
        const int32_t rel = int32_t(code_size + 8 * import) - int32_t(at + 4);
        std::memcpy(&code[at], &rel, 4);
    }
    code.resize(code_size + 8 * blob.imports.size());

    std::vector<uint32_t> entries, spans, ranges, pool;
    for (size_t k = 0; k < blob.functions.size(); k++)
        entries.insert(entries.end(), {blob.functions[k], offsets[blob.spans.size() + k]});
    for (size_t k = 0; k < blob.spans.size(); k++) {
        const Span& s = blob.spans[k];
        spans.insert(spans.end(), {s.kind, s.entry, offsets[k], uint32_t(ranges.size() / 3), uint32_t(s.ranges.size())});
        for (const auto& [start, words] : s.ranges) {
            ranges.insert(ranges.end(), {start, uint32_t(words.size()), uint32_t(pool.size())});
            pool.insert(pool.end(), words.begin(), words.end());
        }
    }
    std::vector<uint32_t> h = {0,
                               17,
                               2,
                               uint32_t(blob.imports.size()),
                               uint32_t(blob.functions.size()),
                               0,
                               0,
                               uint32_t(blob.spans.size()),
                               uint32_t(ranges.size() / 3),
                               uint32_t(pool.size()),
                               uint32_t(code.size()),
                               code_size,
                               0,
                               0};
    std::memcpy(&h[0], "LWKN", 4);
    std::vector<uint8_t> b(h.size() * 4);
    std::memcpy(b.data(), h.data(), b.size());
    for (const std::string& name : blob.imports) {
        b.push_back(uint8_t(name.size()));
        b.push_back(uint8_t(name.size() >> 8));
        b.insert(b.end(), name.begin(), name.end());
    }
    auto words = [&](const std::vector<uint32_t>& v) {
        const size_t at = b.size();
        b.resize(at + 4 * v.size());
        if (!v.empty()) std::memcpy(&b[at], v.data(), 4 * v.size());
    };
    words(entries);
    words(spans);
    words(ranges);
    words(pool);
    b.insert(b.end(), code.begin(), code.end());
    return b;
}

}  // namespace learned_writer
