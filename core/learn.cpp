// The learned-function recorder: while LEARN names a file, every guest
// function the interpreters run is a run from its entry to its return,
// noting the range of addresses its words were fetched from and whether its
// code changed meanwhile (a store into the range, or a fetched word that
// differs from the one fetched at the same address since the run opened).
// Each closed run becomes at most one record of the learned-records file,
// which a later preparation compiles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <xxhash.h>

#include "core/core.h"
#include "core/learn_internal.h"
#include "core/learnfile/learnfile.h"

namespace core {

// Keeps a fixed table of open runs and turns closed ones into records appended to a file.
// learn_init opens the file, and learn_cpu must describe a processor's RAM before learn_open takes
// a slot for a run. Stores reach learn_store; at the close learn_smc judges whether one hit the
// run, and learn_write drops duplicates, writes the record and keeps the counters, after which the
// slot is free again. learn_hold sets the shared state aside until learn_release, and
// learn_summary writes the runs still open, reports and closes the file.
Learn_Cpu_State learn_cpus[3];
Learn_Run learn_runs[LEARN_RUNS];
bool learn_in_use[LEARN_RUNS];
bool learn_held;

namespace {

// on means that the file is open. mask has one bit per processor and is what learn_enabled reads;
// learn_hold clears it while on stays true.
bool on;
uint32_t mask;
int fd = -1;
off_t file_size;  // the end of the last whole record

uint16_t free_slots[LEARN_RUNS];
int32_t free_count;
bool slots_built;

// A record's identity: processor, flags, entry, start, word count and hash.
struct Key {
    uint64_t a, b, c;
    bool operator==(const Key&) const = default;
};
struct Key_Hash {
    size_t operator()(const Key& k) const { return size_t(k.a * 0x9E3779B97F4A7C15ull ^ k.b * 31 ^ k.c); }
};
std::unordered_set<Key, Key_Hash> written;
int64_t bytes_written;
bool capped;
std::vector<uint8_t> buf;
std::vector<uint32_t> words_buf;

// The last record made for an entry address, found by (entry / 4) % LEARN_MEMO. Entries that share
// a place push each other out, which costs time but gives no duplicate records, as written still
// knows them.
struct Memo {
    bool in_use;
    uint8_t processor, flags;
    uint32_t entry, start;
    std::vector<uint32_t> words;
};
Memo memo[LEARN_MEMO];

// What learn_hold puts aside: everything but the sets, which nothing
// changes while held, and the tables, which are swapped for second ones.
struct Held {
    uint32_t mask;
    Learn_Cpu_State cpus[3];
    Learn_Run runs[LEARN_RUNS];
    bool in_use[LEARN_RUNS];
    uint16_t free_slots[LEARN_RUNS];
    int32_t free_count;
    bool slots_built;
    // Spare tables outside a hold. Between learn_hold and learn_release they are the real ones, as
    // the two sets are swapped.
    std::vector<uint64_t> memo2[3], stamps2[3];
    std::vector<uint32_t> ring2[3];
};
Held* held;

Learn_Cpu_State& state_of(const Learn_Run& run) { return learn_cpus[run.processor]; }

bool is_ram(const Learn_Cpu_State& s, uint32_t a) {
    return s.ram_bytes != 0 && (a & 0x1FFFFFFF) < std::max<uint32_t>(s.ram_bytes, 0x800000);
}
// Copies of RAM at higher addresses fall on the same word: with 2 MB of RAM, 0x80200010 masks to
// 0x200010, then to 0x10, which is word 4. The mask works because ram_bytes is a power of two, as
// learn_cpu checks.
uint32_t word_index(const Learn_Cpu_State& s, uint32_t a) { return ((a & 0x1FFFFFFF) & (s.ram_bytes - 1)) / 4; }

// Both sides are extended to the last byte of their word, and 64-bit sums keep addresses near the
// top from wrapping. For words 0x1000 to 0x1008, a store at 0xFFD or 0x100B overlaps and one at
// 0x100C does not.
bool ring_overlaps(const Learn_Run& run, uint32_t a) {
    return uint64_t(a) + 3 >= run.lowest && uint64_t(run.highest) + 3 >= a;
}

// Brings the runs of one processor up to the ring's present before its
// oldest entries are overwritten.
void ring_catch_up(Learn_Cpu_State& s, uint8_t processor) {
    for (int32_t i = 0; i < LEARN_RUNS; ++i) {
        Learn_Run& r = learn_runs[i];
        if (!learn_in_use[i] || r.processor != processor) continue;
        if (!r.overlap)
            for (int64_t q = r.mark; q < s.seq && !r.overlap; ++q)
                if (ring_overlaps(r, s.ring[size_t(q % LEARN_STORES_MAX)])) r.overlap = true;
        r.mark = s.seq;
    }
}

// Starts the epochs over before the 32-bit counter would wrap and make old notes look newer than
// new runs. Clearing the memos loses the notes of open runs, so these count as changed. During a
// hold memo2 is the real memo and must be cleared too.
void epoch_wrap(Learn_Cpu_State& s, uint8_t processor) {
    std::fill(s.memo.begin(), s.memo.end(), 0);
    if (held) std::fill(held->memo2[processor].begin(), held->memo2[processor].end(), 0);
    for (int32_t i = 0; i < LEARN_RUNS; ++i)
        if (learn_in_use[i] && learn_runs[i].processor == processor) learn_runs[i].changed = true;
    s.epoch = 0;
}

void free_slot(const Learn_Run& run) {
    learn_cpus[run.processor].fetches += run.fetches;
    learn_in_use[run.slot] = false;
    free_slots[free_count++] = run.slot;
}

bool words_changed(const Learn_Run& run, std::span<const uint32_t> words) {
    if (run.changed) return true;
    const Learn_Cpu_State& s = state_of(run);
    if (s.memo.empty()) return false;
    for (size_t i = 0; i < words.size(); ++i) {
        const uint32_t a = run.lowest + 4 * uint32_t(i);
        if (!is_ram(s, a)) continue;
        // A note holds the fetched word in its low half and the epoch of the fetch in its high
        // half. For a run of epoch 7, a different word noted at epoch 9 means a change; one noted
        // at epoch 5 is left from before the run.
        const uint64_t m = s.memo[word_index(s, a)];
        if (uint32_t(m) != words[i] && uint32_t(m >> 32) >= run.epoch) return true;
    }
    return false;
}

// The run's n words straight from RAM, when RAM holds them all from start.
const uint8_t* ram_words(const Learn_Cpu_State& s, uint32_t start, uint32_t n) {
    if (s.ram.empty() || !is_ram(s, start)) return nullptr;
    const uint64_t at = uint64_t(word_index(s, start)) * 4;
    if (at + uint64_t(n) * 4 > s.ram.size()) return nullptr;
    return s.ram.data() + at;
}

bool memo_same(const Learn_Cpu_State& s, const Learn_Run& run, uint8_t flags, uint32_t n) {
    const Memo& m = memo[(run.entry / 4) % LEARN_MEMO];
    if (!m.in_use || m.processor != run.processor || m.entry != run.entry || m.start != run.lowest ||
        m.flags != flags || m.words.size() != n)
        return false;
    // Comparing with RAM spares the hash and the lookup for a function that runs again unchanged.
    // A match still is not enough: the code may have changed during the run and been put back, so
    // words_changed has the last say.
    const uint8_t* p = ram_words(s, run.lowest, n);
    if (!p || (n && std::memcmp(p, m.words.data(), size_t(n) * 4) != 0)) return false;
    return n == 0 || !words_changed(run, m.words);
}

void memo_set(const Learn_Run& run, uint8_t flags, std::span<const uint32_t> words) {
    Memo& m = memo[(run.entry / 4) % LEARN_MEMO];
    m.in_use = true;
    m.processor = run.processor;
    m.flags = flags;
    m.entry = run.entry;
    m.start = run.lowest;
    m.words.assign(words.begin(), words.end());
}

void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    on = false;
    mask = 0;
}

}  // namespace

