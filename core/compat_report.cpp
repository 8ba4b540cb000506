// The compatibility report: how far a run got and what it met that the
// model does not implement. In compat mode the frame work hands every
// vertical blank and every 300th picture here; the picture probes find
// stretches in which the game showed nothing, froze, stood still or did not
// react, decide when probe mode should try the pad, and the run ends with
// one JSON line. Everything here lives outside the snapshot heap: a restore,
// the probe's own among them, must not roll back what was seen.
#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/coldsort/coldsort.h"
#include "core/core.h"
#include "core/core_co.h"
#include "core/core_compat.h"

namespace core {

// Gathers evidence about a run in one Report and condenses it into a Compat_Line at the end.
// compat_frame stores the RAM view that compat_picture hashes, and compat_picture compares the
// picture with the previous one, feeds the stretch trackers and decides whether a probe is worth
// trying. compat_probe_due answers for the vblank of the latest picture; compat_probe_begin and
// compat_probe_end then bracket the attempt, with compat_paused keeping its activity out of the
// evidence. Trackers hold open stretches, and closed ones move to a fixed list if they are long
// enough.
int64_t compat_lit = -1;
int64_t compat_frames = 0;
int64_t interp_insns = 0;
void (*pre_fatal_hook)(const std::string& message) = nullptr;
Compat_Sources compat_sources;

namespace {

constexpr size_t INTERP_SLOTS = 1024;
constexpr int INTERP_PROBES = 8;
// In vblanks. Pictures come 300 apart, so a stretch needs seven matching pictures in a row: one
// from 300 to 2100 is kept, one from 300 to 1800 is dropped.
constexpr int64_t STRETCH_MIN = 1800;
constexpr size_t STRETCH_LIST_MAX = 32;
// Blocks are 16 by 16 pixels, so a 1024 by 1024 picture, 64 times 64 blocks, just fits.
constexpr size_t MAP_BLOCKS_MAX = 4096;
// A probe that changes 64 bytes still counts as no reaction.
constexpr int64_t REACTION_BYTES = 65;
constexpr size_t ENTRIES_LISTED = 10;
constexpr const char* NO_COMMIT = "0000000000000000000000000000000000000000";

// The values index both KIND_NAMES and the trackers, so their order must match the names. Deaf has
// no tracking of its own: it is the name a Still stretch gets when presses arrived during it.
enum Stretch_Kind : uint8_t { Black = 0, Frozen = 1, Ram_Still = 2, Still = 3, Deaf = 4, Stuck = 5, KINDS = 6 };
constexpr const char* KIND_NAMES[KINDS] = {"black", "frozen", "ram_still", "still", "deaf", "stuck"};

// The key is the address plus one, as the report's table keys it; the used
// flag keeps an entry at 0xFFFFFFFF (key 0) from reading as an empty slot.
struct Interp_Slot {
    uint32_t key;
    uint8_t cpu;
    bool used;
    int64_t count;
};
struct Stretch_Slot {
    bool open;
    int64_t from, to;
};
struct Stretch_Entry {
    uint8_t kind;
    int64_t from, to;
};

struct Report {
    std::string system = "ps2";
    const uint64_t* cycles = nullptr;
    const uint64_t* idle = nullptr;
    int64_t cycles_per_insn = 1;
    int progress_fd = -1;

    Interp_Slot slots[INTERP_SLOTS] = {};
    int64_t overflow = 0, new_entries = 0, progress_notes = 0;

    Stretch_Slot trackers[KINDS] = {};
    Stretch_Entry list[STRETCH_LIST_MAX] = {};
    size_t listed = 0;
    int64_t stretch_overflow = 0;

    // Zero means that no picture has been examined yet.
    int64_t prev_vblank = 0;
    uint64_t prev_hash = 0, prev_ram_hash = 0;
    bool prev_lit = false;
    // Block averages of the picture that began the current comparison. They stay fixed while
    // pictures match, so a slow drift adds up until it counts as a change.
    float ref[MAP_BLOCKS_MAX] = {};
    float map[MAP_BLOCKS_MAX] = {};
    bool have_ref = false;
    int ref_width = 0, ref_height = 0;
    int64_t presses_start = 0, presses_latest = 0;
    // Set once a still picture was not an exact repeat of the one before it.
    bool not_frozen = false;

