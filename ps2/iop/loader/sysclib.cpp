// The IOP C library as the host serves it: character tests, memory and
// string functions, jump buffers, formatted output into memory and integer
// parsing, each run by function number on the IOP registers and IOP RAM.
// Every address is reduced to IOP RAM and every range clipped at its end.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "ps2/iop/loader/loader.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::loader {

namespace cpu = psx::cpu;

namespace {

constexpr uint32_t RAM_MASK = 0x1FFFFF;

// The flag marks the call as handled, so a result of zero still differs from the bare 0 that
// sysclib_fn returns for a number it does not serve.
uint64_t served(uint32_t v0) { return TH_SERVED | v0; }
uint32_t arg(int i) { return uint32_t(cpu::state.r[4 + i]); }
// Counts are signed here: 0xFFFFFFFF means -1 and becomes 0 bytes, not four gigabytes.
uint64_t signed_count(uint32_t v) { return int32_t(v) < 0 ? 0 : v; }
uint64_t room(uint32_t a) { return cpu::RAM_SIZE - (a & RAM_MASK); }
// Reads only: writers take ram_bytes_w, which marks the pages written.
const uint8_t* at(uint32_t a) { return cpu::ram + (a & RAM_MASK); }

void note(uint32_t fno) {
    core::compat_unknown(7, core::compat_name("sysclib"), fno, 0, uint32_t(cpu::state.r[31]), 0);
}

// The values are bit sets: 0x40 joins the letter bit for A-F and a-f, and space carries both 0x08
// and 0x10. The order of tests matters: tab (9) must be caught by the 9 to 13 test before the one
// for codes below 32, which would give it 0x20.
uint32_t char_class(uint32_t c) {
    if (c >= 'A' && c <= 'F') return 0x41;
    if (c >= 'G' && c <= 'Z') return 0x01;
    if (c >= 'a' && c <= 'f') return 0x42;
    if (c >= 'g' && c <= 'z') return 0x02;
    if (c >= '0' && c <= '9') return 0x04;
    if (c >= 9 && c <= 13) return 0x08;
    if (c == ' ') return 0x18;
    if (c < 32 || c == 127) return 0x20;
    if (c < 127) return 0x10;
    return 0;
}

int32_t str_compare(uint32_t a, uint32_t b, int64_t limit) {
    // A null string sorts before any other, and two nulls are equal. This comes before the limit
    // test, so it holds even for a limit of 0.
    if (a == 0 || b == 0) return a == b ? 0 : a == 0 ? -1 : 1;
    if (limit <= 0) return 0;
    const uint64_t m = std::min<uint64_t>(uint64_t(limit), std::min(room(a), room(b)));
    const uint8_t* pa = at(a);
    const uint8_t* pb = at(b);
    for (uint64_t i = 0;; i++) {
        // Bytes compare as signed: 0x80 against 0x01 gives -128 - 1 = -129, so bytes from 0x80 up
        // sort below ASCII.
        if (pa[i] != pb[i]) return int32_t(int8_t(pa[i])) - int32_t(int8_t(pb[i]));
        if (pa[i] == 0 || i + 1 == m) return 0;
    }
}

uint32_t str_find(uint32_t a, uint32_t b) {
    const std::string_view hay = iop_cstring(a), needle = iop_cstring(b);
    // An empty needle finds nothing here, whereas the standard strstr would return the start of
    // the haystack.
    if (hay.empty() || needle.empty()) return 0;
    const size_t k = hay.find(needle);
    return k == std::string_view::npos ? 0 : a + uint32_t(k);
}

int32_t digit_of(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 99 exceeds the largest base, 36, so any other character ends the number.
    return 99;
}

uint32_t str_to_int(uint32_t s, uint32_t end_at, uint32_t base_arg) {
    const uint8_t* p = at(s);
    const uint64_t lim = room(s);
    uint64_t i = 0;
    // Past the end of RAM this reads as 0, which is no space, sign or digit, so each scan below
    // stops there.
    auto byte = [&](uint64_t k) -> uint8_t { return k < lim ? p[k] : 0; };
    while (byte(i) == ' ' || (byte(i) >= 9 && byte(i) <= 13)) i++;
    // Each minus sign flips the result, so "--5" gives 5. A plus sign is not skipped: "+5" stops
    // at once and gives 0.
    bool neg = false;
    while (byte(i) == '-') neg = !neg, i++;
    uint32_t base = base_arg >= 2 && base_arg <= 36 ? base_arg : 10;
    // A prefix overrides the base argument: "0x1F" gives 31 even when base 10 was asked for. A
    // plain leading zero is only skipped and does not select octal, so "010" in base 10 is 10;
    // octal is chosen by a leading letter o, as in "o17", which is 15.
    if (byte(i) == '0') {
        const uint8_t n = byte(i + 1);
        if (n == 'x' || n == 'X') base = 16, i += 2;
        else if (n == 'b' || n == 'B') base = 2, i += 2;
        else i += 1;
    } else if (byte(i) == 'o' || byte(i) == 'O') {
        base = 8, i += 1;
    }
    // Unsigned arithmetic lets a number that is too large wrap modulo 2^32 instead of being
    // clamped.
    uint32_t v = 0;
    for (;; i++) {
        const int32_t d = digit_of(byte(i));
        if (d >= int32_t(base)) break;
        v = v * base + uint32_t(d);
    }
    if (neg) v = 0u - v;
    // The end address keeps the upper bits of the caller's pointer. With no digits it lies after
    // the skipped spaces, signs and prefix.
    if (end_at) iop_wr32(end_at, s + uint32_t(i));
    return v;
}

uint64_t format_into(uint32_t dest, uint32_t format, int64_t first, uint64_t list) {
    if (format == 0) return served(0);
    std::string_view text;
    const int32_t total = iop_format(iop_cstring(format), first, list, text);
    // One byte more than the text is requested for the terminator. If the end of RAM cuts the
    // range short, the text is clipped and the terminator may be dropped, but the count returned
    // is still the one iop_format gave.
    std::span<uint8_t> out = ram_bytes_w(dest, text.size() + 1);
    const size_t k = std::min(text.size(), out.size());
    std::memcpy(out.data(), text.data(), k);
    if (k < out.size()) out[k] = 0;
    return served(uint32_t(total));
}

uint64_t jump_back() {
    const uint32_t buf = arg(0), value = arg(1);
    const cpu::Cpu saved = cpu::state;
    // The order must match the one function 4 stores: twelve words, 48 bytes, with the return
    // address first and the stack pointer second.
    static constexpr int regs[12] = {31, 29, 30, 16, 17, 18, 19, 20, 21, 22, 23, 28};
    for (int k = 0; k < 12; k++) cpu::state.r[regs[k]] = int32_t(iop_rd32(buf + 4 * uint32_t(k)));
    // The jump must not look like the first return of function 4, which is 0, so a value of 0 is
    // delivered as 1.
    cpu::state.r[2] = int32_t(value < 2 ? 1 : value);
    // The target is taken from the registers just loaded. If this call returns, the jump is
    // counted, the earlier registers are put back and 0 goes out without the served flag.
    th_longjmp(uint32_t(cpu::state.r[31]), uint32_t(cpu::state.r[29]));
    cpu::longjmps += 1;
    cpu::state = saved;
    return 0;
}

}  // namespace