bool learn_enabled(Learn_Cpu cpu) { return uint32_t(cpu) < 8 && ((mask >> uint32_t(cpu)) & 1); }

void learn_cpu(Learn_Cpu cpu, const int64_t* cycles, int64_t per_insn, uint32_t (*read)(uint32_t),
               uint32_t ram_bytes, bool track_stores, std::span<const uint8_t> ram) {
    CORE_CHECK(ram_bytes != 0 && (ram_bytes & (ram_bytes - 1)) == 0, "ram_bytes != 0 && ram_bytes & (ram_bytes - 1) == 0");
    CORE_CHECK(ram.empty() || ram.size() == ram_bytes, "ram == nil || len(ram) == int(ram_bytes)");
    CORE_CHECK(uint32_t(cpu) < 3, "learn_cpu: processor %d", int(cpu));
    Learn_Cpu_State& s = learn_cpus[uint32_t(cpu)];
    // cycles and ram are not copied: both must stay valid as long as runs are recorded, and cycles
    // until learn_summary has read it.
    s.cycles = cycles;
    s.per_insn = per_insn;
    s.read = read;
    s.ram = ram;
    s.ram_bytes = ram_bytes;
    s.track_stores = track_stores;
}

bool learn_init() {
    if (on) return true;
    const std::string path = env_get("LEARN");
    if (path.empty() || path == "0") return false;
    if (path == "1") {
        eprint_line("learn: LEARN=1 records into a disc's directory, which only play knows; name a file");
        return false;
    }
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        eprintf_line("learn: cannot open %s: %v", path, std::strerror(errno));
        if (fd >= 0) ::close(fd);
        fd = -1;
        return false;
    }
    file_size = st.st_size;
    on = true;
    mask = 7;
    return true;
}

