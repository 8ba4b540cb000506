// Texture replacement packs: PNG files named like texture dumps replace the
// game's textures on the GPU renderer. At a texture's first bind a job on
// two pool threads reads, checks, decodes and composes its files; finished
// jobs are taken at vertical blanks strictly in the order they were queued
// and copied into the pack buffer, so that offsets and the point where the
// buffer runs full are the same in every run with the same binds.
#include <png.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "core/core.h"
#include "ps2/gs/texdump_internal.h"

namespace ps2::gs {

uint32_t tpack_test_delay_us = 0;

namespace {

// What the folder listing found for one pair of image and CLUT hash. base_path stays empty when
// the pack has just patches for the texture.
struct Tpack_Texture {
    uint32_t psm, width, height;
    std::string base_path;
    std::vector<Tpack_File> patches;
};

// The standard library has no hash for std::pair, so the map needs its own.
struct Pair_Hash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const { return tdump_mix(k.first, k.second); }
};

// The hand-over record between the game side and a worker. Until finished is set the job belongs
// to the worker; after that it belongs to the side that polls, which deletes both job and record.
struct Queued {
    Tpack_Job* job;
    std::atomic<bool> finished{false};
};

// The pool's own queue; the jobs themselves are touched by one thread at a time.
struct Pool {
    // Guards queue alone. A finished job is announced through its own atomic flag, without this
    // lock.
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Queued*> queue;
    bool started = false;
};
// Stays allocated once made, because the detached workers wait on its lock and condition for the
// rest of the process.
Pool* pool = nullptr;

struct Tpack_Hitch {
    uint64_t vblank;
    int64_t uploads;
    uint64_t tsc;
};

struct Pack_State {
    int64_t budget = 256;
    // Both count 32-bit words, not bytes: 1 MB is 262144 words, so the default 256 MB gives a cap
    // of 67108864.
    uint32_t cap = 0, used = 0;
    std::unordered_map<std::pair<uint64_t, uint64_t>, Tpack_Texture, Pair_Hash> textures;
    // issue_seq numbers jobs as they are queued and accept_seq is the number of the next job to
    // take. Results are applied in that order even when the two workers finish out of order.
    uint64_t issue_seq = 0, accept_seq = 0;
    int64_t jobs_out = 0;
    // A record moves from running to done once it is seen finished, and waits in done until its
    // sequence number comes up.
    std::vector<Queued*> running;
    std::vector<Queued*> done;
    int64_t files = 0, skipped = 0, replaced = 0, full_textures = 0, full_binds = 0, loading_binds = 0;
    uint64_t loading_vblank = 0;
    bool no_room_told = false;
    // Ticks spent in tpack_load and tpack_poll since the last tpack_frame, which compares the sum
    // with the worst so far and clears it.
    uint64_t tsc = 0, worst_load_tsc = 0, worst_load_at = 0;
    int64_t vblank_uploads = 0;
    std::vector<Tpack_Hitch> hitches;
};
Pack_State ps_;

void worker() {
    std::minstd_rand rng(std::random_device{}());
    for (;;) {
        Queued* q;
        {
            std::unique_lock<std::mutex> l(pool->lock);
            // The predicate covers spurious wake-ups and also a job queued before this thread
            // began to wait, whose notification it would have missed.
            pool->wake.wait(l, [] { return !pool->queue.empty(); });
            q = pool->queue.front();
            pool->queue.pop_front();
        }
        // The pause is 0 to delay_us - 1 microseconds; the test for zero also keeps the remainder
        // from dividing by zero.
        if (q->job->delay_us) std::this_thread::sleep_for(std::chrono::microseconds(rng() % q->job->delay_us));
        tpack_job(*q->job);
        // Must be the worker's last touch of q, since the other side may delete it as soon as it
        // sees the flag. The release store pairs with the acquire loads there and makes the job's
        // results visible.
        q->finished.store(true, std::memory_order_release);
    }
}

// Does nothing when called again: the threads outlive tex_pack_reset, so a later pack uses the
// same two.
void pool_start() {
    if (!pool) pool = new Pool;
    if (pool->started) return;
    pool->started = true;
    for (int i = 0; i < 2; i++) std::thread(worker).detach();
}

void tpack_skip(std::string_view a, std::string_view b) {
    core::eprintf_line("texture pack: skipped %s %s", a, b);
    ps_.skipped++;
}

}  // namespace

