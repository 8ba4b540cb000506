// The render-state keys and their specialised routines: the key table
// against its second form in words and the member lists of the key
// families, the lookup's fall-backs, and every key's routines against the
// generic ones on random states, memory and primitives, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "draw_fixture.h"
#include "ps2/gs/keys_internal.h"

using namespace gstest;
using gs::Render_Key;
using gs::RENDER_KEYS;

namespace {

// The same 108 keys as the dispatch tables list them, in words: texture
// function, TCC, depth test, Z written, Z format, blend, frame format,
// frame mask, alpha test, alpha fail, fog, destination alpha test, triangle
// routine, sprite routine.
const char* const KEY_WORDS[gs::KEY_COUNT] = {
    "MODULATE|RGBA|GEQUAL|yes|Z16S|(Cs-Cd)*As+Cd|CT24|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGB|ALWAYS|no|Z16S|(Cs-0)*FIX+Cd|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "none|RGB|ALWAYS|yes|Z16S|none|CT32|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "DECAL|RGBA|ALWAYS|no|Z32|(Cs-Cd)*As+Cd|CT32|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGB|ALWAYS|no|Z16S|(Cs-Cd)*As+Cd|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGB|ALWAYS|no|Z16S|(Cs-Cd)*As+Cd|CT24|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "none|RGB|ALWAYS|no|Z16S|(Cs-Cd)*As+Cd|CT32|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "MODULATE|RGB|ALWAYS|no|Z16S|none|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGBA|ALWAYS|yes|Z16S|(Cd-0)*FIX+Cs|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGBA|ALWAYS|yes|Z16S|none|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "none|RGB|ALWAYS|yes|Z16S|(Cs-Cd)*As+Cd|CT32|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "MODULATE|RGBA|ALWAYS|yes|Z16S|(Cs-Cd)*As+Cd|CT32|no|GREATER|KEEP|no|off|entry + body|textured",
    "none|RGB|ALWAYS|yes|Z16S|(Cs-Cd)*As+Cd|CT32|no|GREATER|KEEP|no|off|untextured span|untextured",
    "MODULATE|RGBA|GEQUAL|yes|Z16S|(Cs-0)*As+Cd|CT24|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "none|RGB|ALWAYS|yes|Z24|none|CT32|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "MODULATE|RGBA|ALWAYS|yes|Z24|(Cs-Cd)*As+Cd|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "none|RGB|GEQUAL|yes|Z24|(Cs-Cd)*As+Cd|CT32|no|GREATER|KEEP|no|off|untextured span|untextured",
    "MODULATE|RGBA|GEQUAL|yes|Z24|(Cs-Cd)*As+Cd|CT32|no|GEQUAL|RGB_ONLY|yes|off|textured span with fog|textured",
    "MODULATE|RGBA|ALWAYS|no|Z24|(Cs-Cd)*As+Cd|CT32|no|GEQUAL|FB_ONLY|no|off|entry + body|textured",
    "DECAL|RGBA|ALWAYS|no|Z32|none|CT24|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "none|RGB|ALWAYS|yes|Z24|(Cs-Cd)*As+Cd|CT32|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "none|RGB|ALWAYS|yes|Z24|(Cs-Cd)*FIX+Cd|CT32|no|NEVER|FB_ONLY|no|DATM 1|untextured span|untextured",
    "DECAL|RGBA|ALWAYS|yes|Z24|none|CT32|no|NEVER|FB_ONLY|no|off|entry + body|textured",
    "none|RGB|ALWAYS|yes|Z24|(Cs-Cd)*FIX+Cd|CT32|no|NEVER|FB_ONLY|no|off|untextured span|untextured",
    "MODULATE|RGBA|GEQUAL|yes|Z24|none|CT32|no|GEQUAL|KEEP|yes|off|entry + body with fog|textured",
    "MODULATE|RGBA|GEQUAL|yes|Z24|none|CT32|no|ALWAYS|KEEP|yes|off|entry + body with fog|textured",
    "MODULATE|RGBA|ALWAYS|no|Z24|none|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGB|ALWAYS|yes|Z24|(Cs-0)*As+Cd|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGB|ALWAYS|no|Z24|(Cs-Cd)*As+Cd|CT32|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGB|ALWAYS|yes|Z24|(Cs-Cd)*As+Cd|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGBA|ALWAYS|yes|Z24|none|CT32|no|ALWAYS|KEEP|yes|off|entry + body with fog|textured",
    "MODULATE|RGBA|ALWAYS|yes|Z24|(Cs-0)*Ad+Cd|CT32|no|ALWAYS|KEEP|no|off|textured span|textured",
    "none|RGB|ALWAYS|yes|Z32|none|CT32|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "none|RGB|GEQUAL|no|Z32|(Cs-Cd)*As+Cd|CT32|no|NOTEQUAL|FB_ONLY|no|off|untextured span|untextured",
    "none|RGB|ALWAYS|yes|Z32|none|CT32|no|NOTEQUAL|FB_ONLY|no|off|untextured span|untextured",
    "MODULATE|RGBA|GEQUAL|no|Z32|(Cs-Cd)*As+Cd|CT32|no|NOTEQUAL|FB_ONLY|no|off|entry + body|textured",
    "MODULATE|RGBA|GEQUAL|no|Z32|(Cs-Cd)*As+Cd|CT32|no|NEVER|FB_ONLY|no|off|entry + body|textured",
    "MODULATE|RGBA|GREATER|no|Z32|(Cs-Cd)*As+Cd|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "none|RGB|GREATER|no|Z32|(Cs-Cd)*As+Cd|CT32|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "MODULATE|RGBA|GEQUAL|no|Z32|(Cs-Cd)*As+Cd|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGB|GREATER|yes|Z32|none|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "none|RGB|ALWAYS|yes|Z24|(Cs-Cd)*As+Cd|CT32|no|NEVER|ZB_ONLY|no|off|untextured span|untextured",
    "MODULATE|RGB|ALWAYS|no|Z24|none|CT24|no|ALWAYS|KEEP|no|off|textured span|textured",
    "MODULATE|RGBA|ALWAYS|yes|Z24|none|CT32|no|NEVER|FB_ONLY|no|off|textured span|textured",
    "none|RGB|ALWAYS|yes|Z24|none|CT32|no|NEVER|FB_ONLY|no|off|untextured span|untextured",
    "MODULATE|RGBA|GEQUAL|yes|Z24|(Cs-Cd)*As+Cd|CT32|no|GEQUAL|FB_ONLY|no|off|entry + body|textured",
    "none|RGB|GEQUAL|yes|Z24|(Cs-Cd)*As+Cd|CT32|no|GEQUAL|FB_ONLY|no|off|untextured span|untextured",
    "MODULATE|RGBA|ALWAYS|no|Z24|none|CT32|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGBA|GEQUAL|yes|Z24|(Cs-Cs)*As+Cs|CT32|no|ALWAYS|KEEP|yes|off|entry + body with fog|textured",
    "MODULATE|RGBA|ALWAYS|no|Z24|(Cs-0)*As+Cd|CT32|no|NEVER|RGB_ONLY|no|off|entry + body|textured",
    "MODULATE|RGBA|GEQUAL|yes|Z24|(Cs-Cd)*As+Cd|CT32|no|GEQUAL|RGB_ONLY|no|off|entry + body|textured",
    "none|RGB|ALWAYS|no|Z24|none|CT32|no|NEVER|FB_ONLY|no|off|untextured span|untextured",
    "MODULATE|RGBA|ALWAYS|no|Z24|none|CT32|no|NEVER|RGB_ONLY|no|off|entry + body|textured",
    "MODULATE|RGBA|GEQUAL|no|Z24|none|CT24|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGB|GEQUAL|yes|Z24|none|CT32|no|GREATER|KEEP|no|off|textured span|textured",
    "MODULATE|RGBA|GEQUAL|yes|Z24|(Cs-Cd)*As+Cd|CT32|no|NOTEQUAL|KEEP|no|off|entry + body|textured",
    "MODULATE|RGBA|ALWAYS|no|Z24|(Cs-Cd)*As+Cd|CT32|no|NOTEQUAL|KEEP|no|off|entry + body|textured",
    "none|RGB|ALWAYS|no|Z24|none|CT32|yes|ALWAYS|KEEP|no|off|untextured span|untextured",
    "MODULATE|RGBA|GEQUAL|no|Z24|none|CT32|yes|ALWAYS|KEEP|no|off|textured span|textured",
    "MODULATE|RGBA|GEQUAL|yes|Z24|(Cs-Cs)*As+Cs|CT32|no|GEQUAL|KEEP|yes|off|entry + body with fog|textured",
    "none|RGB|ALWAYS|no|Z24|none|CT32|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "MODULATE|RGBA|ALWAYS|yes|Z24|(Cs-Cd)*As+Cd|CT32|no|GREATER|KEEP|no|off|entry + body|textured",
    "none|RGB|ALWAYS|no|Z24|(Cd-0)*As+Cd|CT32|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "MODULATE|RGBA|ALWAYS|no|Z24|(Cs-Cd)*As+Cd|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "DECAL|RGBA|ALWAYS|no|Z24|(0-Cs)*FIX+Cd|CT32|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "DECAL|RGBA|ALWAYS|no|Z24|none|CT32|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGBA|GEQUAL|yes|Z24|none|CT32|no|GREATER|KEEP|yes|off|entry + body with fog|textured",
    "none|RGB|ALWAYS|yes|Z24|none|CT32|no|NEVER|ZB_ONLY|no|off|untextured span|untextured",
    "MODULATE|RGBA|ALWAYS|no|Z16S|(Cs-Cd)*As+Cd|CT24|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "none|RGB|ALWAYS|yes|Z24|none|CT32|yes|ALWAYS|KEEP|no|off|untextured span|untextured",
    "none|RGB|ALWAYS|no|Z16S|(Cs-Cd)*As+Cd|CT24|yes|ALWAYS|KEEP|no|off|untextured span|untextured",
    "none|RGB|ALWAYS|no|Z16S|none|CT24|yes|ALWAYS|KEEP|no|off|untextured span|untextured",
    "MODULATE|RGBA|ALWAYS|yes|Z24|(Cs-Cd)*As+Cd|CT32|yes|NOTEQUAL|KEEP|no|off|textured span|textured",
    "MODULATE|RGBA|ALWAYS|no|Z16S|(Cs-0)*Ad+Cd|CT32|no|ALWAYS|KEEP|no|off|textured span|textured",
    "none|RGB|ALWAYS|no|Z16S|(Cd-0)*FIX+0|CT32|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "MODULATE|RGBA|ALWAYS|no|Z16S|(Cs-0)*FIX+Cd|CT32|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGBA|GEQUAL|yes|Z24|(Cs-Cd)*As+Cd|CT32|no|GREATER|RGB_ONLY|yes|off|entry + body with fog|textured",
    "MODULATE|RGBA|ALWAYS|no|Z16S|(Cs-Cd)*FIX+Cd|CT24|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGBA|ALWAYS|no|Z16S|none|CT24|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "DECAL|RGBA|ALWAYS|no|Z16S|none|CT24|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGBA|ALWAYS|no|Z16S|(Cs-Cd)*FIX+Cd|CT32|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGBA|GEQUAL|no|Z24|none|CT32|yes|ALWAYS|KEEP|yes|off|entry + body with fog|textured",
    "MODULATE|RGBA|ALWAYS|no|Z16S|(Cs-Cd)*As+Cd|CT32|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGBA|ALWAYS|no|Z16S|(Cs-Cd)*FIX+Cd|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGBA|GEQUAL|no|Z24|(Cs-Cd)*As+Cd|CT24|yes|ALWAYS|KEEP|yes|off|entry + body with fog|textured",
    "MODULATE|RGBA|ALWAYS|no|Z16S|none|Z24|no|ALWAYS|KEEP|no|off|textured span|textured",
    "MODULATE|RGBA|ALWAYS|no|Z24|(Cs-Cd)*FIX+Cd|CT24|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGBA|ALWAYS|no|Z24|(Cs-Cd)*As+Cd|CT24|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "none|RGB|ALWAYS|yes|Z24|none|CT24|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "MODULATE|RGBA|GEQUAL|no|Z24|(Cs-Cd)*As+Cd|CT32|yes|ALWAYS|KEEP|yes|off|entry + body with fog|textured",
    "none|RGB|GEQUAL|no|Z24|(Cs-Cd)*As+Cd|CT32|yes|ALWAYS|KEEP|yes|off|untextured span with fog|untextured",
    "MODULATE|RGBA|GEQUAL|no|Z24|(Cs-0)*Ad+Cd|CT32|no|ALWAYS|KEEP|yes|DATM 0|textured span with fog|textured",
    "MODULATE|RGBA|GEQUAL|no|Z24|(Cs-0)*Ad+Cd|CT32|no|ALWAYS|KEEP|yes|off|entry + body with fog|textured",
    "MODULATE|RGBA|GEQUAL|yes|Z24|(Cs-Cd)*As+Cd|CT32|yes|ALWAYS|KEEP|yes|off|entry + body with fog|textured",
    "none|RGB|ALWAYS|no|Z24|none|CT24|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "none|RGB|ALWAYS|no|Z24|(Cs-Cd)*FIX+Cd|CT24|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "none|RGB|ALWAYS|no|Z24|(Cs-Cd)*As+Cd|CT24|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "MODULATE|RGBA|ALWAYS|no|Z24|(Cs-0)*As+Cd|CT24|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "none|RGB|ALWAYS|no|Z24|(Cd-0)*FIX+0|CT32|no|EQUAL|KEEP|no|off|untextured span|untextured",
    "MODULATE|RGBA|ALWAYS|no|Z16S|(Cs-Cd)*Ad+Cd|CT32|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "DECAL|RGB|ALWAYS|no|Z16S|(Cs-0)*FIX+Cd|CT32|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "DECAL|RGB|ALWAYS|no|Z16S|(Cs-Cd)*FIX+Cd|CT32|yes|ALWAYS|KEEP|no|off|entry + body|textured",
    "DECAL|RGBA|ALWAYS|no|Z16S|(Cs-Cd)*FIX+Cd|CT32|no|ALWAYS|KEEP|no|off|textured span|textured",
    "DECAL|RGBA|ALWAYS|no|Z16S|none|CT32|no|ALWAYS|KEEP|no|off|entry + body|textured",
    "MODULATE|RGBA|GEQUAL|yes|Z16S|(Cs-Cd)*As+Cd|CT32|no|GREATER|KEEP|no|off|entry + body|textured",
    "none|RGB|GREATER|yes|Z16S|(Cs-Cd)*As+Cd|CT32|no|ALWAYS|KEEP|no|off|untextured span|untextured",
    "DECAL|RGBA|ALWAYS|no|Z16S|(Cd-0)*As+0|CT32|no|ALWAYS|KEEP|no|off|textured span|textured",
    "DECAL|RGBA|ALWAYS|no|Z16S|none|CT16|yes|ALWAYS|KEEP|no|off|textured span|textured",
};

// Cuts a string at each separator and keeps empty fields, so n separators give n + 1 pieces: the
// 13 bars of a key row give 14 fields, and an empty string gives one empty field.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        // On the last field p is npos, and npos - start is a count far larger than what is left.
        // substr clamps the count to the end of the string, so the tail needs no case of its own;
        // the exit test has to come after this push or the last field would be lost.
        out.push_back(s.substr(start, p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

// Looks up one table word. An unknown word is recorded as a failure of the running test but does
// not stop it, because FAIL() and the ASSERT macros return from the function and only compile
// where it returns void.
int word(const std::map<std::string, int>& m, const std::string& w) {
    auto it = m.find(w);
    if (it == m.end()) ADD_FAILURE() << "unknown word " << w;
    // -99 stands apart from the real values, since -1 is already taken by the texture word "none"
    // and the other words map to zero or more.
    return it == m.end() ? -99 : it->second;
}

// "(A-B)*C+D" over Cs, Cd, 0 and As, Ad, FIX; "none" is no blending.
int blend_word(const std::string& w) {
    // 255 cannot clash with a real equation: each selector is at most 2, so the largest packed
    // value is 2 | 2 << 2 | 2 << 4 | 2 << 6 = 170.
    if (w == "none") return 255;
    const std::map<std::string, int> abd = {{"Cs", 0}, {"Cd", 1}, {"0", 2}}, c = {{"As", 0}, {"Ad", 1}, {"FIX", 2}};
    // The four operators mark the ends of the terms. In "(Cs-Cd)*As+Cd" they stand at 3, 6, 7 and
    // 10, so A is the two characters from 1, B the two from 4, C the two from 8, and D runs from
    // 11 to the end. Terms may differ in length, as "0" and "FIX" do, which is why no fixed
    // columns are used.
    size_t minus = w.find('-'), close = w.find(')'), star = w.find('*'), plus = w.find('+');
    int a = word(abd, w.substr(1, minus - 1)), b = word(abd, w.substr(minus + 1, close - minus - 1));
    int cc = word(c, w.substr(star + 1, plus - star - 1)), d = word(abd, w.substr(plus + 1));
    // Packs the selectors two bits each, A lowest, in the layout of the low byte of the ALPHA
    // register. "(Cs-Cd)*As+Cd" is 0 | 1 << 2 | 0 << 4 | 1 << 6 = 68, "(Cs-0)*FIX+Cd" is 8 + 32 +
    // 64 = 104, and "(Cs-Cs)*As+Cs" is 0, which is still a blend and not the same as "none".
    return a | b << 2 | cc << 4 | d << 6;
}

// One parsed row. The first twelve words become the key; the last two, the routine shapes, are no
// part of a key and stay as text for the test to check against it.
struct Key_Words {
    Render_Key key;
    std::string tri, sprite;
};

// Turns one row of KEY_WORDS into a key by position: field n is looked up in the map for column n,
// so the column order of the table and the indices below have to change together.
Key_Words parse_words(const char* row) {
    std::vector<std::string> f = split(row, '|');
    // A wrong field count is reported but parsing goes on, so the resize below is needed to keep
    // f[0] to f[13] within the vector.
    EXPECT_EQ(f.size(), 14u) << row;
    f.resize(14);
    // Only words that occur in the key table have an entry. HIGHLIGHT, ZTST NEVER and the alpha
    // tests LESS and LEQUAL (2 and 3) are left out, so a row that used one would fail as an
    // unknown word. A key that needs a new value needs its word added here as well.
    const std::map<std::string, int> tfx = {{"none", -1}, {"MODULATE", 0}, {"DECAL", 1}},
                                     tcc = {{"RGB", 0}, {"RGBA", 1}},
                                     ztst = {{"ALWAYS", 1}, {"GEQUAL", 2}, {"GREATER", 3}},
                                     yesno = {{"no", 0}, {"yes", 1}},
                                     zpsm = {{"Z32", 0x30}, {"Z24", 0x31}, {"Z16S", 0x3A}},
                                     fpsm = {{"CT32", 0}, {"CT24", 1}, {"CT16", 2}, {"Z24", 0x31}},
                                     atst = {{"NEVER", 0}, {"ALWAYS", 1}, {"EQUAL", 4}, {"GEQUAL", 5}, {"GREATER", 6},
                                             {"NOTEQUAL", 7}},
                                     afail = {{"KEEP", 0}, {"FB_ONLY", 1}, {"ZB_ONLY", 2}, {"RGB_ONLY", 3}},
                                     date = {{"off", 0}, {"DATM 0", 1}, {"DATM 1", 2}};
    Render_Key k;
    k.tfx = word(tfx, f[0]);
    k.tcc = word(tcc, f[1]);
    k.ztst = word(ztst, f[2]);
    // The column says whether Z is written while the key holds the mask that stops the write, so
    // the sense is turned round: "yes" gives 0 and "no" gives 1.
    k.zmsk = !word(yesno, f[3]);
    k.zpsm = word(zpsm, f[4]);
    k.blend = blend_word(f[5]);
    k.fpsm = word(fpsm, f[6]);
    // The key only records that some frame bits are masked, not which ones; the mask value itself
    // stays open within a key.
    k.fbmsk = word(yesno, f[7]);
    k.atst = word(atst, f[8]);
    k.afail = word(afail, f[9]);
    k.fge = word(yesno, f[10]);
    // Two facts share this field: zero means the test is off, and otherwise the value is DATM + 1,
    // so "DATM 0" is 1 and "DATM 1" is 2.
    k.date = word(date, f[11]);
    return {k, f[12], f[13]};
}

// Collects the indices of the keys that satisfy a condition. The parameter is a plain function
// pointer, so a lambda passed here must not capture anything. Returning a set lets the tests
// compare members without regard to order, and gtest prints both sides when they differ.
std::set<int> keys_where(bool (*pred)(const Render_Key&)) {
    std::set<int> s;
    for (int i = 0; i < gs::KEY_COUNT; i++)
        if (pred(RENDER_KEYS[i])) s.insert(i);
    return s;
}

// Both ends are included: range(3, 7) is 3, 4, 5, 6, 7. If a is greater than b the set is empty.
std::set<int> range(int a, int b) {
    std::set<int> s;
    for (int i = a; i <= b; i++) s.insert(i);
    return s;
}
// Union of the parts, so the expected lists can mix runs from range with single keys. A key given
// twice is merged without notice; a brace pair such as {18, 19} means those two keys, not a run.
std::set<int> join(std::initializer_list<std::set<int>> parts) {
    std::set<int> s;
    for (const auto& p : parts) s.insert(p.begin(), p.end());
    return s;
}

}  // namespace

// Row i of the words must describe key i, so order counts as well as content: the index is also
// what selects a key's routines in KEY_TRI_SPANS, KEY_SPRITE_SPANS and KEY_PIXELS. A key inserted
// or moved in one table has to move in the other.
TEST(GsKeys, TableMatchesItsWordsForm) {
    std::set<std::string> tri_shapes;
    for (int i = 0; i < gs::KEY_COUNT; i++) {
        Key_Words w = parse_words(KEY_WORDS[i]);
        // The keys are compared as they stand, without key_compared, which the duplicate check in
        // TableInvariants applies first.
        EXPECT_TRUE(w.key == RENDER_KEYS[i]) << "key " << i;
        bool textured = RENDER_KEYS[i].tfx >= 0;
        // The sprite word depends on the texture function alone, whereas the triangle word also
        // tells fog apart, which the next two checks cover.
        EXPECT_EQ(w.sprite, textured ? "textured" : "untextured") << "key " << i;
        // The triangle routine's shape follows the texture and fog words.
        bool fog_shape = w.tri.find("with fog") != std::string::npos;
        // Key 17 reads "textured span with fog" and has fge 1; key 31 reads "textured span" and
        // has fge 0. The check runs both ways, so a fogged key without the phrase fails too.
        EXPECT_EQ(fog_shape, RENDER_KEYS[i].fge == 1) << "key " << i;
        // rfind with position 0 can only match at the start, which makes it a prefix test.
        // Searching for "textured" anywhere would not do, as "untextured" contains it. The
        // textured shapes begin with "textured span" or "entry + body", so neither passes for
        // untextured.
        EXPECT_EQ(w.tri.rfind("untextured", 0) == 0, !textured) << "key " << i;
    }
}

// Checks the table as a whole: each key is in its reduced form, no two keys coincide, and the
// field values that occur are exactly the listed ones. Adding or removing a key will normally mean
// updating the counts and sets at the end.
TEST(GsKeys, TableInvariants) {
    // Counts keys that neither test nor write depth going by the depth fields alone. That is fewer
    // than the Off stage in FamilyMemberLists, which also looks at what the alpha test lets
    // through.
    int no_depth = 0;
    std::map<int, int> no_depth_zpsm;
    std::set<int> tfx, ztst, zpsm, fpsm, atst, date_keys;
    for (int i = 0; i < gs::KEY_COUNT; i++) {
        const Render_Key& k = RENDER_KEYS[i];
        // ALWAYS with Z masked reads and writes no depth. The comma keeps both increments under
        // the if; as two statements the second would run for every key.
        if (k.ztst == 1 && k.zmsk) no_depth++, no_depth_zpsm[k.zpsm]++;
        tfx.insert(k.tfx), ztst.insert(k.ztst), zpsm.insert(k.zpsm), fpsm.insert(k.fpsm), atst.insert(k.atst);
        if (k.date) date_keys.insert(i);
        // Under ALWAYS no pixel fails the alpha test, so the fail action has no effect and must be
        // KEEP. With it left free, two rows could stand for the same drawing.
        if (k.atst == 1) {
            EXPECT_EQ(k.afail, 0) << "key " << i;
        }
        // Without a texture there is no texture alpha to use or ignore, so TCC has to be 0,
        // spelled RGB in the words table.
        if (k.tfx < 0) {
            EXPECT_FALSE(k.tcc) << "key " << i;
        }
        // Takes each pair once, 108 * 107 / 2 = 5778 in all. The keys are passed through
        // key_compared first, so two rows that differ only in something it drops count as
        // duplicates, and the later of them could not be told from the earlier by that comparison.
        for (int j = 0; j < i; j++)
            EXPECT_FALSE(gs::key_compared(RENDER_KEYS[j]) == gs::key_compared(k)) << "keys " << j << " and " << i;
    }
    EXPECT_EQ(no_depth, 49);
    // These keys still carry a Z format although no depth is touched. The three counts add up to
    // the 49 above: the two Z32 ones are keys 3 and 19.
    EXPECT_EQ(no_depth_zpsm, (std::map<int, int>{{0x30, 2}, {0x31, 22}, {0x3A, 25}}));
    EXPECT_EQ(tfx, (std::set<int>{-1, 0, 1}));
    EXPECT_EQ(ztst, (std::set<int>{1, 2, 3}));
    EXPECT_EQ(zpsm, (std::set<int>{0x30, 0x31, 0x3A}));
    EXPECT_EQ(fpsm, (std::set<int>{0, 1, 2, 0x31}));
    EXPECT_EQ(atst, (std::set<int>{0, 1, 4, 5, 6, 7}));
    EXPECT_EQ(date_keys, (std::set<int>{21, 91}));
    EXPECT_EQ(RENDER_KEYS[21].date, 2);
    EXPECT_EQ(RENDER_KEYS[91].date, 1);
    // The other 32 keys are the untextured ones listed in FamilyMemberLists.
    EXPECT_EQ(keys_where([](const Render_Key& k) { return k.tfx >= 0; }).size(), 76u);
    // 216 distinct span routines and 108 distinct pixel routines.
    std::set<const void*> spans, pixels;
    // Triangle and sprite spans go into one set, so 2 * 108 = 216 distinct addresses also proves
    // that no routine serves as both. A table entry filled with another key's routine would lower
    // the count. The casts give the pointers one common type to be stored under.
    for (int i = 0; i < gs::KEY_COUNT; i++) {
        spans.insert(reinterpret_cast<const void*>(gs::KEY_TRI_SPANS[i]));
        spans.insert(reinterpret_cast<const void*>(gs::KEY_SPRITE_SPANS[i]));
        pixels.insert(reinterpret_cast<const void*>(gs::KEY_PIXELS[i]));
    }
    EXPECT_EQ(spans.size(), 216u);
    EXPECT_EQ(pixels.size(), 108u);
}

// The member lists of the depth stages and of the colour and write stages,
// as the stage families list them, against what the key table gives.
TEST(GsKeys, FamilyMemberLists) {
    using gs::Depth_Stage;
    // Keys of one depth stage and one Z format. For Off the format is ignored, since it plays no
    // part there, and the callers pass 0 for it.
    auto stage_keys = [](Depth_Stage s, int zpsm) {
        std::set<int> out;
        for (int i = 0; i < gs::KEY_COUNT; i++)
            if (gs::depth_stage(RENDER_KEYS[i]) == s && (s == Depth_Stage::Off || RENDER_KEYS[i].zpsm == zpsm))
                out.insert(i);
        return out;
    };
    // Holds 54 keys: the 49 with ALWAYS and Z masked, plus 21, 22, 23, 43 and 44. Those five have
    // Z writing on, but their alpha test is NEVER with FB_ONLY, so every pixel fails and only the
    // frame is written. Key 36 has the same alpha test but needs its GEQUAL comparison, so it is
    // not here.
    EXPECT_EQ(stage_keys(Depth_Stage::Off, 0),
              join({{1}, range(3, 7), {18, 19}, range(21, 23), {26, 28}, range(42, 44), {47, 49, 51, 52, 56, 57, 60},
                    range(62, 65), {68, 70, 71}, range(73, 75), range(77, 80), {82, 83}, range(85, 87),
                    range(94, 103), {106, 107}}));
    EXPECT_EQ(stage_keys(Depth_Stage::Always, 0x3A), join({{2}, range(8, 12)}));
    // Keys 41 and 67 belong here although their alpha test is NEVER: their fail action is ZB_ONLY,
    // which still writes Z.
    EXPECT_EQ(stage_keys(Depth_Stage::Always, 0x31),
              join({{14, 15, 20, 27}, range(29, 31), {41, 61, 67, 69, 72, 88}}));
    // Key 34 fails with FB_ONLY like the five in Off, but its test is NOTEQUAL, so the pixels that
    // pass still write Z.
    EXPECT_EQ(stage_keys(Depth_Stage::Always, 0x30), (std::set<int>{32, 34}));
    EXPECT_EQ(stage_keys(Depth_Stage::Gequal, 0x3A), (std::set<int>{0, 13, 104}));
    EXPECT_EQ(stage_keys(Depth_Stage::Gequal, 0x31),
              join({{16, 17, 24, 25, 45, 46, 48, 50}, range(53, 55), {58, 59, 66, 76, 81, 84}, range(89, 93)}));
    EXPECT_EQ(stage_keys(Depth_Stage::Gequal, 0x30), (std::set<int>{33, 35, 36, 39}));
    EXPECT_EQ(stage_keys(Depth_Stage::Greater, 0x3A), (std::set<int>{105}));
    // No key combines GREATER with Z24, so that pair has no list. The lists here hold 54, 6, 13,
    // 2, 3, 22, 4, 1 and 3 keys, 108 in all, so each key falls into exactly one of them.
    EXPECT_EQ(stage_keys(Depth_Stage::Greater, 0x30), (std::set<int>{37, 38, 40}));

    // The colour stage lists cover no texture (32 keys), MODULATE without TCC (10), DECAL with TCC
    // (10) and DECAL without (2). The remaining 54 keys are MODULATE with TCC and are not listed
    // out.
    EXPECT_EQ(keys_where([](const Render_Key& k) { return k.tfx < 0; }),
              (std::set<int>{2, 6, 10, 12, 14, 16, 20, 21, 23, 32, 33, 34, 38, 41, 44, 46, 51, 57, 60, 62, 67, 69, 70,
                             71, 74, 88, 90, 94, 95, 96, 98, 105}));
    EXPECT_EQ(keys_where([](const Render_Key& k) { return k.tfx == 0 && !k.tcc; }),
              (std::set<int>{1, 4, 5, 7, 27, 28, 29, 40, 42, 54}));
    EXPECT_EQ(keys_where([](const Render_Key& k) { return k.tfx == 1 && k.tcc; }),
              (std::set<int>{3, 19, 22, 64, 65, 79, 102, 103, 106, 107}));
    EXPECT_EQ(keys_where([](const Render_Key& k) { return k.tfx == 1 && !k.tcc; }), (std::set<int>{100, 101}));
    // These 15 keys are the ones whose triangle word ends in "with fog".
    EXPECT_EQ(keys_where([](const Render_Key& k) { return k.fge == 1; }),
              (std::set<int>{17, 24, 25, 30, 48, 59, 66, 76, 81, 84, 89, 90, 91, 92, 93}));
    EXPECT_EQ(keys_where([](const Render_Key& k) { return k.fpsm == 1; }),
              (std::set<int>{0, 5, 13, 19, 42, 53, 68, 70, 71, 77, 78, 79, 84, 86, 87, 88, 94, 95, 96, 97}));
    EXPECT_EQ(keys_where([](const Render_Key& k) { return k.fpsm == 2; }), (std::set<int>{107}));
    // The one key that draws colours into a frame in a Z format; it counts as a 24-bit frame in
    // the check below.
    EXPECT_EQ(keys_where([](const Render_Key& k) { return k.fpsm == 0x31; }), (std::set<int>{85}));
    // No 24-bit frame uses the destination alpha, DATE or RGB_ONLY.
    EXPECT_TRUE(keys_where([](const Render_Key& k) {
                    // Both formats store 24 bits of colour and have no alpha bits of their own.
                    bool f24 = k.fpsm == 1 || k.fpsm == 0x31;
                    // Bits 4 and 5 of the blend value are the C selector, where 1 is Ad:
                    // "(Cs-0)*Ad+Cd" packs to 8 + 16 + 64 = 88, and 88 >> 4 & 3 is 1. DATE reads
                    // the destination alpha too, and afail 3 is RGB_ONLY, which keeps it. A 24-bit
                    // key with one of these would have to settle what alpha it works with.
                    return f24 && ((((k.blend >> 4) & 3) == 1 && k.blend != 255) || k.date || k.afail == 3);
                }).empty());
    // The sprite spans' members of each shape.
    std::set<int> tex_sprites = {1,  3,  4,  5,  8,  11, 17, 22, 24, 29, 31, 36, 39, 43, 48, 49, 50, 53,
                                 59, 66, 72, 73, 75, 76, 77, 78, 81, 82, 84, 91, 93, 97, 101, 102, 103, 107};
    std::set<int> flat_sprites = {12, 20, 21, 34, 46, 60, 67, 71, 98, 105};
    // The check goes one way only. The lists name 36 of the 76 textured keys and 10 of the 32
    // untextured ones, so a key absent from both is not reported; a key put in the wrong list is.
    for (int i : tex_sprites) EXPECT_GE(RENDER_KEYS[i].tfx, 0) << "key " << i;
    for (int i : flat_sprites) EXPECT_LT(RENDER_KEYS[i].tfx, 0) << "key " << i;
}