    uint64_t probe_every = 3600;
    bool candidate = false;
    int64_t probe_due = 0;
    // The vblank of the latest probe without a reaction, or zero when there is none since the last
    // progress or reaction.
    int64_t unreacted = 0;
    int64_t probe_frames = 0;

    int64_t saved_insns = 0;
    bool saved_writes = false;

    bool written = false;
    bool have_mark = false;
    int64_t mark_vblank = 0;
    uint64_t mark_hash = 0;
    int64_t shown = 0;
    std::span<const uint8_t> ram;
};
Report g;

int64_t presses_now() { return compat_sources.presses ? compat_sources.presses() : 0; }

// Overwrites the same eight bytes at offset 0, low byte first, so the file holds just the latest
// value and keeps its size.
void progress_write(uint64_t value) {
    if (g.progress_fd < 0) return;
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(value >> (8 * i));
    // A failed write only loses one reading of a file that a watcher polls.
    [[maybe_unused]] ssize_t n = pwrite(g.progress_fd, b, sizeof b, 0);
}

// A full list counts further stretches instead of replacing earlier ones.
void stretch_record(uint8_t kind, int64_t from, int64_t to) {
    if (to - from < STRETCH_MIN) return;
    if (g.listed == STRETCH_LIST_MAX) {
        ++g.stretch_overflow;
        return;
    }
    g.list[g.listed++] = Stretch_Entry{kind, from, to};
}

// The end moves only on matching pictures, so a stretch ends at the last picture that matched, not
// at the one that broke it.
void stretch_track(uint8_t kind, bool on, int64_t from, int64_t to) {
    Stretch_Slot& s = g.trackers[kind];
    if (on) {
        if (!s.open) s = Stretch_Slot{true, from, to};
        s.to = to;
    } else if (s.open) {
        stretch_record(kind, s.from, s.to);
        s.open = false;
    }
}

void stretch_close(uint8_t kind) {
    Stretch_Slot& s = g.trackers[kind];
    if (!s.open) return;
    stretch_record(kind, s.from, s.to);
    s.open = false;
}

uint8_t still_kind() { return g.presses_start < g.presses_latest ? Deaf : Still; }

void still_check(int64_t vblank, std::span<const uint32_t> pixels, int stride, int width, int height, bool lit,
                 bool frozen) {
    const int bw = width / 16, bh = height / 16;
    const int64_t blocks = int64_t(bw) * bh;
    // compat_picture has checked that the slice holds width by height.
    const bool qualifies = width >= 16 && height >= 16 && lit && blocks <= int64_t(MAP_BLOCKS_MAX);
    if (qualifies) {
        std::fill(g.map, g.map + blocks, 0.0f);
        for (int y = 0; y < bh * 16; ++y) {
            const uint32_t* row = pixels.data() + size_t(y) * size_t(stride);
            float* line = g.map + size_t(y / 16) * size_t(bw);
            for (int x = 0; x < bw * 16; ++x) {
                // The top byte of the pixel is ignored; the three colour bytes are summed.
                const uint32_t p = row[x];
                line[x / 16] += float((p & 0xFF) + ((p >> 8) & 0xFF) + ((p >> 16) & 0xFF));
            }
        }
        // 256 pixels times 3 channels make 768 samples, so the result is a mean from 0 to 255. An
        // all-white block sums to 195840 and gives 255.
        for (int64_t i = 0; i < blocks; ++i) g.map[i] /= 768.0f;
    }
    if (g.have_ref && qualifies && g.ref_width == width && g.ref_height == height) {
        float sum = 0;
        for (int64_t i = 0; i < blocks; ++i) sum += std::fabs(g.map[i] - g.ref[i]);
        if (sum / float(blocks) < 2.0f) {
            Stretch_Slot& s = g.trackers[Still];
            // With no stretch open, the reference was taken at the previous picture, so the
            // stretch starts there. This needs prev_vblank to be still unchanged.
            if (!s.open) s = Stretch_Slot{true, g.prev_vblank, vblank};
            s.to = vblank;
            // Sampled on matching pictures only, so a press that arrives just before the picture
            // changes does not turn the stretch into a deaf one.
            g.presses_latest = presses_now();
            if (!frozen) g.not_frozen = true;
            return;
        }
    }
    Stretch_Slot& s = g.trackers[Still];
    if (s.open) {
        // A stretch of nothing but exact repeats is left to the Frozen tracker, so it is not
        // reported twice.
        if (g.not_frozen) stretch_record(still_kind(), s.from, s.to);
        s.open = false;
    }
    // The picture that broke the match becomes the next reference. A black, too small or too large
    // one leaves none, and comparison resumes at the next picture that qualifies.
    g.have_ref = false;
    if (qualifies) {
        std::memcpy(g.ref, g.map, size_t(blocks) * sizeof(float));
        g.have_ref = true;
        g.ref_width = width;
        g.ref_height = height;
        g.presses_start = g.presses_latest = presses_now();
        g.not_frozen = false;
    }
}

void progress_seen() {
    g.candidate = false;
    g.unreacted = 0;
    stretch_close(Stuck);
}

// Looks at what arrived since the previous picture. A new interpreter entry or a progress note
// ends the suspicion of a stall; the first picture has nothing to compare with and counts as
// progress too.
void stuck_check(int64_t prev) {
    if (prev == 0 || g.new_entries != 0) {
        g.new_entries = 0;
        g.progress_notes = 0;
        progress_seen();
        return;
    }
    const int64_t notes = g.progress_notes;
    g.progress_notes = 0;
    g.new_entries = 0;
    if (notes == 0) {
        // The due time is set when the quiet begins and is not pushed back by further quiet
        // pictures. With prev at 3300 and the default 3600 it is 6900.
        if (!g.candidate) {
            g.candidate = true;
            g.probe_due = prev + int64_t(g.probe_every);
        }
        return;
    }
    progress_seen();
}

std::string hex_or_empty(uint32_t v) { return v ? fmt("%08x", v) : std::string(); }

// A digit string with "_" allowed between two digits, after an optional "+".
bool parse_vblank_count(std::string_view text, uint64_t& out) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "3_600" reads as 3600. In "3__600" the underscores lack a digit on one side, so they
        // stay in the text and the check below rejects it.
        if (c == '_' && i > 0 && i + 1 < text.size() && text[i - 1] >= '0' && text[i - 1] <= '9' &&
            text[i + 1] >= '0' && text[i + 1] <= '9')
            continue;
        digits.push_back(c);
    }
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return parse_uint(digits, out);
}

}  // namespace