Tpack_Device tpack_device{tpack_gpu_create, tpack_gpu_upload, tpack_gpu_pipelines, tpack_gpu_bind_forget};

bool tex_pack_init(const std::string& dir) {
    if (!hw_on) {
        core::eprint_line("texture pack: the GPU GS only (not with SW=1)");
        return false;
    }
    ps_.budget = 256;
    std::string mb = core::env_get("TEXTURE_PACK_MB");
    if (!mb.empty()) {
        int64_t v = 0;
        // With 4095 MB as the ceiling, the buffer's size in bytes stays just below 2^32 and the
        // word count fits the 32-bit cap.
        if (!core::parse_int(mb, v) || v < 1 || v > 4095) {
            core::eprintf_line("texture pack: LW_TEXTURE_PACK_MB must be 1..4095 (MB), not %s", mb);
            return false;
        }
        ps_.budget = v;
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        core::eprintf_line("texture pack: cannot read %s %s", dir, ec.message());
        return false;
    }
    struct Found {
        std::string path;
        Tpack_Name n;
    };
    std::vector<Found> found;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) {
            core::eprintf_line("texture pack: cannot read %s %s", dir, ec.message());
            return false;
        }
        std::error_code fe;
        if (!it->is_regular_file(fe)) continue;
        std::string name = it->path().filename().string();
        // Other files in the folder are passed over without a message or a count; a .png whose
        // name does not parse is reported further down.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
        found.push_back({it->path().string(), tpack_name(name)});
    }
    // Nothing is kept until the whole folder has been listed: a listing that
    // fails half-way leaves the run as it was.
    for (const Found& f : found) {
        if (!f.n.ok) {
            core::eprintf_line("texture pack: skipped, not a pack name: %s", f.path);
            ps_.skipped++;
            continue;
        }
        // The key is the two hashes alone, so the first file listed for a pair fixes its format
        // and size, and later files must agree with it.
        auto [t, added] = ps_.textures.try_emplace({f.n.image_hash, f.n.clut_hash});
        if (added) {
            t->second.psm = f.n.psm, t->second.width = f.n.w, t->second.height = f.n.h;
        } else if (t->second.psm != f.n.psm || t->second.width != f.n.w || t->second.height != f.n.h) {
            core::eprintf_line("texture pack: skipped, another file names its texture with another psm or size: %s",
                               f.path);
            ps_.skipped++;
            continue;
        }
        if (f.n.patch) t->second.patches.push_back({f.path, f.n.x, f.n.y, f.n.pw, f.n.ph});
        else t->second.base_path = f.path;
        ps_.files++;
    }
    ps_.cap = uint32_t(ps_.budget * 262144);
    // An entry's pack_state holds either a small code (1 no replacement, 2 pack full, 3 loading)
    // or the word offset of its image. Starting at 16 keeps every offset clear of the codes.
    ps_.used = 16;
    if (!tpack_device.create(uint64_t(ps_.budget) * 1048576)) {
        core::eprintf_line("texture pack: the device has no room for a pack buffer of %d MB (LW_TEXTURE_PACK_MB)",
                           ps_.budget);
        // Drops the names gathered above as well, so a failed start leaves no textures to look up.
        ps_ = Pack_State{};
        return false;
    }
    tpack_device.pipelines(true);
    pool_start();
    core::eprintf_line("texpack: %d files for %d textures in %s (%d skipped), %d MB", ps_.files,
                       int64_t(ps_.textures.size()), dir, ps_.skipped, ps_.budget);
    tdump_start();
    pack_on = true;
    return true;
}

