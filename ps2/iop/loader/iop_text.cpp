// IOP text: strings and buffers that IOP code names by address, the printf
// formatter that reads its format and arguments out of IOP memory and
// registers exactly as MIPS code passes them, and the stdio rows, which send
// modules' text to the log.
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/core.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/iop/loader/loader.h"
#include "psx/cpu/cpu.h"

namespace ps2::iop::loader {

namespace cpu = psx::cpu;

namespace {

// Formats guest text into one scratch area and reaches guest memory by folding each address into
// RAM with a mask. iop_format draws its arguments one word at a time through iop_arg and appends
// output through fmt_put and fmt_str. The view it hands back points into the scratch area, so the
// next iop_format call overwrites it. stdio_fn drives this for guest printf calls and logs the
// result only when the debug level is above zero.
constexpr uint32_t RAM_MASK = 0x1FFFFF;
constexpr size_t FMT_ROOM = 0x200000;

// The formatter's output: one scratch area that every call reuses, and the
// count of everything the format produced. The count wraps at 32 bits, as
// the console's does; the caller sees it as a signed word.
struct Fmt_Out {
    char* buf;
    size_t len;
    uint32_t total;
};

char* scratch() {
    static std::unique_ptr<char[]> area(new char[FMT_ROOM]);
    return area.get();
}

// A count of zero or less writes nothing, so callers pass width - F without testing it. The total
// grows by the full n even when the stored bytes are cut at FMT_ROOM.
void fmt_put(Fmt_Out& out, char c, int64_t n) {
    if (n <= 0) return;
    out.total += uint32_t(n);
    const size_t k = size_t(std::min<int64_t>(n, int64_t(FMT_ROOM - out.len)));
    std::memset(out.buf + out.len, c, k);
    out.len += k;
}

void fmt_str(Fmt_Out& out, std::string_view s) {
    out.total += uint32_t(s.size());
    const size_t k = std::min(s.size(), FMT_ROOM - out.len);
    // An empty view may carry a null pointer, which memcpy must not get even for zero bytes.
    if (k) std::memcpy(out.buf + out.len, s.data(), k);
    out.len += k;
}

}  // namespace

// A range that crosses the end of RAM is cut there, not wrapped, so callers must go by the span's
// size and not by n.
std::span<const uint8_t> ram_bytes(uint32_t addr, uint64_t n) {
    const uint32_t a = addr & RAM_MASK;
    return std::span<const uint8_t>(cpu::ram + a, size_t(std::min<uint64_t>(n, cpu::RAM_SIZE - a)));
}

std::span<uint8_t> ram_bytes_w(uint32_t addr, uint64_t n) {
    const uint32_t a = addr & RAM_MASK;
    const size_t len = size_t(std::min<uint64_t>(n, cpu::RAM_SIZE - a));
    // Writes through the span go straight to the RAM array, so the range is reported here, before
    // the caller gets it.
    if (len) cpu::ram_touch(a, len);
    return std::span<uint8_t>(cpu::ram + a, len);
}

// The view looks into live guest RAM and changes when the guest writes there. Text with no
// terminator runs to the end of RAM.
std::string_view iop_cstring(uint32_t addr) {
    const uint32_t a = addr & RAM_MASK;
    const void* z = std::memchr(cpu::ram + a, 0, cpu::RAM_SIZE - a);
    const size_t len = z ? size_t(static_cast<const uint8_t*>(z) - (cpu::ram + a)) : cpu::RAM_SIZE - a;
    return std::string_view(reinterpret_cast<const char*>(cpu::ram + a), len);
}

uint32_t iop_arg(int64_t& index, uint64_t list) {
    const int64_t i = index++;
    if (list & FMT_LIST) return iop_rd32(uint32_t(list) + 4 * uint32_t(i));
    if (i < 4) return uint32_t(cpu::state.r[4 + i]);
    // The MIPS convention keeps 16 bytes of stack for the four register arguments, so the fifth,
    // index 4, lies at sp + 16 and the index needs no adjustment.
    return iop_rd32(uint32_t(cpu::state.r[29]) + 4 * uint32_t(i));
}

// Without a list, first is the argument index of the first value: for printf the format is
// argument 0, so first is 1 and reading starts at r5. The result counts everything produced, which
// can exceed the length of text.
int32_t iop_format(std::string_view format, int64_t first, uint64_t list, std::string_view& text) {
    Fmt_Out out{scratch(), 0, 0};
    int64_t index = (list & FMT_LIST) ? 0 : first;
    const size_t n = format.size();
    size_t i = 0;
    while (i < n) {
        const char c = format[i++];
        if (c != '%') {
            fmt_put(out, c, 1);
            continue;
        }
        if (i >= n) break;
        bool left = false, alt = false, zero = false;
        char sign = 0;
        int64_t width = 0, prec = -1;
        char conv = 0;
        // Flags, width, precision and size letters are taken in any order until another character
        // ends the loop as the conversion. A 0 is a flag only outside a number: %05d sets zero and
        // width 5, while %10d reads width 10.
        while (i < n) {
            const char s = format[i];
            if (s == '-') left = true, i++;
            else if (s == '+') sign = '+', i++;
            else if (s == ' ') { if (!sign) sign = ' '; i++; }
            else if (s == '#') alt = true, i++;
            else if (s == '0') zero = true, i++;
            else if (s >= '1' && s <= '9') {
                // The mask applied after each digit keeps the width within 31 bits, however many
                // digits follow.
                int64_t w = 0;
                while (i < n && format[i] >= '0' && format[i] <= '9') w = (w * 10 + (format[i++] - '0')) & 0x7FFFFFFF;
                width = w;
            } else if (s == '*') {
                i++;
                const int32_t w = int32_t(iop_arg(index, list));
                // Negating in 64 bits keeps the lowest 32-bit value from overflowing.
                if (w < 0) left = true, width = -int64_t(w);
                else width = w;
            } else if (s == '.') {
                i++;
                if (i >= n) { prec = 0; break; }
                if (format[i] == '*') {
                    i++;
                    const int32_t p = int32_t(iop_arg(index, list));
                    prec = p < 0 ? -1 : p;
                } else {
                    int32_t p = 0;
                    bool over = false;
                    while (i < n && format[i] >= '0' && format[i] <= '9') {
                        const int64_t next = int64_t(p) * 10 + (format[i++] - '0');
                        if (next > 0x7FFFFFFF) over = true;
                        p = int32_t(uint32_t(next));
                    }
                    // A precision above 0x7FFFFFFF counts as none given: %.2147483648d acts like
                    // %d.
                    prec = over || p < 0 ? -1 : p;
                }
            } else if (s == 'h' || s == 'l' || s == 'L') {
                // Size letters change nothing, as each argument is one 32-bit word; %hd does not
                // narrow its value.
                i++;
            } else {
                conv = s;
                i++;
                break;
            }
        }
        if (!conv) break;
        // The longest number is 11 octal digits plus the 0 that # adds, so 16 bytes are enough.
        char digits[16];
        std::string_view body;
        std::string_view prefix;
        char num_sign = 0;
        bool number = true;
        switch (conv) {
        case 'd': case 'i': case 'D': case 'u': case 'U': case 'o': case 'O': case 'x': case 'p': case 'X': {
            uint32_t v = iop_arg(index, list);
            const bool is_signed = conv == 'd' || conv == 'i' || conv == 'D';
            if (is_signed) {
                // Unsigned negation also holds for 0x80000000, which prints as -2147483648.
                if (int32_t(v) < 0) num_sign = '-', v = 0u - v;
                else num_sign = sign;
            }
            const uint32_t base = (conv == 'o' || conv == 'O') ? 8 : (conv == 'x' || conv == 'p' || conv == 'X') ? 16 : 10;
            const char* set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            size_t k = sizeof digits;
            // Zero with precision 0 produces no digits at all, though a + or space sign is still
            // written.
            if (!(v == 0 && prec == 0)) {
                do {
                    digits[--k] = set[v % base];
                    v /= base;
                } while (v);
            }
            const bool was_zero = k == sizeof digits || (k == sizeof digits - 1 && digits[k] == '0');
            // The test on k comes before the read because with no digits k is 16, one past the
            // array.
            if (alt && base == 8 && k < sizeof digits && digits[k] != '0') digits[--k] = '0';
            if (alt && (conv == 'x' || conv == 'X') && !was_zero) prefix = conv == 'x' ? "0x" : "0X";
            body = std::string_view(digits + k, sizeof digits - k);
            break;
        }
        case 'c':
            digits[0] = char(iop_arg(index, list) & 0xFF);
            body = std::string_view(digits, 1);
            number = false;
            break;
        case 's': {
            const uint32_t a = iop_arg(index, list);
            body = a == 0 ? std::string_view("(null)") : iop_cstring(a);
            // Precision cuts the null text too: %.3s of address 0 gives "(nu".
            if (prec >= 0 && size_t(prec) < body.size()) body = body.substr(0, size_t(prec));
            number = false;
            break;
        }
        case 'n': {
            const uint32_t a = iop_arg(index, list);
            const uint32_t v = out.total;
            std::span<uint8_t> w = ram_bytes_w(a, 4);
            // The span is shorter than four bytes at the end of RAM, so its size, not 4, limits
            // the copy.
            std::memcpy(w.data(), &v, w.size());
            continue;
        }
        // An unknown conversion prints its own letter, takes no argument and ignores the width; %%
        // relies on this. The continue resumes the outer loop and skips the padding below.
        default: fmt_put(out, conv, 1); continue;
        }
        // L covers sign, prefix and digits, and F is the field before width padding. For %8.5d of
        // -42, L is 3 and F is 5, giving three spaces, the sign, two zeros and 42.
        const int64_t L = (num_sign ? 1 : 0) + int64_t(prefix.size()) + int64_t(body.size());
        const int64_t p = number ? prec : -1;
        const int64_t F = std::max(L, p);
        // A precision turns the 0 flag off for numbers, but not for %s and %c. These zeros go
        // after the sign: %05d of -42 gives -0042.
        const bool zfill = zero && !(number && prec >= 0);
        if (!left && !zfill) fmt_put(out, ' ', width - F);
        if (num_sign) fmt_put(out, num_sign, 1);
        fmt_str(out, prefix);
        if (zfill && !left) fmt_put(out, '0', width - F);
        if (number) fmt_put(out, '0', p - L);
        fmt_str(out, body);
        if (left) fmt_put(out, ' ', width - F);
    }
    text = std::string_view(out.buf, out.len);
    return int32_t(out.total);
}

uint64_t stdio_fn(uint32_t fno) {
    switch (fno) {
    case 4: {
        std::string_view text;
        // Formatting runs even with logging off, because the guest sees the returned count and any
        // %n writes.
        const int32_t total = iop_format(iop_cstring(uint32_t(cpu::state.r[4])), 1, 0, text);
        if (ps2::cpu::debug_level > 0) {
            std::string line = "iop printf: ";
            line.append(text);
            // Written by length, since %c can put a zero byte in the middle of the text.
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
        // The cast to unsigned stops a negative total from sign-extending into the bits above the
        // low word.
        return TH_SERVED | uint32_t(total);
    }
    case 7:
        if (ps2::cpu::debug_level > 0) core::eprintf_line("iop puts: %s", iop_cstring(uint32_t(cpu::state.r[4])));
        return TH_SERVED;
    default: return 0;
    }
}

}  // namespace ps2::iop::loader