bool compat_init(std::string_view system, const uint64_t* cycles, int64_t cycles_per_insn,
                 const uint64_t* idle_cycles) {
    compat_mode = env_get("COMPAT") == "1";
    g.system = std::string(system);
    g.cycles = cycles;
    g.idle = idle_cycles;
    g.cycles_per_insn = cycles_per_insn;
    compat_lit = -1;
    const std::string path = env_get("COMPAT_PROGRESS");
    // A descriptor that is already open is kept, so a repeated call does not leak it.
    if (compat_mode && !path.empty() && g.progress_fd < 0) {
        g.progress_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (g.progress_fd < 0)
            eprintf_line("compat: cannot open %s %s %v", env_name("COMPAT_PROGRESS"), path, errno_error(errno));
    }
    return true;
}

Probe_Every compat_probe_every() {
    const std::string v = env_get("COMPAT_PROBE");
    uint64_t n = 3600;
    // An unset variable keeps the default of 3600. A bad value leaves g.probe_every as it was, and
    // 0 turns probing off in compat_probe_due.
    if (!v.empty() && !parse_vblank_count(v, n)) {
        eprintf_line("compat: %s is not a vblank count: %s", env_name("COMPAT_PROBE"), v);
        return Probe_Every{0, false};
    }
    g.probe_every = n;
    return Probe_Every{n, true};
}

