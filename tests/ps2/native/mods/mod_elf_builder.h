// A small writer of mod executables for the tests and the fuzz seeds: the
// ELF layout from the published format, so that each check of the reader
// can be met or broken one field at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mods_test {

// One program header and the file bytes behind it. The defaults are a loadable segment (type 1)
// that is readable and executable (flags 5); a memsz above the byte count describes memory past
// the file's bytes.
struct Seg {
    uint32_t vaddr;
    std::vector<uint8_t> bytes;
    uint32_t memsz;  // 0: the byte count
    uint32_t flags = 5;
    uint32_t type = 1;
};
struct Sec {
    std::string name;
    uint32_t type;
    uint32_t addr;
    std::vector<uint8_t> bytes;
    uint32_t entsize = 0;
};
struct Elf {
    std::vector<Seg> segs;
    std::vector<Sec> secs;
};

// Writes in host byte order, so a little-endian host is assumed. The vector must already reach at
// + 4, since nothing is grown here.
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
inline void add32(std::vector<uint8_t>& b, uint32_t v) {
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, v);
}

// Byte offsets of the parts, for tests that break one field afterwards.
struct Layout {
    // sec_off follows Elf::secs and has no entry for the null section, so the header of secs[i]
    // sits at shoff + 40 * (i + 1).
    size_t phoff, shoff;
    std::vector<size_t> seg_off, sec_off;
};

// Appends the parts in file order: file header, program headers, segment bytes, section bytes,
// name table, section headers. Offsets are noted as the parts are appended and the header fields
// that need them are filled in later. Nothing is validated, so a broken description gives an
// equally broken file.
inline std::vector<uint8_t> elf_bytes(const Elf& e, Layout* layout = nullptr) {
    Layout l;
    std::vector<uint8_t> b(52, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(b.data(), ident, sizeof ident);
    // Type 2 is an executable and machine 8 is MIPS; tests overwrite these two halfwords to have
    // the file refused.
    put16(b, 16, 2);
    put16(b, 18, 8);
    put32(b, 20, 1);
    put16(b, 40, 52);
    l.phoff = 52;
    // Room for the program headers comes first so that the segment offsets are final: with two
    // segments the first bytes land at 52 + 64 = 116.
    b.resize(52 + 32 * e.segs.size());
    for (const Seg& s : e.segs) {
        l.seg_off.push_back(b.size());
        b.insert(b.end(), s.bytes.begin(), s.bytes.end());
    }
    for (size_t i = 0; i < e.segs.size(); i++) {
        const Seg& s = e.segs[i];
        const size_t h = 52 + 32 * i;
        put32(b, h, s.type);
        put32(b, h + 4, uint32_t(l.seg_off[i]));
        put32(b, h + 8, s.vaddr);
        put32(b, h + 12, s.vaddr);
        put32(b, h + 16, uint32_t(s.bytes.size()));
        put32(b, h + 20, s.memsz ? s.memsz : uint32_t(s.bytes.size()));
        put32(b, h + 24, s.flags);
        put32(b, h + 28, 4);
    }
    // Index 0 must be an empty name, because the zeroed null section header points there. For
    // good_mod the names then start at 1, 7, 15, 26 and 40.
    std::vector<uint8_t> names(1, 0);
    std::vector<uint32_t> name_at;
    for (const Sec& s : e.secs) {
        name_at.push_back(uint32_t(names.size()));
        names.insert(names.end(), s.name.begin(), s.name.end());
        names.push_back(0);
    }
    const uint32_t shstr_name = uint32_t(names.size());
    const std::string shstrtab = ".shstrtab";
    names.insert(names.end(), shstrtab.begin(), shstrtab.end());
    names.push_back(0);
    for (const Sec& s : e.secs) {
        l.sec_off.push_back(b.size());
        b.insert(b.end(), s.bytes.begin(), s.bytes.end());
    }
    const size_t names_off = b.size();
    b.insert(b.end(), names.begin(), names.end());
    while (b.size() % 4) b.push_back(0);
    l.shoff = b.size();
    const size_t count = e.secs.size() + 2;  // the null section, the sections, the names
    // The zero fill is what makes the null section header; the loop below starts one header later.
    b.resize(b.size() + 40 * count, 0);
    for (size_t i = 0; i < e.secs.size(); i++) {
        const size_t h = l.shoff + 40 * (i + 1);
        put32(b, h, name_at[i]);
        put32(b, h + 4, e.secs[i].type);
        put32(b, h + 12, e.secs[i].addr);
        put32(b, h + 16, uint32_t(l.sec_off[i]));
        put32(b, h + 20, uint32_t(e.secs[i].bytes.size()));
        put32(b, h + 36, e.secs[i].entsize);
    }
    // The name table's header goes last, and the file header's names index, count - 1, has to
    // agree with it. For good_mod that is header 5 of 6.
    const size_t h = l.shoff + 40 * (count - 1);
    put32(b, h, shstr_name);
    put32(b, h + 4, 3);
    put32(b, h + 16, uint32_t(names_off));
    put32(b, h + 20, uint32_t(names.size()));
    put32(b, 28, 52);
    put32(b, 32, uint32_t(l.shoff));
    put16(b, 42, 32);
    put16(b, 44, uint16_t(e.segs.size()));
    put16(b, 46, 40);
    put16(b, 48, uint16_t(count));
    put16(b, 50, uint16_t(count - 1));
    if (layout) *layout = l;
    return b;
}

// Nine words, 36 bytes. Tests patch the kind at byte 0 and the function at byte 32.
inline std::vector<uint8_t> hook_record(uint32_t kind, uint32_t slot, uint32_t program, uint32_t target,
                                        const uint32_t code[4], uint32_t function) {
    std::vector<uint8_t> r;
    for (uint32_t v : {kind, slot, program, target, code[0], code[1], code[2], code[3], function}) add32(r, v);
    return r;
}

// The name index and section index stay 0. The low half of info is the type, 2 for a function and
// 1 for an object; the high half is the binding.
inline std::vector<uint8_t> symbol(uint32_t value, uint32_t size, uint8_t info) {
    std::vector<uint8_t> r(16, 0);
    put32(r, 4, value);
    put32(r, 8, size);
    r[12] = info;
    return r;
}

// Six words, 24 bytes; name and label are addresses in the loaded image, not file offsets.
inline std::vector<uint8_t> setting_record(int32_t def, int32_t min, int32_t max, int32_t step, uint32_t name,
                                           uint32_t label) {
    std::vector<uint8_t> r;
    for (int32_t v : {def, min, max, step}) add32(r, uint32_t(v));
    add32(r, name);
    add32(r, label);
    return r;
}

inline void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) { to.insert(to.end(), more.begin(), more.end()); }

