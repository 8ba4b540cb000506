// The boot: from the disc image to the boot program's first instruction.
// Mounts the disc, reads the executable that SYSTEM.CNF names, sets up the
// machine and the host platform, loads the native code and the executable,
// and starts guest thread 1 inside the host loop. A running game never
// returns from here; every failure returns false with its message printed.
#include <xxhash.h>

#include "core/core.h"
#include "core/core_snap.h"
#include "core/core_state.h"
#include "core/disc/disc.h"
#include "ps2/cpu/cpu_calls.h"
#include "ps2/host/host.h"
#include "ps2/interp/interp.h"
#include "ps2/iop/cards/cards.h"
#include "ps2/iop/cdvd/cdvd.h"
#include "ps2/iop/iop.h"
#include "ps2/kernel/kernel.h"
#include "ps2/machine/machine.h"
#include "ps2/mem/mem.h"
#include "ps2/native/native.h"
#include "psx/native/native.h"

namespace ps2::machine {

// Runs the whole start-up as one straight sequence in boot, where later steps lean on what earlier
// ones left behind: the open disc volume yields the executable, the snapshot heap must exist
// before the guest coroutine is created, and guest memory must be filled before control moves to
// it. Control leaves through ee_start, which wraps thread_entry in a coroutine and runs it. The
// file-level variables carry the disc's identity and the two vertical-blank procedures beyond the
// sequence itself.
uint64_t disc_hash = 0;

namespace {

// The vertical-blank hook as it was before the runner's procedure was
// chained behind it, and the runner's procedure.
void (*chained_hook)() = nullptr;
void (*chained_on_vblank)() = nullptr;

// Neither pointer is tested here, so boot fills both before it installs this function as the hook.
void vblank_chain() {
    chained_hook();
    chained_on_vblank();
}

constexpr uint32_t MOD_WINDOW_LO = 0x0E000000;
constexpr uint32_t MOD_WINDOW_HI = 0x0F000000;
// Sixteen bytes below 0x02000000, the end of the 32 MiB of EE RAM, which keeps the first stack
// pointer 16-byte aligned.
constexpr uint64_t BOOT_SP = 0x01FFFFF0;

// The disc id's hash, for the netplay hello, and the id itself for the
// save-state header; silent when there is none.
void disc_hash_note(const std::string& path) {
    // A separate handle from the volume boot has opened, so it is closed here; on failure
    // disc_hash stays 0 and the boot goes on.
    core::disc::Disc d;
    if (!core::disc::open(path, d)) return;
    std::string id;
    if (core::disc::id(d, id)) {
        disc_hash = XXH3_64bits(id.data(), id.size());
        core::state_disc_id = id;
    }
    core::disc::close(d);
}

}  // namespace

bool load_learned_ee(const std::string& path) {
    core::File_Bytes f = core::read_whole(path);
    if (f.err) {
        core::eprintf_line("learned: %s: %v", path, f.err);
        return false;
    }
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(f.bytes.data()), f.bytes.size());
    bool ok = native::load_learned_blob(bytes, path.c_str());
    f.bytes.clear();
    f.bytes.shrink_to_fit();
    return ok;
}

void thread_entry(void* arg) {
    // The address travels in the pointer value itself, so there is nothing to dereference or free.
    uint32_t entry = uint32_t(reinterpret_cast<uintptr_t>(arg));
    cpu::top_entry = entry;
    cpu::call_thread_entry(entry);
    cpu::ee_fatal("entry returned");
}

void ee_start(uint32_t entry) {
    kernel::exec_boot();
    core::Coroutine* co =
        core::co_create(thread_entry, reinterpret_cast<void*>(uintptr_t(entry)), core::emu_allocator());
    // Thread 1 must own the coroutine before snap_run enters it, since guest code starts running
    // there.
    kernel::k.threads[1]->co = co;
    core::snap_run(co);
}

