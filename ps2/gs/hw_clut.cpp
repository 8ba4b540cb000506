// CLUT versions on the GPU: every CLUT load becomes a job of the slot's CLUT
// run, the jobs of a run execute in one dispatch, and each draw samples an
// immutable version of the 512 entries as they were when it was issued. A
// load whose source pages were not written since it was last made reuses
// that version and costs only a restore word.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "core/core.h"
#include "ps2/gs/hw_internal.h"

namespace ps2::gs {

using namespace vkf;

// Tracks what the 512-entry CLUT holds and turns loads into GPU work. hw_clut_load builds a key,
// and hw_clut answers it from the current version, from a cached version through a restore word,
// or by queueing a job. Each queued job also updates interval lists on the CPU that say which
// source supplies each entry. hw_clut_run then dispatches the queued jobs, flips the two halves of
// the CLUT buffer and starts a new run. Versions are counted within a slot, so hw_clut_slot_began
// drops the cache and requires that no restore is still pending.
Hw_Clut_State clut_state;
bool clut_force_serial = false;

namespace {

struct Cache_Entry {
    uint64_t stamp;
    uint32_t version;
};
// Orders keys by their raw bytes, so the bytes of a key that carry no meaning must be zero or
// equal loads would miss each other.
struct Key_Less {
    bool operator()(const Clut_Key& a, const Clut_Key& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};
std::map<Clut_Key, Cache_Entry, Key_Less>* clut_cache;

// The jobs queued since the last dispatch. cur is the table after the newest job, and saved[i] is
// the table as version first_version + i must hold it.
struct Run {
    uint64_t first_job, first_version;
    Clut_List cur;
    std::vector<Clut_List>* saved;
    bool overflow;
    Page_Set read_pages;
} run;

constexpr uint32_t KIND_INPUT = 0, KIND_VERSION = 1, KIND_LOAD = 2;

// Covers all 512 entries from one source. The start sits in the low 10 bits and the source above
// it, with the kind in the source's low 2 bits: load job 5 gives (2 | 20) << 10.
Clut_List one_interval(uint32_t kind, uint32_t id) { return Clut_List{1, {(kind | id << 2) << 10}}; }

void run_start() {
    Hw_Slot& s = hw_slot();
    if (!run.saved) run.saved = new std::vector<Clut_List>;
    run.first_job = s.clut_jobs_used;
    run.first_version = s.versions_used;
    run.cur = one_interval(KIND_INPUT, 0);
    run.saved->clear();
    run.overflow = false;
    run.read_pages = Page_Set{};
}

// Pages a load reads, wrapped at 512. Without csm that is the four blocks from cbp at 32 blocks a
// page, so cbp 30 touches pages 0 and 1.
Page_Set source_pages(const Clut_Key& k) {
    Page_Set s{};
    if (k.csm) {
        page_set_add_range(s, page_range_of(page_span(k.cpsm, k.cbp, k.cbw, 16 * k.cou, k.cov, std::max(k.len, 1u), 1)));
    } else {
        for (uint32_t p = k.cbp / 32; p <= (k.cbp + 3) / 32; p++) s.bits[(p % 512) / 64] |= uint64_t(1) << (p % 64);
    }
    return s;
}

// The comparison is strict: a page stamped with the same epoch as the load does not count as
// written later.
bool written_since(const Page_Set& pages, uint64_t stamp) {
    for (uint32_t p = 0; p < 512; p++)
        if ((pages.bits[p / 64] >> (p % 64) & 1) && page_stamp[p] > stamp) return true;
    return false;
}

// Ranges run past entry 511 back to 0: start 500 with length 20 covers 500 to 511 and then 0 to 7.
void list_add_wrapped(const Clut_List& src, uint32_t start, uint32_t len) {
    run.cur = clut_iv_add(run.cur, src, start, std::min(start + len, 512u));
    if (start + len > 512) run.cur = clut_iv_add(run.cur, src, 0, start + len - 512);
}

// Replays a job on the CPU in the order restores, load, copy, so a later source hides an earlier
// one where they overlap.
void clut_list(const Clut_Job& job, uint32_t index) {
    if (run.overflow) return;
    for (uint32_t w : job.restore) {
        // A restore word holds the length in the top 10 bits, the start in the next 9 and the
        // version in the low 13. Unused words are zero and fall out by their length.
        uint32_t len = w >> 22, start = (w >> 13) & 511, ver = w & 8191;
        if (!len) continue;
        uint64_t rel = ver - run.first_version;
        // A version made in this same run is not yet written when the dispatch reads its sources,
        // so its own interval list is used in its place.
        Clut_List src = ver >= run.first_version && rel < run.saved->size() ? (*run.saved)[rel]
                                                                            : one_interval(KIND_VERSION, ver);
        list_add_wrapped(src, start, len);
    }
    if (job.len) list_add_wrapped(one_interval(KIND_LOAD, index), job.csa16, job.len);
    if (job.target != 0xFFFFFFFFu) {
        if (run.saved->size() == 128) {
            run.overflow = true;
            return;
        }
        // The lookup above indexes saved by version minus first_version, which holds only while
        // copies are made in version order.
        CORE_CHECK(job.target == run.first_version + run.saved->size(), "gs: CLUT copy made out of order in a run");
        run.saved->push_back(run.cur);
    }
}

void set_current(uint32_t version, uint32_t base, uint32_t count, const Clut_Key& key, uint64_t stamp) {
    clut_state.cur_valid = true;
    clut_state.cur_version = version;
    clut_state.cur_base = base;
    clut_state.cur_count = count;
    clut_state.cur_key = key;
    clut_state.cur_stamp = stamp;
}

}  // namespace

// Lays src over list within [lo, hi) and keeps entry positions. With A everywhere in list, B
// everywhere in src, lo 16 and hi 32, the result is A from 0, B from 16, A from 32.
Clut_List clut_iv_add(const Clut_List& list, const Clut_List& src, uint32_t lo, uint32_t hi) {
    Clut_List out{};
    auto start = [](uint32_t e) { return e & 1023; };
    auto end_of = [](const Clut_List& l, uint32_t i) { return i + 1 < l.n ? l.e[i + 1] & 1023 : 512u; };
    auto append = [&](uint32_t begin, uint32_t source) {
        // Neighbours with the same source merge, which keeps the list short.
        if (out.n && out.e[out.n - 1] >> 10 == source) return;
        if (out.n == CLUT_IVS) CORE_STOP("gs: a CLUT table past CLUT_IVS intervals");
        out.e[out.n++] = begin | source << 10;
    };
    for (uint32_t i = 0; i < list.n; i++)
        if (start(list.e[i]) < lo) append(start(list.e[i]), list.e[i] >> 10);
    for (uint32_t i = 0; i < src.n; i++) {
        uint32_t b = std::max(lo, start(src.e[i]));
        if (b < std::min(end_of(src, i), hi)) append(b, src.e[i] >> 10);
    }
    // The interval that covers hi resumes there, even if it began before lo. With hi at 512
    // nothing is left to resume.
    if (hi <= 511) {
        for (uint32_t i = 0; i < list.n; i++)
            if (start(list.e[i]) <= hi && hi < end_of(list, i)) append(hi, list.e[i] >> 10);
    }
    for (uint32_t i = 0; i < list.n; i++)
        if (start(list.e[i]) > hi) append(start(list.e[i]), list.e[i] >> 10);
    return out;
}

// Returns false when all 16 words are taken; hw_clut then makes a full load, whose job carries the
// pending words away.
bool hw_restore_add(uint32_t word) {
    uint32_t* r = clut_state.restore;
    uint32_t& n = clut_state.restore_count;
    for (uint32_t i = 0; i < n; i++)
        if ((r[i] & 8191) == (word & 8191)) {
            // A version already pending moves to the end, because the words apply in order and the
            // newest must win.
            std::memmove(r + i, r + i + 1, (n - i - 1) * 4);
            r[n - 1] = word;
            return true;
        }
    if (n == 16) return false;
    r[n++] = word;
    return true;
}

// Queues one job that takes over the pending restores. Without allocate, the job changes the live
// table but leaves no version behind.
void hw_clut_job(const Clut_Key& key, bool allocate) {
    Hw_Slot& s = hw_slot();
    CORE_CHECK(s.clut_jobs_used < SLOT_CLUT_JOBS, "gs: CLUT job ring full");
    Clut_Job job{key.cpsm, key.cbp, key.cbw, key.cou, key.cov, key.csm, key.len, key.csa16, 0xFFFFFFFFu, {}};
    std::memcpy(job.restore, clut_state.restore, clut_state.restore_count * 4);
    clut_state.restore_count = 0;
    if (allocate) {
        job.target = uint32_t(s.versions_used++);
        // Kept as an entry index, not a version number: version 3 is stored as 1536, and hw_clut
        // divides by 512 to get it back.
        clut_state.cur_version = job.target * 512;
        clut_state.cur_valid = true;
        clut_state.cur_base = 0;
        clut_state.cur_count = 512;
    }
    uint32_t index = uint32_t(s.clut_jobs_used);
    clut_list(job, index);
    std::memcpy(static_cast<Clut_Job*>(s.clut_jobs.mapped) + index, &job, sizeof job);
    s.clut_jobs_used++;
}

void hw_clut_job_room(const Clut_Key& key, bool allocate) {
    Hw_Slot& s = hw_slot();
    // One job is held back so that hw_clut_restores_flush, which makes no room itself, can still
    // queue its own.
    if ((allocate && s.versions_used == SLOT_VERSIONS) || s.clut_jobs_used >= SLOT_CLUT_JOBS - 1) {
        hw_flush_uploads();
        hw_next_slot();
    }
    hw_clut_job(key, allocate);
}

void hw_clut(const Clut_Key& key) {
    hw_write_marks_forget();
    hw_flush_uploads();
    Page_Set src = source_pages(key);
    if (clut_state.cur_valid && key == clut_state.cur_key && !written_since(src, clut_state.cur_stamp)) return;
    if (!clut_cache) clut_cache = new std::map<Clut_Key, Cache_Entry, Key_Less>;
    auto it = clut_cache->find(key);
    if (it != clut_cache->end() && key.len != 0 && !written_since(src, it->second.stamp)) {
        uint32_t word = (it->second.version / 512) | key.csa16 << 13 | key.len << 22;
        if (hw_restore_add(word)) {
            set_current(it->second.version, key.csa16, key.len, key, it->second.stamp);
            return;
        }
    }
    // A load of no entries reads no memory, so it needs neither a pass break nor a cache entry.
    if (key.len == 0) {
        hw_clut_job_room(key, true);
        clut_state.cur_key = key;
        clut_state.cur_stamp = write_epoch;
        return;
    }
    // The open pass draws to pages this load reads, so it has to end before the load can see its
    // results.
    if (pages_meet(src, pass.rt_pages)) hw_pass_break();
    hw_clut_job_room(key, true);
    // Added after the job is queued, since a run_start on the way would clear the set.
    for (int i = 0; i < 8; i++) run.read_pages.bits[i] |= src.bits[i];
    clut_state.cur_key = key;
    clut_state.cur_stamp = write_epoch;
    (*clut_cache)[key] = {write_epoch, clut_state.cur_version};
}

bool hw_clut_load(uint32_t cpsm, uint32_t cbp, uint32_t cbw, uint32_t cou, uint32_t cov, bool csm2, uint32_t entries,
                  uint32_t base) {
    // Without csm2 the fields cbw, cou and cov are zeroed so that they cannot split equal loads
    // into different keys.
    Clut_Key key{cpsm, cbp, csm2 ? cbw : 0, csm2 ? cou : 0, csm2 ? cov : 0, entries, base, uint8_t(csm2 ? 1 : 0), {}};
    Hw_Clut_State before = clut_state;
    hw_clut(key);
    return before.cur_valid != clut_state.cur_valid || before.cur_version != clut_state.cur_version ||
           before.cur_base != clut_state.cur_base || before.cur_count != clut_state.cur_count;
}

void hw_clut_run() {
    Hw_Slot& s = hw_slot();
    if (s.clut_jobs_used == run.first_job) return;
    CORE_CHECK(!hw.pass_open, "gs: CLUT loads queued behind recorded draws");
    Hw_Footprint fp{};
    fp.reads = run.read_pages;
    fp.clut = true;
    if (hw_conflicts(fp)) hw_hazard_barrier();
    // Each half is 512 entries of 4 bytes. The run reads one and writes the other, so no job
    // overwrites its own input.
    uint64_t in = hw.clut_buf.address + (clut_state.half ? 2048 : 0);
    uint64_t out = hw.clut_buf.address + (clut_state.half ? 0 : 2048);
    uint64_t outputs = run.saved->size() + 1;
    // Three header words for each output plus the intervals: lists of 3, 5 and 4 intervals take 9
    // + 12 = 21 words.
    uint64_t size = 3 * outputs + run.cur.n;
    for (const Clut_List& l : *run.saved) size += l.n;
    std::vector<uint8_t> push;
    for (uint64_t a : {hw.gs_mem.address, in, out, s.clut_versions.address, s.clut_jobs.address}) push_put(push, a);
    VkCommandBuffer cmd = s.cmd.cmd;
    uint32_t groups_y = 1;
    // The serial shader gets the job range instead of lists, for runs whose lists overflowed or do
    // not fit in the slot's buffer.
    if (run.overflow || clut_force_serial || s.clut_iv_words + size > SLOT_IV_WORDS) {
        push_put(push, uint32_t(run.first_job));
        push_put(push, uint32_t(s.clut_jobs_used - run.first_job));
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, hw.compute_pipe[C4]);
        clut_state.runs_serial++;
    } else {
        uint32_t* w = static_cast<uint32_t*>(s.clut_ivs.mapped) + s.clut_iv_words;
        uint32_t off = uint32_t(3 * outputs);
        for (uint64_t j = 0; j < outputs; j++) {
            const Clut_List& l = j + 1 < outputs ? (*run.saved)[j] : run.cur;
            // The last output is the live table, marked by all ones instead of a version number.
            w[3 * j] = j + 1 < outputs ? uint32_t(run.first_version + j) : 0xFFFFFFFFu;
            w[3 * j + 1] = off;
            w[3 * j + 2] = l.n;
            std::memcpy(w + off, l.e, l.n * 4);
            off += l.n;
        }
        push_put(push, s.clut_ivs.address + 4 * s.clut_iv_words);
        s.clut_iv_words += size;
        groups_y = uint32_t(outputs);
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, hw.compute_pipe[C5]);
        clut_state.runs_interval++;
    }
    vkCmdPushConstants(cmd, hw.compute_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, uint32_t(push.size()), push.data());
    vkCmdDispatch(cmd, 8, groups_y, 1);
    hw.dispatches++;
    clut_state.half = !clut_state.half;
    hw_footprint_add(fp);
    run_start();
}

const Page_Set& hw_clut_read_pages() { return run.read_pages; }

// Queues a job with no load and no copy, so that pending restores reach the live table.
void hw_clut_restores_flush() {
    if (clut_state.restore_count) hw_clut_job(Clut_Key{}, false);
}

void hw_clut_forget() {
    if (clut_cache) clut_cache->clear();
}

// Versions live in the slot's own buffer, so neither cached ones nor the current one carry over
// into a new slot.
void hw_clut_slot_began() {
    CORE_CHECK(clut_state.restore_count == 0, "gs: CLUT loads left pending past a slot");
    if (clut_cache) clut_cache->clear();
    clut_state.cur_valid = false;
    run_start();
}

}  // namespace ps2::gs
