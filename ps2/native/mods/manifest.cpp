// The three text files of a mods folder: a mod's manifest (mod.tsv), the
// player's preferred order (mods.tsv) and the setting values (settings.tsv).
// Each is outside input written by hand, so every syntax rule is checked and
// a bad manifest stops the boot with the line it did not understand.
#include "core/core.h"
#include "ps2/native/mods/mods.h"
#include "ps2/native/mods/mods_internal.h"

namespace ps2::native::mods {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_space(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Accepts 1 to 64 characters of a-z, 0-9, dot, underscore and hyphen, not starting with a dot.
// Tab, comma, '>' and space are outside that set, so an accepted id can't be cut apart by the list
// and line splitting below.
bool id_ok(std::string_view id) {
    if (id.empty() || id.size() > 64 || id[0] == '.') return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

// Up to 10 decimal digits whose value fits 32 bits.
bool u32_parse(std::string_view s, uint32_t& out) {
    // The length limit keeps the sum far below 64 bits: ten digits reach at most 9999999999. So
    // 4294967296 is computed exactly and then refused by the range test. Leading zeros count
    // toward the ten digits.
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

// Returns at least one piece, and empty pieces are kept: "a,,b" gives three, an empty text gives
// one empty piece. The pieces are views into the caller's text and live no longer than it does.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        const size_t k = s.find(sep);
        out.push_back(s.substr(0, k));
        if (k == std::string_view::npos) return out;
        s.remove_prefix(k + 1);
    }
}

// Reads items such as "base>=1.2.0, util": base gets the minimum 1.2.0, util keeps 0.0.0, which
// every version meets. Only the ends of an item are trimmed, so "base >= 1.2.0" is refused. An
// empty value is one empty item and fails too. On failure out keeps the items already read.
bool deps_parse(std::string_view value, std::vector<Mod_Dep>& out) {
    for (std::string_view item : split(value, ',')) {
        item = trim_space(item);
        Mod_Dep d;
        const size_t ge = item.find(">=");
        std::string_view id = item.substr(0, ge);
        if (ge != std::string_view::npos) {
            uint32_t v[3];
            if (!mod_version_parse(item.substr(ge + 2), 3, v)) return false;
            d.min = {v[0], v[1], v[2]};
        }
        if (!id_ok(id)) return false;
        d.id = std::string(id);
        out.push_back(std::move(d));
    }
    return true;
}

bool ids_parse(std::string_view value, std::vector<std::string>& out) {
    for (std::string_view item : split(value, ',')) {
        item = trim_space(item);
        if (!id_ok(item)) return false;
        out.emplace_back(item);
    }
    return true;
}

// The order matters: mod_manifest_parse requires the first three keys and treats the others as
// optional. A key added here also needs a branch in mod_manifest_set, or its lines are refused.
constexpr std::string_view KEYS[] = {"id", "version", "api", "name", "game", "disc", "deps", "before", "after", "files"};

}  // namespace

// Needs exactly the given number of parts: "1.2" fails when three are asked for. Entries of out
// past that number stay untouched, and a failure may leave earlier ones written.
bool mod_version_parse(std::string_view text, int parts, uint32_t out[3]) {
    const std::vector<std::string_view> p = split(text, '.');
    if (parts < 1 || parts > 3 || p.size() != size_t(parts)) return false;
    for (size_t i = 0; i < p.size(); i++)
        if (!u32_parse(p[i], out[i])) return false;
    return true;
}

// Returns an empty string on success. Single values overwrite, while deps, before and after append
// to what m holds. After an error m may be partly changed: version "1.x.3" stores 1.0.0, so the
// result must be checked before m is used.
std::string mod_manifest_set(Mod_Manifest& m, std::string_view key, std::string_view value) {
    bool ok = true;
    uint32_t v[3] = {};
    if (key == "id") {
        ok = id_ok(value);
        if (ok) m.id = std::string(value);
    } else if (key == "version") {
        ok = mod_version_parse(value, 3, v);
        m.version = {v[0], v[1], v[2]};
    } else if (key == "api") {
        ok = mod_version_parse(value, 1, v);
        m.api = v[0];
    } else if (key == "name") {
        m.name = std::string(value);
    } else if (key == "game") {
        m.game = std::string(value);
    } else if (key == "disc") {
        m.disc = std::string(value);
    } else if (key == "files") {
        m.files = std::string(value);
    } else if (key == "deps") {
        ok = deps_parse(value, m.deps);
    } else if (key == "before") {
        ok = ids_parse(value, m.before);
    } else if (key == "after") {
        ok = ids_parse(value, m.after);
    } else {
        ok = false;
    }
    return ok ? std::string() : core::fmt("mod.tsv: bad %s %q", key, value);
}

// Stops at the first error and returns either a complete manifest or an error with a default one.
Manifest_Parse mod_manifest_parse(std::string_view text) {
    Manifest_Parse r;
    bool seen[std::size(KEYS)] = {};
    text_lines(text, [&](std::string_view line) {
        // Only a '#' in the first column starts a comment. A line of spaces is not empty and is
        // refused below.
        if (line.empty() || line[0] == '#') return true;
        const size_t tab = line.find('\t');
        const std::string_view key = line.substr(0, tab);
        size_t k = 0;
        while (k < std::size(KEYS) && KEYS[k] != key) k++;
        // Without a tab the key is the whole line, so a lone "id" would match a key; the tab test
        // refuses it.
        if (tab == std::string_view::npos || k == std::size(KEYS)) {
            r.error = core::fmt("mod.tsv: bad line %q", line);
            return false;
        }
        // A second line would overwrite a single value or lengthen a list unnoticed, so it is
        // refused even when it says the same.
        if (seen[k]) {
            r.error = core::fmt("mod.tsv: %s twice", key);
            return false;
        }
        seen[k] = true;
        // The value is everything after the first tab, further tabs included.
        r.error = mod_manifest_set(r.manifest, key, line.substr(tab + 1));
        return r.error.empty();
    });
    for (size_t k = 0; r.error.empty() && k < 3; k++)
        if (!seen[k]) r.error = core::fmt("mod.tsv: no %s", KEYS[k]);
    if (!r.error.empty()) r.manifest = Mod_Manifest{};
    return r;
}

// Lines are trimmed before the '#' test, so an indented comment is skipped here, unlike in a
// manifest. Ids are not checked: mod_sort passes over those that name no loaded mod.
std::vector<std::string> mod_preferred_parse(std::string_view text) {
    std::vector<std::string> out;
    text_lines(text, [&](std::string_view line) {
        line = trim_space(line);
        if (!line.empty() && line[0] != '#') out.emplace_back(line);
        return true;
    });
    return out;
}

namespace {

// A decimal integer with an optional sign; values beyond 64 bits are no
// integer a setting could hold, so they read as a bad line.
bool value_parse(std::string_view s, int64_t& out) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Eighteen digits stay below the int64_t limit of about 9.2e18, so neither the sum nor its
    // negation overflows. A sign alone is refused as empty.
    if (s.empty() || s.size() > 18) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = neg ? -v : v;
    return true;
}

}  // namespace