void compat_interp_note(uint32_t pc, Learn_Cpu cpu) {
    if (compat_paused) return;
    const uint8_t c = uint8_t(cpu);
    // The shift by 22 leaves ten bits, matching the 1024 slots, so both must change together. With
    // c 0, pc 0x00100000 gives slot 923.
    const uint32_t h = ((((uint32_t(c) << 30) | (pc >> 2)) * 0x9E3779B1u)) >> 22;
    const uint32_t key = pc + 1;
    for (uint32_t i = 0; i < INTERP_PROBES; ++i) {
        Interp_Slot& s = g.slots[(h + i) % INTERP_SLOTS];
        if (s.used && s.key == key && s.cpu == c) {
            ++s.count;
            return;
        }
        // Slots are not freed during a run, so the first unused one proves that the entry is new.
        if (!s.used) {
            s = Interp_Slot{key, c, true, 1};
            ++g.new_entries;
            return;
        }
    }
    // Counts notes, not distinct entries: an address without a slot adds one each time it comes
    // by.
    ++g.overflow;
}

void compat_progress_note() {
    if (!compat_paused) ++g.progress_notes;
}

// The runner writes no gamedata report.
void gamedata_irx(std::string_view, uint32_t, uint32_t, uint64_t) {}

void compat_frame(uint64_t vblank, bool shown, std::span<const uint8_t> ram) {
    if (compat_paused) return;
    if (vblank == 1 || vblank % 60 == 0) progress_write(vblank);
    if (shown) ++g.shown;
    // Only the view is kept. The memory must stay valid until the report, which hashes it again.
    g.ram = ram;
    const int64_t limit = compat_sources.frame_limit;
    // Remembers RAM halfway through a limited run; compat_line checks whether it is the same at
    // the end. A limit of 7201 marks vblank 3600.
    if (compat_mode && limit >= 2 && int64_t(vblank) == limit / 2) {
        g.have_mark = true;
        g.mark_vblank = int64_t(vblank);
        g.mark_hash = XXH3_64bits(ram.data(), ram.size());
    }
}

void compat_picture(uint64_t vblank, std::span<const uint32_t> pixels, int stride, int width, int height) {
    // The last test skips a vblank already covered, as after a restore to an earlier point.
    if (compat_paused || vblank == 0 || !compat_mode || vblank % 300 != 0 || int64_t(vblank) <= g.prev_vblank) return;
    // A picture that its own slice cannot hold is taken as none.
    if (width > 0 && height > 0 &&
        (stride < width || (uint64_t(height) - 1) * uint64_t(stride) + uint64_t(width) > pixels.size()))
        width = height = 0;
    bool lit = false;
    uint64_t hash = 0;
    if (width > 0 && height > 0) {
        for (int r = 0; r < height; ++r) {
            const uint32_t* row = pixels.data() + size_t(r) * size_t(stride);
            for (int x = 0; !lit && x < width; ++x) lit = (row[x] & 0xFFFFFF) != 0;
            // Each row's hash seeds the next, so row order matters and the padding between width
            // and stride stays out.
            hash = XXH3_64bits_withSeed(row, size_t(width) * 4, hash);
        }
    }
    const uint64_t ram_hash = XXH3_64bits(g.ram.data(), g.ram.size());
    const int64_t prev = g.prev_vblank;
    const int64_t vb = int64_t(vblank);
    // Black repeats do not count as frozen; they belong to the Black tracker.
    const bool frozen = lit && g.prev_lit && hash == g.prev_hash;
    // Black is a property of one picture, so it starts at this vblank. The next two compare with
    // the previous picture and start there.
    stretch_track(Black, !lit, vb, vb);
    stretch_track(Frozen, frozen, prev, vb);
    stretch_track(Ram_Still, ram_hash == g.prev_ram_hash && prev != 0, prev, vb);
    still_check(vb, pixels, stride, width, height, lit, frozen);
    stuck_check(prev);
    // The previous values are replaced after the checks, because still_check reads prev_vblank
    // itself.
    g.prev_vblank = vb;
    g.prev_hash = hash;
    g.prev_lit = lit;
    g.prev_ram_hash = ram_hash;
}

// A true answer also moves the due time, so ask once per vblank. Since it must be the latest
// picture's vblank, the interval rounds up to a multiple of 300: due at 1600 means a probe at
// 1800.
bool compat_probe_due(uint64_t vblank) {
    if (!compat_mode || g.probe_every == 0 || !g.candidate || compat_paused || int64_t(vblank) != g.prev_vblank ||
        int64_t(vblank) < g.probe_due)
        return false;
    g.probe_due = int64_t(vblank + g.probe_every);
    return true;
}

