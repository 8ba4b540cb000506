// The names of texture pack files: the dump's name of a texture (image hash,
// CLUT hash, format and size), optionally followed by the rectangle of the
// texture a patch covers. Names come from the player's folder, so every
// field is bounded in length and checked before it is used.
#include "ps2/gs/texdump_internal.h"

namespace ps2::gs {

namespace {

// The value means something only when ok is set; a failed parse gives v = 0, which is also what
// the text "0" gives.
struct Hex {
    uint64_t v;
    bool ok;
};
// Takes 1 to n digits in either case, so "1F" and "1f" both give 31. Callers pass an n of at most
// 16, which keeps the shifts within 64 bits.
Hex tpack_hex(std::string_view s, size_t n) {
    if (s.empty() || s.size() > n) return {0, false};
    uint64_t v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return {0, false};
        v = v << 4 | uint64_t(d);
    }
    return {v, true};
}

struct Num {
    uint32_t v;
    bool ok;
};
// The five-digit cap holds the result to 99999, so the sum cannot overflow 32 bits. Signs and
// spaces fail the digit test.
Num tpack_num(std::string_view s) {
    if (s.empty() || s.size() > 5) return {0, false};
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return {0, false};
        v = v * 10 + uint32_t(c - '0');
    }
    return {v, true};
}

struct Size {
    uint32_t w, h;
    bool ok;
};
// Splits at the first x: "64x32" gives 64 and 32, while "64x32x2" fails because "32x2" is not a
// number.
Size tpack_size(std::string_view s) {
    size_t x = s.find('x');
    if (x == std::string_view::npos) return {0, 0, false};
    Num w = tpack_num(s.substr(0, x)), h = tpack_num(s.substr(x + 1));
    return {w.v, h.v, w.ok && h.ok};
}

// A power of two shares no bit with the number below it: 64 & 63 is 0, but 96 & 95 is 64. The v >=
// 1 test is needed because 0 would pass the mask.
bool pow2_size(uint32_t v) { return v >= 1 && v <= 1024 && (v & (v - 1)) == 0; }

}  // namespace

// Strips the extension, cuts three fields at dashes and leaves the size, with any patch rectangle,
// in name. Callers must test ok first: a name that fails in its patch part returns with hashes and
// size already filled in.
Tpack_Name tpack_name(std::string_view name) {
    Tpack_Name r{};
    constexpr std::string_view ext = ".png";
    if (name.size() < ext.size() || name.substr(name.size() - ext.size()) != ext) return r;
    name.remove_suffix(ext.size());
    std::string_view field[3];
    for (std::string_view& f : field) {
        size_t dash = name.find('-');
        if (dash == std::string_view::npos) return r;
        f = name.substr(0, dash);
        name.remove_prefix(dash + 1);
    }
    Hex image = tpack_hex(field[0], 16), clut = tpack_hex(field[1], 16), psm = tpack_hex(field[2], 2);
    // tpack_hex would also take a single digit, so the length test insists on exactly two for the
    // format.
    if (!image.ok || !clut.ok || !psm.ok || field[2].size() != 2) return r;
    switch (psm.v) {
    case PSM_CT32: case PSM_CT24: case PSM_CT16: case PSM_CT16S: case PSM_T8: case PSM_T4: case PSM_T8H:
    case PSM_T4HL: case PSM_T4HH: break;
    default: return r;
    }
    size_t at = name.find('@');
    Size size = tpack_size(name.substr(0, at));
    if (!size.ok || !pow2_size(size.w) || !pow2_size(size.h)) return r;
    r.image_hash = image.v, r.clut_hash = clut.v, r.psm = uint32_t(psm.v), r.w = size.w, r.h = size.h;
    if (at == std::string_view::npos) {
        r.x = r.y = 0, r.pw = r.w, r.ph = r.h;
        r.ok = true;
        return r;
    }
    std::string_view patch = name.substr(at + 1);
    // A missing first comma carries npos into c2, so one test covers both commas. A third comma
    // lands in the size text and fails there.
    size_t c1 = patch.find(','), c2 = c1 == std::string_view::npos ? c1 : patch.find(',', c1 + 1);
    if (c2 == std::string_view::npos) return r;
    Num x = tpack_num(patch.substr(0, c1)), y = tpack_num(patch.substr(c1 + 1, c2 - c1 - 1));
    Size ps = tpack_size(patch.substr(c2 + 1));
    if (!x.ok || !y.ok || !ps.ok || ps.w == 0 || ps.h == 0) return r;
    // The patch must lie inside the texture: for 64x32, "16,8,32x24" passes, since 16 + 32 = 48
    // and 8 + 24 = 32, while "40,8,32x24" reaches 72 and is refused.
    if (uint64_t(x.v) + ps.w > r.w || uint64_t(y.v) + ps.h > r.h) return r;
    r.patch = true;
    r.x = x.v, r.y = y.v, r.pw = ps.w, r.ph = ps.h;
    r.ok = true;
    return r;
}

}  // namespace ps2::gs