Learn_Run* learn_open(Learn_Cpu cpu, uint32_t entry) {
    CORE_CHECK(uint32_t(cpu) < 3, "learn_open: processor %d", int(cpu));
    Learn_Cpu_State& s = learn_cpus[uint32_t(cpu)];
    if (!slots_built) {
        for (int32_t i = 0; i < LEARN_RUNS; ++i) free_slots[i] = uint16_t(LEARN_RUNS - 1 - i);
        free_count = LEARN_RUNS;
        slots_built = true;
    } else if (free_count == 0) {
        s.refused += 1;
        return nullptr;
    }
    if (s.memo.empty()) s.memo.assign(s.ram_bytes / 4, 0);
    if (s.epoch == 0xFFFFFFFF) epoch_wrap(s, uint8_t(cpu));
    // Epochs start at 1, so the zeros of a fresh memo are older than any run and cannot pass for a
    // change.
    s.epoch += 1;
    const uint16_t slot = free_slots[--free_count];
    learn_in_use[slot] = true;
    s.opened += 1;
    // learn_store may drop a repeated address only if it was noted after this point; otherwise the
    // new run, whose mark is seq, would miss the store.
    s.seq_open = s.seq;
    Learn_Run& r = learn_runs[slot];
    r = Learn_Run{uint8_t(cpu), slot, entry, entry, entry, s.seq, false, s.epoch, false, co_running(),
                  s.memo.data(), 0, s.ram_bytes - 1, &s.epoch, 0};
    if (s.ram_bytes != 0 && !s.memo.empty()) r.ram_limit = std::max<uint32_t>(s.ram_bytes, 0x800000);
    return &r;
}

// The run only names the processor. The store is noted once, in the stamps or the ring, and the
// open runs of that processor are checked against it when they close.
void learn_store(Learn_Run* run, uint32_t address) {
    if (!run) return;
    Learn_Cpu_State& s = state_of(*run);
    if (s.track_stores) {
        if (!is_ram(s, address)) return;
        if (s.stamps.empty()) s.stamps.assign(s.ram_bytes / 4, 0);
        s.seq += 1;
        s.stamps[word_index(s, address)] = uint64_t(s.seq);
        return;
    }
    if (s.ring.empty()) s.ring.assign(size_t(LEARN_STORES_MAX), 0);
    if (s.seq > s.seq_open && s.ring[size_t((s.seq - 1) % LEARN_STORES_MAX)] == address) return;
    if (s.seq % LEARN_STORES_MAX == 0) ring_catch_up(s, run->processor);
    s.ring[size_t(s.seq % LEARN_STORES_MAX)] = address;
    s.seq += 1;
}

// Tells beforehand whether fetching address would make the run too long. With word addresses a
// span of 0xFFFC is still fine, as it makes 0x10000 bytes or 16384 words, the limit learn_write
// uses.
bool learn_span_far(Learn_Run* run, uint32_t address) {
    if (!run) return false;
    return std::max(address, run->highest) - std::min(address, run->lowest) >= 0xFFFD;
}