// Returns 1 when the pack has nothing usable for the entry, or 3 once a job is queued; tpack_poll
// later writes the final state into the entry. Needs the pool that tex_pack_init starts, as it
// locks it without a check.
uint32_t tpack_load(Tdump_Entry& entry, int64_t index, const Draw_Tex& tex) {
    auto it = ps_.textures.find({entry.image_hash, entry.clut_hash});
    if (it == ps_.textures.end()) return 1;
    const Tpack_Texture& t = it->second;
    if (t.psm != entry.psm || t.width != entry.width || t.height != entry.height) {
        tpack_skip(t.base_path.empty() ? "(patches)" : t.base_path, "names a texture of another psm or size");
        return 1;
    }
    uint64_t t0 = tdump_tsc();
    Tpack_Job* job = new Tpack_Job{};
    // The job keeps an index rather than a pointer to the entry, so the texture table may grow
    // while the job runs. The entry must keep its place until the job is taken.
    job->index = index;
    job->seq = ps_.issue_seq++;
    job->width = entry.width, job->height = entry.height;
    // The full-size file goes first because tpack_job lays files over one another in list order,
    // and patches have to end up on top.
    if (!t.base_path.empty()) job->files.push_back({t.base_path, 0, 0, entry.width, entry.height});
    for (const Tpack_File& f : t.patches) job->files.push_back(f);
    // The game's picture is taken here, on the calling thread, so the worker needs no access to
    // the texture's source. It is taken even when a full-size file exists, since that file may
    // fail to read or decode and leave the patches without a base.
    if (!t.patches.empty()) tdump_rgba(tex, job->base);
    job->delay_us = tpack_test_delay_us;
    Queued* q = new Queued{job};
    ps_.running.push_back(q);
    {
        std::lock_guard<std::mutex> l(pool->lock);
        pool->queue.push_back(q);
    }
    pool->wake.notify_one();
    ps_.jobs_out++;
    ps_.tsc += tdump_tsc() - t0;
    return 3;
}

void tpack_note_bind(uint32_t pack_state, uint64_t vblank_no) {
    if (pack_state == 2) ps_.full_binds++;
    if (pack_state == 3) ps_.loading_binds++, ps_.loading_vblank = vblank_no;
}

// First gathers the finished jobs, then takes those whose turn has come. If jobs 5, 6 and 7 are
// out and 6 finishes first, it waits in done; once 5 has finished, one call takes both, and 7
// follows when it is ready.
void tpack_poll() {
    if (ps_.jobs_out == 0) return;
    uint64_t t0 = tdump_tsc();
    for (size_t i = 0; i < ps_.running.size();) {
        if (ps_.running[i]->finished.load(std::memory_order_acquire)) {
            ps_.done.push_back(ps_.running[i]);
            // The next record slides into slot i, so i advances only when nothing was erased.
            ps_.running.erase(ps_.running.begin() + ptrdiff_t(i));
        } else {
            i++;
        }
    }
    // Each job taken changes done and accept_seq, so the search starts afresh after it and ends
    // when a whole pass finds no job with the next number.
    for (bool took = true; took;) {
        took = false;
        for (size_t i = 0; i < ps_.done.size(); i++) {
            Tpack_Job* job = ps_.done[i]->job;
            if (job->seq != ps_.accept_seq) continue;
            delete ps_.done[i];
            ps_.done.erase(ps_.done.begin() + ptrdiff_t(i));
            ps_.accept_seq++;
            ps_.jobs_out--;
            took = true;
            for (const std::string& m : job->messages) {
                core::eprintf_line("texture pack: skipped %s", m);
                ps_.skipped++;
            }
            Tdump_Entry& e = textures[size_t(job->index)];
            // The outcome for a job that produced no image: the entry keeps the game's texture.
            // The branches below overwrite it on success or when the buffer is full.
            e.pack_state = 1, e.pack_scale = 0;
            uint64_t words = job->pixels.size();
            // used does not exceed cap, so the subtraction cannot wrap. A 256x256 texture at scale
            // 1 (twice the size) needs 349520 words for its eight levels: as the first image it
            // gets offset 16 and moves used to 349536, while a 1 MB pack, with 262144 words, has
            // no room for it.
            if (job->ok && uint64_t(ps_.cap) - ps_.used >= words) {
                e.pack_state = ps_.used, e.pack_scale = job->scale;
                ps_.used += uint32_t(words);
                tpack_device.upload(e.pack_state, job->pixels);
                ps_.replaced++;
                ps_.vblank_uploads++;
            } else if (job->ok) {
                if (!ps_.no_room_told) {
                    ps_.no_room_told = true;
                    core::eprintf_line("texture pack: no room left (LW_TEXTURE_PACK_MB=%d): %s and textures after it "
                                       "stay as the game has them",
                                       ps_.budget, job->files.empty() ? std::string() : job->files[0].path);
                }
                ps_.full_textures++;
                e.pack_state = 2;
            }
            // The span given to upload points into this job's pixels, so a device must be done
            // with it by the time upload returns.
            delete job;
            tpack_device.bind_forget();
            break;
        }
    }
    ps_.tsc += tdump_tsc() - t0;
}