// Saves what the attempt would disturb. The old writes_suppressed is kept because it may already
// be set, and compat_probe_end must restore that value rather than false.
void compat_probe_begin() {
    compat_paused = true;
    g.saved_insns = interp_insns;
    g.saved_writes = writes_suppressed;
    writes_suppressed = true;
    learn_hold();
}

void compat_probe_tick() {
    ++g.probe_frames;
    // Bit 63 tells a watcher that the value counts probe frames, not vblanks. The count runs on
    // across probes.
    if (g.probe_frames % 60 == 0) progress_write(uint64_t(g.probe_frames) | (uint64_t(1) << 63));
}

// Equal 4096-byte pieces are skipped with one memcmp, and bytes are counted in the others. If the
// sizes differ, the excess is ignored.
int64_t ram_bytes_changed(std::span<const uint8_t> before, std::span<const uint8_t> now) {
    const size_t n = before.size() < now.size() ? before.size() : now.size();
    int64_t changed = 0;
    for (size_t at = 0; at < n; at += 4096) {
        const size_t len = n - at < 4096 ? n - at : 4096;
        if (std::memcmp(before.data() + at, now.data() + at, len) == 0) continue;
        for (size_t i = 0; i < len; ++i) changed += before[at + i] != now[at + i];
    }
    return changed;
}

// Takes one count of changed bytes per attempt; a single one that reaches REACTION_BYTES clears
// the suspicion.
void compat_probe_end(uint64_t vblank, std::span<const int64_t> changed) {
    compat_paused = false;
    interp_insns = g.saved_insns;
    writes_suppressed = g.saved_writes;
    learn_release();
    bool reacted = false;
    std::string counts = "[";
    for (size_t i = 0; i < changed.size(); ++i) {
        if (changed[i] >= REACTION_BYTES) reacted = true;
        counts += fmt(i ? ", %d" : "%d", changed[i]);
    }
    counts += "]";
    if (compat_mode) eprintf_line("compat probe: vblank %d, bytes changed %v%s", vblank, counts, reacted ? "" : ", deaf");
    if (reacted) {
        g.unreacted = 0;
        stretch_close(Stuck);
        return;
    }
    // One probe without reaction is not a stretch yet; the second opens it from the first. Probes
    // at 6900 and 10500 give a stretch of 3600.
    if (g.unreacted != 0) {
        Stretch_Slot& s = g.trackers[Stuck];
        if (!s.open) s = Stretch_Slot{true, g.unreacted, int64_t(vblank)};
        s.to = int64_t(vblank);
    }
    g.unreacted = int64_t(vblank);
}

// Adds the open stretches to the recorded ones without closing them, so a call leaves the tracking
// unchanged.
Compat_Stretches compat_stretches() {
    struct Item {
        const char* kind;
        int64_t from, to;
    };
    Item items[STRETCH_LIST_MAX];
    size_t n = 0;
    Compat_Stretches out;
    out.other = g.stretch_overflow;
    for (size_t i = 0; i < g.listed; ++i) items[n++] = Item{KIND_NAMES[g.list[i].kind], g.list[i].from, g.list[i].to};
    for (uint8_t k = 0; k < KINDS; ++k) {
        const Stretch_Slot& s = g.trackers[k];
        if (!s.open || s.to - s.from < STRETCH_MIN) continue;
        uint8_t kind = k;
        if (k == Still) {
            if (!g.not_frozen) continue;
            kind = still_kind();
        }
        if (n == STRETCH_LIST_MAX) {
            ++out.other;
            continue;
        }
        items[n++] = Item{KIND_NAMES[kind], s.from, s.to};
    }
    coldsort::sort_by<Item>(std::span<Item>(items, n), [](const Item& a, const Item& b) {
        if (a.from != b.from) return a.from < b.from;
        return std::strcmp(a.kind, b.kind) < 0;
    });
    for (size_t i = 0; i < n; ++i) out.list.push_back(Compat_Stretch{items[i].kind, items[i].from, items[i].to});
    return out;
}