// Returns 0 for no store into the range, 1 for a store, and 2 when the stamps cannot tell, because
// the range leaves RAM or crosses the end of a mirror. With stamps, a span that is too long gives
// 0 at once, since learn_write flags it anyway.
int32_t learn_smc(const Learn_Cpu_State& s, Learn_Run& run) {
    if (s.track_stores) {
        if (run.highest - run.lowest > 0xFFFC) return 0;
        if (!is_ram(s, run.highest) || !is_ram(s, run.lowest)) return 2;
        const uint32_t lo = word_index(s, run.lowest), hi = word_index(s, run.highest);
        if (hi < lo) return 2;
        if (s.stamps.empty()) return 0;
        for (uint32_t i = lo; i <= hi; ++i)
            if (s.stamps[i] > uint64_t(run.mark)) return 1;
        return 0;
    }
    if (run.overlap) return 1;
    CORE_CHECK(s.seq - run.mark <= LEARN_STORES_MAX, "s.seq - at <= LEARN_STORES_MAX");
    if (s.ring.empty()) return 0;
    for (int64_t q = run.mark; q < s.seq; ++q)
        if (ring_overlaps(run, s.ring[size_t(q % LEARN_STORES_MAX)])) return 1;
    return 0;
}

void learn_write(Learn_Cpu_State& s, const Learn_Run& run, int32_t verdict) {
    if (capped) return;
    const uint32_t span = run.highest - run.lowest;
    uint8_t flags = uint8_t(verdict);
    uint32_t n = 0;
    if (uint64_t(span) + 4 > 0x10000) flags |= learnfile::LEARN_TOO_LONG;
    else n = (span + 4) / 4;
    if (memo_same(s, run, flags, n)) return;
    words_buf.resize(n);
    if (const uint8_t* p = ram_words(s, run.lowest, n)) {
        if (n) std::memcpy(words_buf.data(), p, size_t(n) * 4);
    } else {
        // Words outside RAM come through the processor's own reader, which
        // the processors give no side effects.
        for (uint32_t i = 0; i < n; ++i) words_buf[i] = s.read ? s.read(run.lowest + 4 * i) : 0;
    }
    if (n && words_changed(run, words_buf)) flags |= learnfile::LEARN_STORED;
    const uint64_t hash = XXH3_64bits(words_buf.data(), size_t(n) * 4);
    // For processor 1, flags 2 and entry 0x1000 the first part is 0x0000100000000201. The flags
    // belong to the key, so the same code is recorded again when its verdict differs.
    const Key key{uint64_t(run.processor) | uint64_t(flags) << 8 | uint64_t(run.entry) << 32,
                  uint64_t(run.lowest) | uint64_t(n) << 32, hash};
    if (written.count(key)) {
        memo_set(run, flags, words_buf);
        return;
    }
    const int64_t size = int64_t(learnfile::LEARN_HEAD) + 4 * int64_t(n);
    // Checked before the record is added, so neither cap is exceeded. The flag stops later runs at
    // the top of learn_write.
    if (bytes_written + size > LEARN_BYTES_CAP || written.size() >= LEARN_RECORDS_CAP) {
        capped = true;
        eprintf_line("learn: cap reached (%d records, %d bytes); no more are kept", written.size(), bytes_written);
        return;
    }
    written.insert(key);
    buf.resize(size_t(size));
    learnfile::learn_put_head(buf, Learn_Cpu(run.processor), flags, run.entry, run.lowest, n, hash);
    if (n) std::memcpy(buf.data() + learnfile::LEARN_HEAD, words_buf.data(), size_t(n) * 4);
    // Head and words go out in a single write, so a short count shows a cut record. errno is read
    // right after, before another call can change it.
    const ssize_t put = fd >= 0 ? ::write(fd, buf.data(), buf.size()) : -1;
    if (put != ssize_t(buf.size())) {
        const std::string why = put < 0 ? std::string(fd >= 0 ? std::strerror(errno) : "the file is closed")
                                        : fmt("%d of %d bytes written", put, buf.size());
        // A cut record would make the whole file unreadable: back to the
        // last whole one.
        if (put > 0 && ::ftruncate(fd, file_size) != 0) {}
        eprintf_line("learn: write failed: %v; no more are kept", why);
        capped = true;
        return;
    }
    file_size += off_t(size);
    bytes_written += size;
    memo_set(run, flags, words_buf);
    s.records += 1;
    if (flags & (learnfile::LEARN_STORED | learnfile::LEARN_UNTRACKED)) s.changed += 1;
    if (flags & learnfile::LEARN_TOO_LONG) s.large += 1;
    s.entries.insert(run.entry);
    for (uint32_t i = 0; i < n; ++i) s.words.insert(uint64_t(run.lowest + 4 * i) << 32 | words_buf[i]);
}

