// Case-insensitive name comparison for disc lookups and sheet files: simple
// case folding over the scripts that file names use (Latin, Greek, Cyrillic,
// fullwidth Latin), applied to UTF-8 text.
#include "core/disc/disc_internal.h"

namespace core::disc {

namespace {

// One code point from s at i; -1 for a byte that does not start valid UTF-8.
int64_t next_rune(std::string_view s, size_t& i) {
    uint8_t b = uint8_t(s[i]);
    if (b < 0x80) {
        i++;
        return b;
    }
    size_t n = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    if (n == 0 || b >= 0xF5 || i + n > s.size()) return -1;
    uint32_t c = b & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; k++) {
        uint8_t t = uint8_t(s[i + k]);
        if ((t & 0xC0) != 0x80) return -1;
        c = c << 6 | (t & 0x3F);
    }
    // Overlong forms and surrogates are not UTF-8.
    if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
        return -1;
    i += n;
    return c;
}

bool in(uint32_t c, uint32_t lo, uint32_t hi) { return c >= lo && c <= hi; }

}  // namespace

uint32_t fold_rune(uint32_t c) {
    if (in(c, 'A', 'Z')) return c + 32;
    if (c < 0x80) return c;
    if (c == 0xB5) return 0x3BC;
    if (in(c, 0xC0, 0xDE) && c != 0xD7) return c + 32;
    if (in(c, 0x100, 0x12F) || in(c, 0x132, 0x137) || in(c, 0x14A, 0x177)) return c | 1;
    if (in(c, 0x139, 0x148) || in(c, 0x179, 0x17E)) return c & 1 ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    if (c == 0x17F) return 's';
    if (c == 0x386) return 0x3AC;
    if (in(c, 0x388, 0x38A)) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (in(c, 0x38E, 0x38F)) return c + 63;
    if (in(c, 0x391, 0x3A1) || in(c, 0x3A3, 0x3AB)) return c + 32;
    if (c == 0x3C2) return 0x3C3;
    if (in(c, 0x400, 0x40F)) return c + 80;
    if (in(c, 0x410, 0x42F)) return c + 32;
    if (in(c, 0x460, 0x481) || in(c, 0x48A, 0x4BF) || in(c, 0x4D0, 0x52F)) return c | 1;
    if (c == 0x212A) return 'k';
    if (c == 0x212B) return 0xE5;
    if (in(c, 0xFF21, 0xFF3A)) return c + 32;
    return c;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        size_t i0 = i, j0 = j;
        int64_t ra = next_rune(a, i), rb = next_rune(b, j);
        if (ra < 0 || rb < 0) {
            // Not UTF-8 on either side: the bytes themselves must match.
            if (a[i0] != b[j0]) return false;
            i = i0 + 1;
            j = j0 + 1;
            continue;
        }
        if (fold_rune(uint32_t(ra)) != fold_rune(uint32_t(rb))) return false;
    }
    return i == a.size() && j == b.size();
}

}  // namespace core::disc
