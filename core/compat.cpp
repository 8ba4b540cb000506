// Notes on console features the model does not implement: one counted entry
// per distinct thing, logged once while compat mode is on. Kept outside the
// snapshot heap on purpose: a restore must not forget what was reported.
#include "core/core.h"

#include <cstring>
#include <unordered_map>

namespace core {

// Counts sightings of a feature under a key made of a kind and two arguments, and turns such a key
// back into readable text. g_index maps a key to its position in g_notes, which keeps the order of
// first sighting, and g_names holds the texts that some kinds refer to by index. For those kinds,
// the index from compat_name goes into compat_unknown as an argument. The containers rely on each
// other's positions, so they are emptied together.
bool compat_mode = false;
bool compat_paused = false;

namespace {

// Leaves out the key's zero bytes, though Key_Eq compares them: two keys that differ only there
// hash alike and still count as different. The final shift folds high bits into the low ones.
struct Key_Hash {
    size_t operator()(const Compat_Key& k) const {
        uint64_t h = k.kind;
        h = h * 0x9E3779B97F4A7C15ull ^ k.a;
        h = h * 0x9E3779B97F4A7C15ull ^ k.b;
        return size_t(h ^ (h >> 29));
    }
};
struct Key_Eq {
    bool operator()(const Compat_Key& x, const Compat_Key& y) const { return std::memcmp(&x, &y, sizeof x) == 0; }
};

std::unordered_map<Compat_Key, size_t, Key_Hash, Key_Eq> g_index;
std::vector<Compat_Note> g_notes;
std::vector<std::string> g_names;

std::string name_at(uint32_t i) { return i < g_names.size() ? g_names[i] : std::string(); }

std::string vu_reader(uint32_t a) {
    switch (a) {
        case 0: return "VU0 window";
        case 1: return "EE macro";
        case 2: return "FS";
        default: return "EE CFC2";
    }
}

}  // namespace

// Searches before it appends, so equal texts share one index and therefore one note. An index
// holds until compat_reset, because names are otherwise only appended.
uint32_t compat_name(std::string_view name) {
    for (size_t i = 0; i < g_names.size(); ++i)
        if (g_names[i] == name) return uint32_t(i);
    g_names.emplace_back(name);
    return uint32_t(g_names.size() - 1);
}

std::string compat_kind_name(const Compat_Key& k) {
    uint32_t a = k.a, b = k.b;
    switch (k.kind) {
        case 0: return fmt("BIOS A(%02xh)", a);
        case 1: return fmt("BIOS B(%02xh)", a);
        case 2: return fmt("BIOS C(%02xh)", a);
        case 3: return fmt("syscall %d", int32_t(a));
        case 4: return fmt("SIF server %08x", a);
        case 5: return fmt("SIF server %08x fno %d", a, b);
        case 6: return fmt("SIF command %08x", a);
        case 7: return fmt("IOP %s fno %d", name_at(a), b);
        case 8: return b ? fmt("IOP import %s version %x", name_at(a), b) : fmt("IOP import %s", name_at(a));
        case 9: return fmt("IOP start %s budget", name_at(a));
        case 10: return fmt("IOP start %s blocked", name_at(a));
        case 11: return fmt("IOP threads budget %s", name_at(a));
        case 12: return fmt("IOP fallback %s", name_at(a));
        case 13: return fmt("IOP command handler %08x blocked", a);
        case 14: return fmt("IOP libsd fno %d id %04x", b, a);
        case 15: return fmt("IOP libsd handler %08x blocked", a);
        case 16: return fmt("IOP cdvdman read pattern %d", a);
        // The device name is packed into a, low byte first, and ends at a zero byte or after four
        // characters: 0x3A306463 gives "cd0:".
        case 17: {
            std::string dev;
            for (int i = 0; i < 4; ++i) {
                char c = char((a >> (8 * i)) & 0xFF);
                if (!c) break;
                dev.push_back(c);
            }
            return fmt("IOP ioman device %q", dev);
        }
        case 18: return fmt("IOP server %08x fno %d", a, int32_t(b));
        case 19: return fmt("IOP server %08x fno %d called while busy (possible overwrite)", a, int32_t(b));
        case 20: return fmt("IOP sdrdrv command %04x handler not run", a);
        case 21: return fmt("IOP timer source %d mode %d not timed", a, b);
        case 22: return fmt("IOP timer handler %08x blocked", a);
        case 23:
            return b ? fmt("IOP cdvdman callback %08x code %d dropped", a, b)
                     : fmt("IOP cdvdman callback %08x blocked", a);
        case 24: return b ? fmt("IOP vblank handler %08x no room", a) : fmt("IOP vblank handler %08x blocked", a);
        case 25: return fmt("IOP sifman DMA callback %08x blocked", a);
        case 26: return fmt("IOP GetOtherData from %08x size %x out of range", a, b);
        case 27: return fmt("IOP ADX RNA command %d", a);
        case 28: return fmt("IRX relocation %d", a);
        case 29: return fmt("VU1 status stale, read by %s at %04x", vu_reader(a), b);
        case 30: return fmt("GIF_STAT busy with no progress, read from %08x", a);
        case 31: return fmt("VU0 status stale, read by %s at %04x", vu_reader(a), b);
        default: return {};
    }
}

bool compat_unknown(uint8_t kind, uint32_t a, uint32_t b, uint32_t pc, uint32_t ra, uint32_t client) {
    if (compat_paused) return compat_mode;
    // The empty braces clear the zero bytes as well, which the memcmp in Key_Eq depends on.
    Compat_Key key{};
    key.kind = kind;
    key.a = a;
    key.b = b;
    // The size before the append is the position the new note will get. An existing key keeps its
    // old position, and its note keeps the pc, ra and client of the first sighting.
    auto [it, fresh] = g_index.try_emplace(key, g_notes.size());
    if (fresh) g_notes.push_back(Compat_Note{key, Compat_Seen{0, pc, ra, client}});
    Compat_Seen& seen = g_notes[it->second].seen;
    seen.n += 1;
    // Counting goes on with compat mode off, so a feature first met then is past 1 when the mode
    // comes on and gets no log line.
    if (compat_mode && seen.n == 1) {
        std::string suffix = client ? fmt(" client %08x", client) : std::string();
        eprintf_line("compat stub: %s (pc %08x ra %08x%s)", compat_kind_name(key), pc, ra, suffix);
    }
    return compat_mode;
}

// The span points into g_notes, so a new note or a reset can leave it dangling.
std::span<const Compat_Note> compat_notes() { return g_notes; }

void compat_reset() {
    g_index.clear();
    g_notes.clear();
    g_names.clear();
}

}  // namespace core