// During a hold a close does nothing: learn_release puts the whole table of runs back. Otherwise
// the slot is freed at the end and the pointer must not be used again.
void learn_close(Learn_Run* run) {
    if (!run || learn_held) return;
    Learn_Cpu_State& s = state_of(*run);
    s.closed += 1;
    learn_write(s, *run, learn_smc(s, *run));
    free_slot(*run);
}

// For a run that will not reach its return. closed is left alone, so learn_summary counts such
// runs as open.
void learn_close_killed(Learn_Run* run) {
    if (!run || learn_held) return;
    Learn_Cpu_State& s = state_of(*run);
    learn_write(s, *run, learn_smc(s, *run) + learnfile::LEARN_NO_RETURN);
    free_slot(*run);
}

void learn_co_killed(Coroutine* co) {
    if (!slots_built || learn_held) return;
    for (int32_t i = 0; i < LEARN_RUNS; ++i)
        if (learn_in_use[i] && learn_runs[i].owner == co) learn_close_killed(&learn_runs[i]);
}

void learn_park(Learn_Cpu cpu, Learn_Run* run) {
    CORE_CHECK(uint32_t(cpu) < 3, "learn_park: processor %d", int(cpu));
    learn_cpus[uint32_t(cpu)].parked = run;
}

Learn_Run* learn_take_held(Learn_Cpu cpu) {
    CORE_CHECK(uint32_t(cpu) < 3, "learn_take_held: processor %d", int(cpu));
    Learn_Run* run = learn_cpus[uint32_t(cpu)].parked;
    // Cleared so that a parked run is taken once.
    learn_cpus[uint32_t(cpu)].parked = nullptr;
    return run;
}

void learn_hold() {
    CORE_CHECK(!learn_held, "!h.on");
    if (!held) held = new Held{};
    learn_held = true;
    Held& h = *held;
    h.mask = mask;
    for (int32_t c = 0; c < 3; ++c) {
        Learn_Cpu_State& s = learn_cpus[c];
        // The sets stay where they are; the saved copy holds the counters,
        // the pointers and the real tables.
        Learn_Cpu_State& saved = h.cpus[c];
        saved.cycles = s.cycles;
        saved.per_insn = s.per_insn;
        saved.read = s.read;
        saved.ram = s.ram;
        saved.ram_bytes = s.ram_bytes;
        saved.track_stores = s.track_stores;
        saved.fetches = s.fetches;
        saved.closed = s.closed;
        saved.opened = s.opened;
        saved.refused = s.refused;
        saved.records = s.records;
        saved.changed = s.changed;
        saved.large = s.large;
        saved.seq = s.seq;
        saved.seq_open = s.seq_open;
        saved.epoch = s.epoch;
        saved.parked = s.parked;
        if (s.ram_bytes == 0) continue;
        if (h.memo2[c].size() != s.ram_bytes / 4) h.memo2[c].assign(s.ram_bytes / 4, 0);
        if (s.track_stores && h.stamps2[c].size() != s.ram_bytes / 4) h.stamps2[c].assign(s.ram_bytes / 4, 0);
        if (!s.track_stores && h.ring2[c].size() != size_t(LEARN_STORES_MAX))
            h.ring2[c].assign(size_t(LEARN_STORES_MAX), 0);
        s.memo.swap(h.memo2[c]);
        if (s.track_stores) s.stamps.swap(h.stamps2[c]);
        else s.ring.swap(h.ring2[c]);
    }
    // This copy must come before the loop below, so that the saved runs keep their pointers to the
    // real memo. The swap above moved that buffer without copying it, so the pointers stay good.
    std::copy(std::begin(learn_runs), std::end(learn_runs), h.runs);
    // Notes for the runs already open go to the second memo meanwhile.
    for (int32_t i = 0; i < LEARN_RUNS; ++i)
        if (learn_in_use[i]) learn_runs[i].memo = learn_cpus[learn_runs[i].processor].memo.data();
    std::copy(std::begin(learn_in_use), std::end(learn_in_use), h.in_use);
    std::copy(std::begin(free_slots), std::end(free_slots), h.free_slots);
    h.free_count = free_count;
    h.slots_built = slots_built;
    mask = 0;
}