// Closes the accounts of one vertical blank. Polling comes first so that its uploads and time
// count towards this blank; 2 ms or more of pack work in total is recorded as a hitch.
void tpack_frame() {
    tpack_poll();
    if (tdump_ms(ps_.tsc) >= 2.0) ps_.hitches.push_back({tdump_counts().vblank_no, ps_.vblank_uploads, ps_.tsc});
    if (ps_.tsc > ps_.worst_load_tsc) ps_.worst_load_tsc = ps_.tsc, ps_.worst_load_at = tdump_counts().vblank_no;
    ps_.tsc = 0;
    ps_.vblank_uploads = 0;
}

void tpack_print() {
    for (const Tpack_Hitch& h : ps_.hitches)
        core::eprintf_line("texpack: load hitch at vblank %d: %d uploads, %.3f ms", h.vblank, h.uploads,
                           tdump_ms(h.tsc));
    Tdump_Counts d = tdump_counts();
    core::eprintf_line("texpack: %d textures replaced, %.1f of %d MB; %d still decoding, %d binds while decoding (last "
                       "at vblank %d); %d files skipped; %d textures, %d binds pack full; %d binds CLUT gone; worst "
                       "load vblank %.3f ms at vblank %d; worst rehash vblank %d binds at vblank %d",
                       ps_.replaced, double(ps_.used) / 262144, ps_.budget, ps_.jobs_out, ps_.loading_binds,
                       ps_.loading_vblank, ps_.skipped, ps_.full_textures, ps_.full_binds, track.clut_gone,
                       tdump_ms(ps_.worst_load_tsc), ps_.worst_load_at, d.worst_rehash, d.worst_rehash_at);
}

Tpack_Counts tpack_counts() {
    // The values are matched to Tpack_Counts by position, so their order must follow that struct's
    // fields.
    return {ps_.files,         ps_.skipped,      ps_.replaced, ps_.full_textures, ps_.full_binds,
            ps_.loading_binds, ps_.jobs_out,     ps_.loading_vblank, ps_.used,     ps_.cap,
            uint64_t(ps_.budget), ps_.hitches.size()};
}

void tex_pack_reset() {
    // Jobs still on the pool finish first: they write their own records.
    for (Queued* q : ps_.running) {
        while (!q->finished.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(50));
        delete q->job;
        delete q;
    }
    for (Queued* q : ps_.done) {
        delete q->job;
        delete q;
    }
    // Sets both sequence numbers back to 0 together; if just one restarted, tpack_poll would wait
    // for a number that does not come.
    ps_ = Pack_State{};
    pack_on = false;
}

}  // namespace ps2::gs
