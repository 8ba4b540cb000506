// Rollback of a failed EE request to load (or stop) a module, and the memory
// of module images that failed. The module ran guest code before the host
// knew whether it would succeed; everything it registered is undone so that
// the IOP is as it was before the request, and the game carries on as if the
// host served the module. An image that failed is tried at most three times,
// the later tries only after something changed.
#include <algorithm>

#include "core/core.h"
#include "ps2/iop/loader/loader.h"
#include "ps2/iop/loader/loader_internal.h"
#include "ps2/iop/sound/sound.h"

namespace ps2::iop::loader {

namespace {

Failed_Path* failed_find(std::string_view key) {
    for (Failed_Path& f : iop_loader.failed_paths)
        if (std::string_view(f.key) == key) return &f;
    return nullptr;
}

bool same_block(const Sys_Block& a, const Sys_Block& b) {
    return a.addr == b.addr && a.size == b.size && a.owner == b.owner;
}

// A list's storage goes into the record and a copy of it stays live: the
// request works on the copy, so nothing it does touches the storage that a
// rollback gives back. Without this a list that grew and shrank again during
// a failed request would keep other storage, with stale bytes behind its end,
// and the machine's image would differ from the one before the request.
template <class List>
void keep(List& live, List& saved) {
    saved = std::move(live);
    live = saved;
}

// What the live list holds now goes back into the storage it had at the
// save; the copy's storage is freed.
template <class List>
void put_back(List& live, List& saved) {
    saved = live;
    live = std::move(saved);
}

// The scheduler's lists: the thread rollback decides what stays in them, so
// only their storage comes back.
void sched_put_back(Load_Undo& u) {
    put_back(iop_sched.threads, u.threads);
    put_back(iop_sched.semas, u.semas);
    put_back(iop_sched.evfs, u.evfs);
    put_back(iop_sched.mbxs, u.mbxs);
    put_back(iop_sched.fpls, u.fpls);
}

}  // namespace

// Outside an EE request the record, the stub patches and the thread mark are
// empty, whatever the last request did.
void undo_clear() {
    iop_loader.ee_undo = Load_Undo{};
    core::Emu_Vector<Iop_Patch>().swap(iop_loader.ee_patches);
    iop_loader.ee_mark = {};
}

void undo_save(Load_Undo& undo) {
    keep(iop_loader.libs, undo.libs);
    keep(iop_loader.pending, undo.pending);
    keep(iop_loader.modules, undo.modules);
    undo.next_id = iop_loader.next_id;
    keep(sys_blocks, undo.blocks);
    keep(iop_loader.stubs, undo.stubs);
    undo.timr = iop_timr;
    undo.vbl = iop_vbl;
    undo.sifcmd = sif::iop_sifcmd;
    sif::sifcmd_tab_copy(undo.sif_tab);
    undo.sdr = sound::iop_sdr;
    undo.rpc = sif::iop_rpc;
    undo.sd = sound::iop_sd;
    undo.cd = cdvd::iop_cd;
    keep(iop_sched.threads, undo.threads);
    keep(iop_sched.semas, undo.semas);
    keep(iop_sched.evfs, undo.evfs);
    keep(iop_sched.mbxs, undo.mbxs);
    keep(iop_sched.fpls, undo.fpls);
    for (const Failed_Path& f : iop_loader.failed_paths) undo.retry.push_back(f.retry);
}

void undo_restore() {
    Load_Undo& u = iop_loader.ee_undo;
    auto& patches = iop_loader.ee_patches;
    for (size_t i = patches.size(); i-- > 0;) {
        iop_wr32(uint32_t(patches[i].stub), uint32_t(patches[i].words[0]));
        iop_wr32(uint32_t(patches[i].stub) + 4, uint32_t(patches[i].words[1]));
    }
    patches.clear();
    iop_loader.libs = std::move(u.libs);
    iop_loader.pending = std::move(u.pending);
    iop_loader.modules = std::move(u.modules);
    iop_loader.next_id = u.next_id;
    {
        // The RPC client packets' pool stays, wherever it was allocated:
        // packets of earlier clients may be out in it.
        const uint32_t pool = sif::iop_sifcmd.rpc_pool;
        core::Emu_Vector<Sys_Block> dropped;
        for (const Sys_Block& b : sys_blocks)
            if (std::none_of(u.blocks.begin(), u.blocks.end(), [&](const Sys_Block& s) { return same_block(s, b); }) &&
                !(pool != 0 && uint32_t(b.addr) == pool))
                dropped.push_back(b);
        sif::sifcmd_undo(u.sifcmd, u.sif_tab, dropped);
        // Transfer ids the failed load took are handed out again: its
        // callbacks went with it, so nothing asks for them any more.
        sif::iop_sifcmd.dma_id = u.sifcmd.dma_id;
        sound::sdr_undo(u.sdr, dropped);
        sound::sd_undo(u.sd, dropped);
        timr_undo(u.timr, dropped);
        cdvd::cd_undo(u.cd, dropped);
        vblank_undo(u.vbl, dropped);
        sif::rpc_undo(u.rpc, dropped);
    }
    sys_blocks = std::move(u.blocks);
    if (const uint32_t pool = sif::iop_sifcmd.rpc_pool; pool != 0 && !block_find(sys_blocks, pool))
        sys_alloc(uint32_t(Sys_Alloc::Addr), 2048, pool);
    iop_loader.stubs = std::move(u.stubs);
    sched_put_back(u);
    // Failures recorded during the request stay; the retries it allowed go.
    for (size_t i = 0; i < u.retry.size() && i < iop_loader.failed_paths.size(); i++)
        iop_loader.failed_paths[i].retry = iop_loader.failed_paths[i].retry && u.retry[i];
    undo_clear();
}

void undo_commit() {
    Load_Undo& u = iop_loader.ee_undo;
    put_back(iop_loader.libs, u.libs);
    put_back(iop_loader.pending, u.pending);
    put_back(iop_loader.modules, u.modules);
    put_back(sys_blocks, u.blocks);
    put_back(iop_loader.stubs, u.stubs);
    sched_put_back(u);
    undo_clear();
}

void load_failed(std::string_view key, std::string_view name, std::string_view reason) {
    core::eprintf_line("iop: load of %q failed: %s", name, reason);
    const int32_t ee = frame_ee();
    CORE_CHECK(ee >= 0, "a failed load with no EE frame");
    while (iop_loader.depth - 1 > ee) {
        const int32_t top = iop_loader.depth - 1;
        const int32_t waiter = iop_loader.frames[top].waiter;
        frame_pop(top);
        th_start_wake(waiter, -1);
    }
    frame_pop(ee);
    th_undo(iop_loader.ee_mark);
    undo_restore();
    if (!key.empty()) failed_add(key, name);
}

bool failed_refused(std::string_view key, std::string_view name) {
    Failed_Path* f = failed_find(key);
    if (!f) return false;
    if (f->retry && f->fails < 3) return false;
    if (!f->told) {
        core::eprintf_line("iop: %q failed before, not run again", name);
        f->told = true;
    }
    core::compat_unknown(12, core::compat_name(name), 0, 0, 0, 0);
    return true;
}

void failed_add(std::string_view key, std::string_view name) {
    core::compat_unknown(12, core::compat_name(name), 0, 0, 0, 0);
    if (Failed_Path* f = failed_find(key)) {
        if (f->fails < 127) f->fails += 1;
        f->retry = false;
        return;
    }
    Failed_Path f{};
    f.key = core::Emu_String(key);
    f.fails = 1;
    iop_loader.failed_paths.push_back(std::move(f));
}

void failed_paths_retry() {
    for (Failed_Path& f : iop_loader.failed_paths) f.retry = true;
}

void failed_paths_clear() { iop_loader.failed_paths.clear(); }

}  // namespace ps2::iop::loader