bool boot(const Boot_Config& cfg) {
    if (!iop::cdvd::disc_volume_open(cfg.disc)) return false;
    disc_hash_note(cfg.disc);

    std::string boot_path, boot_token;
    if (!iop::cdvd::disc_boot(boot_path, boot_token)) {
        core::eprint_line("disc: no PS2 executable named in SYSTEM.CNF");
        return false;
    }
    std::vector<uint8_t> exe;
    if (!iop::cdvd::disc_file(boot_path, exe, true)) {
        core::eprintf_line("disc: cannot read %s", boot_path);
        return false;
    }
    if (!cfg.cards_dir.empty()) iop::cards::card_folder = cfg.cards_dir;

    native::Mods_Read mods = native::mods_read(cfg.mods_dir, cfg.mods_disc, MOD_WINDOW_LO, MOD_WINDOW_HI);
    if (!mods.error.empty()) {
        core::eprint_line(mods.error);
        return false;
    }
    native::mods_note(mods.set, "ps2");
    // One hash serves both CPU paths: load_native gets it when a native file is named,
    // mod_hooks_check otherwise.
    uint64_t hooks = native::mod_hooks_hash(mods.set.hooks);

    init();

    if (cfg.on_start && !cfg.on_start()) return false;
    if (!host::platform_init(cfg.title ? cfg.title : "")) return false;
    if (cfg.on_vblank) {
        // The old hook is saved before it is replaced; in the other order vblank_chain would call
        // itself without end.
        chained_hook = kernel::vblank_hook;
        chained_on_vblank = cfg.on_vblank;
        kernel::vblank_hook = vblank_chain;
    }
    host::plat.exit_callback = cfg.on_exit;

    if (!cfg.native.empty() && !native::load_native(cfg.native, hooks)) {
        if (cfg.native_failed) cfg.native_failed();
        return false;
    }
    // Unlike a native file that fails to load, a learned file that fails only triggers its
    // callback, and the boot continues.
    if (!cfg.learned_iop.empty() && !psx::native::load_learned_file(cfg.learned_iop) && cfg.learned_iop_failed)
        cfg.learned_iop_failed();
    if (!cfg.learned_ee.empty()) {
        if (!load_learned_ee(cfg.learned_ee)) {
            if (cfg.learned_ee_failed) cfg.learned_ee_failed();
        } else if (!cfg.learned_ee_extra.empty()) {
            // The extra addresses are refused only once the learned file has loaded.
            std::vector<native::Learned_Refused> list;
            for (const Learned_Extra& e : cfg.learned_ee_extra)
                list.push_back(native::Learned_Refused{e.address, {e.count}});
            native::learned_refuse(list);
        }
    }
    if (cfg.on_loaded && !cfg.on_loaded()) return false;

    if (cfg.native.empty()) {
        std::string err = interp::mod_hooks_check(hooks);
        if (!err.empty()) {
            core::eprint_line(err);
            return false;
        }
        if (cpu::fn_table_ptr()->len > 0)
            core::eprint_line("ps2: no native blob, running the registered functions");
        else
            core::eprint_line("ps2: no native code, interpreting everything");
    }

    mem::Elf_Load elf = mem::load_elf(exe);
    if (!elf.ok) {
        exe.clear();
        exe.shrink_to_fit();
        core::eprintf_line("disc: %s is not a loadable ELF file", boot_path);
        return false;
    }
    kernel::exec_prog_boot(exe);
    // The set is moved away here, so nothing below may read mods.set.
    std::string mods_err = native::mods_load(std::move(mods.set));
    // A successful boot never unwinds this frame, so the vector's destructor would not run; the
    // file's memory is given back by hand.
    exe.clear();
    exe.shrink_to_fit();
    if (!mods_err.empty()) {
        core::eprint_line(mods_err);
        return false;
    }
    // An error here is not fatal: the mods are interpreted instead.
    if (!cfg.mods_blob.empty()) {
        std::string err = native::load_mods(cfg.mods_blob);
        if (!err.empty()) {
            if (cfg.mods_blob_failed)
                cfg.mods_blob_failed(err);
            else
                core::eprintf_line("%s; the mods are interpreted", err);
        }
    }

    // Register 29 is the MIPS stack pointer.
    cpu::gpr(29)->d[0] = BOOT_SP;
    kernel::exec_args_boot(boot_token);
    ee_start(elf.entry);
}

}  // namespace ps2::machine