// Starts from each setting's default and lets valid lines replace it; a later line for the same
// setting wins. A bad line costs only itself. The result runs parallel to images and their
// settings, and manifests must use the same indices.
std::vector<std::vector<int32_t>> mod_values_parse(std::string_view path, const std::string* text,
                                                   std::span<const Mod_Manifest> manifests,
                                                   std::span<const Mod_Image> images) {
    std::vector<std::vector<int32_t>> values(images.size());
    for (size_t m = 0; m < images.size(); m++)
        for (const Mod_Setting& s : images[m].settings) values[m].push_back(s.def);
    if (!text) return values;
    int64_t number = 0;
    text_lines(*text, [&](std::string_view line) {
        // Counted before any line is skipped, so messages give the line's true place in the file.
        number++;
        if (trim_space(line).empty() || line[0] == '#') return true;
        const std::vector<std::string_view> f = split(line, '\t');
        int64_t v = 0;
        if (f.size() != 3 || !value_parse(f[2], v)) {
            core::eprintf_line("%s:%d: not a mod id, setting and value", path, number);
            return true;
        }
        size_t m = 0;
        while (m < manifests.size() && manifests[m].id != f[0]) m++;
        // Lines for a mod that isn't loaded are passed over without a message.
        if (m == manifests.size() || m >= images.size()) return true;
        const std::vector<Mod_Setting>& settings = images[m].settings;
        size_t s = 0;
        while (s < settings.size() && settings[s].name != f[1]) s++;
        if (s == settings.size()) {
            core::eprintf_line("%s:%d: mod %s has no setting %s", path, number, f[0], f[1]);
            return true;
        }
        if (v < settings[s].min || v > settings[s].max) {
            core::eprintf_line("%s:%d: mod %s setting %s: %d is outside %d..%d", path, number, f[0], f[1], v,
                               settings[s].min, settings[s].max);
            return true;
        }
        // The range test against 32-bit bounds makes this cast lossless.
        values[m][s] = int32_t(v);
        return true;
    });
    return values;
}

Values_Read mod_values_read(const std::string& path, std::span<const Mod_Manifest> manifests,
                            std::span<const Mod_Image> images) {
    Values_Read r;
    const File_Read f = file_read(path, MOD_TEXT_MAX);
    // A missing file also sets err, but it only means that the defaults apply. Any other failure
    // returns an error and no values at all.
    if (f.err && !f.missing) {
        r.error = core::fmt("mod: cannot read %s: %v", path_text(path), f.err);
        return r;
    }
    r.values = mod_values_parse(path_text(path), f.missing ? nullptr : &f.bytes, manifests, images);
    return r;
}

}  // namespace ps2::native::mods