uint64_t sysclib_fn(uint32_t fno) {
    const uint32_t a0 = arg(0), a1 = arg(1), a2 = arg(2);
    switch (fno) {
    case 4: {
        static constexpr int regs[12] = {31, 29, 30, 16, 17, 18, 19, 20, 21, 22, 23, 28};
        for (int k = 0; k < 12; k++) iop_wr32(a0 + 4 * uint32_t(k), uint32_t(cpu::state.r[regs[k]]));
        return served(0);
    }
    case 5: return jump_back();
    // The unsigned subtraction makes one comparison test both ends: 'b' gives 1 and is converted,
    // while '@' wraps to a huge value and passes through unchanged.
    case 6: return served(a0 - 'a' < 26 ? a0 - 32 : a0);
    case 7: return served(a0 - 'A' < 26 ? a0 + 32 : a0);
    case 8:
        // End of file (-1) must be tested first, or as an unsigned value it would be reported by
        // the range check below.
        if (a0 == 0xFFFFFFFFu) return served(0);
        if (a0 >= 159) {
            note(8);
            return served(0);
        }
        return served(char_class(a0));
    // Bytes compare as unsigned here, unlike in str_compare, and the result is only -1, 0 or 1,
    // not the difference.
    case 11: {
        const uint64_t m = std::min(signed_count(a2), std::min(room(a0), room(a1)));
        const uint8_t* p = at(a0);
        const uint8_t* q = at(a1);
        for (uint64_t i = 0; i < m; i++)
            if (p[i] != q[i]) return served(p[i] > q[i] ? 1 : uint32_t(-1));
        return served(0);
    }
    // Both numbers use memmove, so overlapping ranges copy correctly for either.
    case 12: case 13: {
        if (a0 == 0) return served(a0);
        const uint64_t n = std::min(signed_count(a2), std::min(room(a1), room(a0)));
        std::memmove(ram_bytes_w(a0, n).data(), at(a1), size_t(n));
        return served(a0);
    }
    case 14: {
        if (a0 == 0) return served(a0);
        std::span<uint8_t> d = ram_bytes_w(a0, signed_count(a2));
        std::memset(d.data(), int(a1 & 0xFF), d.size());
        return served(a0);
    }
    case 17: {
        std::span<uint8_t> d = ram_bytes_w(a0, signed_count(a1));
        std::memset(d.data(), 0, d.size());
        return served(0);
    }
    case 19: return format_into(a0, a1, 2, 0);
    case 20: {
        if (a0 == 0 || a1 == 0) return served(a0);
        const size_t la = iop_cstring(a0).size();
        const std::string_view src = iop_cstring(a1);
        // The destination's end is not masked again: a string that runs to
        // the end of RAM leaves no room, and its end must not wrap to 0.
        const uint32_t end = (a0 & RAM_MASK) + uint32_t(la);
        // Equal ends mean the source is the destination string or a tail of it. With "abc" at
        // 0x1000 and a source of 0x1001, both end at 0x1003, and the call returns 0 without
        // writing.
        if (end == (a1 & RAM_MASK) + src.size()) return served(0);
        if (end >= cpu::RAM_SIZE) return served(a0);
        // The source view points into the same RAM that is about to be written, so its bytes are
        // copied out first.
        const std::vector<uint8_t> copy(src.begin(), src.end());
        std::span<uint8_t> d = ram_bytes_w(end, copy.size() + 1);
        const size_t k = std::min(copy.size(), d.size());
        // An empty source has no bytes (and no storage) to copy.
        if (k) std::memcpy(d.data(), copy.data(), k);
        if (k < d.size()) d[k] = 0;
        return served(a0);
    }
    case 22: return served(uint32_t(str_compare(a0, a1, INT64_MAX)));
    case 23: {
        if (a0 == 0 || a1 == 0) return served(0);
        const uint64_t m = std::min(room(a0), room(a1));
        const std::span<uint8_t> d = ram_bytes_w(a0, m);
        const uint8_t* s = at(a1);
        // The terminator is copied too and ends the loop. If none comes before either range
        // reaches the end of RAM, the copy stops there unterminated.
        for (uint64_t i = 0; i < m; i++) {
            const uint8_t c = s[i];
            d[i] = c;
            if (c == 0) break;
        }
        return served(a0);
    }
    case 27: return served(a0 ? uint32_t(iop_cstring(a0).size()) : 0);
    case 29: return served(uint32_t(str_compare(a0, a1, int32_t(a2))));
    case 30: {
        if (a0 == 0 || a1 == 0) return served(0);
        const uint64_t d = std::min(signed_count(a2), room(a0));
        const std::string_view src = iop_cstring(a1);
        // Copying first keeps an overlapping source intact. "abc" with a count of 8 stores 3 bytes
        // and then 5 zeros; a source of 8 bytes or more leaves no terminator.
        const std::vector<uint8_t> copy(src.begin(), src.begin() + ptrdiff_t(std::min<uint64_t>(d, src.size())));
        std::span<uint8_t> out = ram_bytes_w(a0, d);
        if (!copy.empty()) std::memcpy(out.data(), copy.data(), copy.size());
        std::memset(out.data() + copy.size(), 0, out.size() - copy.size());
        return served(a0);
    }
    case 32: {
        if (a0 == 0) return served(0);
        const std::string_view s = iop_cstring(a0);
        const char c = char(a1 & 0xFF);
        // Searching for the zero byte yields the terminator's address, which the view itself does
        // not contain.
        if (c == 0) return served(a0 + uint32_t(s.size()));
        const size_t k = s.rfind(c);
        return served(k == std::string_view::npos ? 0 : a0 + uint32_t(k));
    }
    case 34: return served(str_find(a0, a1));
    case 36: return served(a0 ? str_to_int(a0, a1, a2) : 0);
    case 40: {
        // A misaligned address is only reported; the copy still goes ahead.
        if ((a0 | a1) & 3) note(40);
        // Only whole words are copied: a size of 23 is cut to 20 bytes, which is 5 words.
        const uint64_t count = std::min<uint64_t>(a2 & ~3u, std::min(room(a0), room(a1))) / 4;
        uint8_t* d = ram_bytes_w(a0, count * 4).data();
        const uint8_t* s = at(a1);
        uint64_t w = 0;
        // The odd words go first, one at a time, then groups of four: 5 words make one single and
        // one group. Each group is read completely before it is stored, which decides the result
        // when the ranges overlap.
        for (; w < count % 4; w++) std::memmove(d + 4 * w, s + 4 * w, 4);
        for (; w < count; w += 4) {
            uint8_t group[16];
            std::memcpy(group, s + 4 * w, 16);
            std::memcpy(d + 4 * w, group, 16);
        }
        return served(a0);
    }
    case 41: {
        if (a0 & 3) note(41);
        std::span<uint8_t> d = ram_bytes_w(a0, a2);
        // Trailing bytes that do not fill a word are left alone, so a size of 10 writes 8 bytes.
        for (size_t k = 0; k + 4 <= d.size(); k += 4) std::memcpy(d.data() + k, &a1, 4);
        return served(a0);
    }
    case 42: return format_into(a0, a1, 0, FMT_LIST | a2);
    default: return 0;
    }
}

}  // namespace ps2::iop::loader