// A well-formed mod: a code segment with two functions at 0x0E000000 and
// 0x0E000010, a data segment at 0x0E001000 holding one setting's record
// with its name and label, one before hook on target with code words code.
inline Elf good_mod(uint32_t target = 0x00100000, const uint32_t* code = nullptr, uint32_t program = 0x12345678) {
    // Tests reach into the result by position: segments are code then data, sections are .text,
    // .symtab, .mod_hooks, .mod_settings. A new entry belongs at the end.
    static const uint32_t zero[4] = {};
    if (!code) code = zero;
    Elf e;
    Seg text{0x0E000000, std::vector<uint8_t>(32, 0), 0, 5};
    put32(text.bytes, 4, 0x03E00008);  // jr ra
    put32(text.bytes, 20, 0x03E00008);
    e.segs.push_back(text);
    Seg data{0x0E001000, {}, 0x100, 6};
    append(data.bytes, setting_record(3, 0, 10, 1, 0x0E001020, 0x0E001030));
    // The record takes 0x18 bytes; padding to 0x20 puts the name at 0x0E001020, and its 16-byte
    // field puts the label at 0x0E001030.
    data.bytes.resize(0x20, 0);
    const char name[] = "speed\0\0\0\0\0\0\0\0\0\0\0Run speed";
    data.bytes.insert(data.bytes.end(), name, name + sizeof name);
    e.segs.push_back(data);
    std::vector<uint8_t> syms(16, 0);
    append(syms, symbol(0x0E000000, 16, 0x12));
    append(syms, symbol(0x0E000010, 16, 0x12));
    append(syms, symbol(0x0E001000, 4, 0x11));  // an object, not a function
    e.secs.push_back(Sec{".text", 1, 0x0E000000, {}, 0});
    e.secs.push_back(Sec{".symtab", 2, 0, syms, 16});
    e.secs.push_back(Sec{".mod_hooks", 1, 0, hook_record(0, 0, program, target, code, 0x0E000000), 0});
    // These bytes repeat the record in the data segment. A test that changes a setting's numbers
    // edits this copy, while name and label text are edited in the segment.
    e.secs.push_back(Sec{".mod_settings", 1, 0x0E001000, setting_record(3, 0, 10, 1, 0x0E001020, 0x0E001030), 0});
    return e;
}

}  // namespace mods_test