void learn_release() {
    CORE_CHECK(learn_held, "h.on");
    Held& h = *held;
    learn_held = false;
    mask = h.mask;
    for (int32_t c = 0; c < 3; ++c) {
        Learn_Cpu_State& s = learn_cpus[c];
        const Learn_Cpu_State& saved = h.cpus[c];
        // ram_bytes and track_stores choose the tables to swap back, so they must still be what
        // learn_hold saw; their saved values are put back after.
        if (s.ram_bytes != 0) {
            s.memo.swap(h.memo2[c]);
            if (s.track_stores) s.stamps.swap(h.stamps2[c]);
            else s.ring.swap(h.ring2[c]);
        }
        s.cycles = saved.cycles;
        s.per_insn = saved.per_insn;
        s.read = saved.read;
        s.ram = saved.ram;
        s.ram_bytes = saved.ram_bytes;
        s.track_stores = saved.track_stores;
        s.fetches = saved.fetches;
        s.closed = saved.closed;
        s.opened = saved.opened;
        s.refused = saved.refused;
        s.records = saved.records;
        s.changed = saved.changed;
        s.large = saved.large;
        s.seq = saved.seq;
        s.seq_open = saved.seq_open;
        s.epoch = saved.epoch;
        s.parked = saved.parked;
    }
    // The saved runs bring back their pointers to the real memo. Runs opened during the hold
    // vanish here without a record.
    std::copy(std::begin(h.runs), std::end(h.runs), learn_runs);
    std::copy(std::begin(h.in_use), std::end(h.in_use), learn_in_use);
    std::copy(std::begin(h.free_slots), std::end(h.free_slots), free_slots);
    free_count = h.free_count;
    slots_built = h.slots_built;
}

void learn_summary() {
    if (!on) return;
    // Runs still open are written as not returned but keep their slots; their fetches are added
    // below, as free_slot has not done it.
    if (slots_built && !learn_held)
        for (int32_t i = 0; i < LEARN_RUNS; ++i) {
            if (!learn_in_use[i]) continue;
            Learn_Cpu_State& s = state_of(learn_runs[i]);
            learn_write(s, learn_runs[i], learn_smc(s, learn_runs[i]) + learnfile::LEARN_NO_RETURN);
        }
    const char* names[3] = {"psx", "ee", "iop"};
    for (int32_t i = 0; slots_built && i < LEARN_RUNS; ++i)
        if (learn_in_use[i]) learn_cpus[learn_runs[i].processor].fetches += learn_runs[i].fetches;
    for (int32_t c = 0; c < 3; ++c) {
        const Learn_Cpu_State& s = learn_cpus[c];
        if (s.opened == 0 && s.fetches == 0 && s.refused == 0) continue;
        // Zero when the processor gave no clock or step, which also avoids a null pointer and a
        // division by zero.
        const int64_t insns = s.cycles && s.per_insn ? *s.cycles / s.per_insn : 0;
        eprintf_line("learn: %s entries %d words %d records %d smc %d large %d runs %d open %d dropped %d insns %d of %d",
                     names[c], s.entries.size(), s.words.size(), s.records, s.changed, s.large, s.closed,
                     s.opened - s.closed, s.refused, s.fetches, insns);
    }
    if (capped) eprint_line("learn: capped");
    close_file();
}

// Also drops what learn_cpu set, so it must be called again, and runs opened before are void.
// slots_built goes back to false so that the next learn_open rebuilds the free list; learn_init
// can then open a file anew.
void learn_reset() {
    close_file();
    for (Learn_Cpu_State& s : learn_cpus) s = Learn_Cpu_State{};
    std::fill(std::begin(learn_in_use), std::end(learn_in_use), false);
    free_count = 0;
    slots_built = false;
    learn_held = false;
    written.clear();
    bytes_written = 0;
    capped = false;
    for (Memo& m : memo) m = Memo{};
    file_size = 0;
}

}  // namespace core