Compat_Line compat_line(const std::string& fatal) {
    Compat_Line l;
    l.system = g.system;
    l.frames = compat_frames;
    l.cycles = g.cycles ? int64_t(*g.cycles) : 0;
    l.idle_cycles = g.idle ? int64_t(*g.idle) : 0;
    l.cycles_per_insn = g.cycles_per_insn;
    l.interp_insns = interp_insns;
    const std::string watch = compat_sources.watch ? compat_sources.watch() : std::string();
    const int64_t limit = compat_sources.frame_limit;
    // The first match wins: a fatal message outranks the watch text, which outranks reaching the
    // frame limit.
    if (!fatal.empty()) {
        l.result = "fatal";
        l.fatal = fatal;
    } else if (!watch.empty()) {
        l.result = "watch";
        l.fatal = watch;
    } else if (limit != 0 && l.frames >= limit) {
        l.result = "frames";
    } else {
        l.result = "exit";
    }

    struct Used {
        uint32_t pc;
        uint8_t cpu;
        int64_t count;
    };
    std::vector<Used> used;
    for (const Interp_Slot& s : g.slots)
        if (s.used) used.push_back(Used{s.key - 1, s.cpu, s.count});
    coldsort::sort_by<Used>(std::span<Used>(used), [](const Used& a, const Used& b) {
        if (a.count != b.count) return a.count > b.count;
        if (a.pc != b.pc) return a.pc < b.pc;
        return a.cpu < b.cpu;
    });
    for (size_t i = 0; i < used.size() && i < ENTRIES_LISTED; ++i)
        l.interp_entries.push_back(Compat_Pc{fmt("%08x", used[i].pc), used[i].count});
    // Holds the notes that found no slot, not the entries past the tenth.
    l.interp_entries_other = g.overflow;

    struct Named {
        const Compat_Note* note;
        const std::string* name;
    };
    std::span<const Compat_Note> notes = compat_notes();
    std::vector<std::string> names;
    names.reserve(notes.size());
    for (const Compat_Note& n : notes) names.push_back(compat_kind_name(n.key));
    std::vector<Named> order;
    // Pointers into names are taken once it is complete; growing it afterwards could invalidate
    // them.
    for (size_t i = 0; i < notes.size(); ++i) order.push_back(Named{&notes[i], &names[i]});
    coldsort::sort_by<Named>(std::span<Named>(order), [](const Named& a, const Named& b) {
        if (a.note->seen.n != b.note->seen.n) return a.note->seen.n > b.note->seen.n;
        return *a.name < *b.name;
    });
    for (const Named& o : order) {
        const Compat_Seen& s = o.note->seen;
        l.unimplemented.push_back(
            Compat_Name{*o.name, s.n, hex_or_empty(s.pc), hex_or_empty(s.ra), hex_or_empty(s.client)});
        if (o.note->key.kind == 12) l.fallback = true;
    }

    l.shown = g.shown;
    l.lit = compat_lit;
    l.ram_still_since =
        g.have_mark && XXH3_64bits(g.ram.data(), g.ram.size()) == g.mark_hash ? g.mark_vblank : 0;
    const char* commit = compat_sources.commit ? compat_sources.commit : NO_COMMIT;
    const uint64_t mods = compat_sources.mods_hash ? *compat_sources.mods_hash : 0;
    l.build = mods ? fmt("%s+mods.%016x", commit, mods) : std::string(commit);
    Compat_Stretches st = compat_stretches();
    l.stretches = std::move(st.list);
    l.stretches_other = st.other;
    return l;
}

void compat_report(const std::string& fatal) {
    if (!compat_mode || g.written) return;
    // Set before the line is built, so a fatal exit raised while building it cannot start a second
    // report.
    g.written = true;
    eprintf_line("compat: %s", compat_json(compat_line(fatal)));
}

void compat_report_reset() {
    // The descriptor must be closed before the new Report overwrites it with -1.
    if (g.progress_fd >= 0) close(g.progress_fd);
    g = Report{};
    compat_mode = false;
    compat_paused = false;
    compat_lit = -1;
    compat_frames = 0;
    interp_insns = 0;
    compat_sources = Compat_Sources{};
}

void fatal_exit_text(const std::string& message) {
    if (pre_fatal_hook) pre_fatal_hook(message);
    eprint_line(message);
    compat_report(message);
    // _Exit runs no destructors or exit handlers and need not flush streams, so pending output is
    // flushed here.
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace core
