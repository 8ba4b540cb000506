// The boot's steps for mods: publishing the set that was read, and, once the
// game's executable is in RAM, placing the mods in their region, writing
// their settings and installing their hooks. Every chain is checked against
// the game actually loaded before anything changes, so a mod built for
// another program or another version of a function leaves the machine as
// it was.
#include <cstring>
#include <unordered_set>

#include "core/core.h"
#include "ps2/kernel/kernel.h"
#include "ps2/mem/mem.h"
#include "ps2/native/mods/mods.h"
#include "ps2/native/mods_internal.h"
#include "ps2/native/native.h"

namespace ps2::native {

// Carries a set of mods from its parsed form to a running state. mods_load drives the order:
// region first, then settings written into it, then the hook chains built and handed to
// mod_install. An error at any of these steps comes back as text, and mods_load frees the region
// if it had been loaded. mod_install does all its refusing before its first change, so it needs no
// undo of its own.
uint64_t mod_set_hash = 0;
Mod_Set mods_kept;

void mods_note(const Mod_Set& set, std::string_view component) {
    mods::mods_note(set, component);
    mod_set_hash = mods::published.hash;
}

namespace {

uint32_t ram_word(uint32_t address) {
    uint32_t w;
    std::memcpy(&w, mem::ram_base + address, 4);
    return w;
}

// Picks the mod that error messages name: the replacement's, else the first before hook's, else
// the first after hook's. The chain must hold at least one hook, since the last case indexes
// without a test.
size_t chain_owner(const mods::Hook_Chain& c) {
    if (c.has_replacement) return size_t(c.replacement.mod);
    if (!c.before.empty()) return size_t(c.before[0].mod);
    return size_t(c.after[0].mod);
}

std::string hook_validate(const std::string& id, const mods::Hook_Chain& c, uint32_t boot_program) {
    if (c.slot != 0)
        return core::fmt("mod %s: a hook on %08x in slot %08x: EE hooks name the boot program, slot 0", id, c.address,
                         c.slot);
    if (c.program != boot_program)
        return core::fmt("mod %s: a hook on %08x in program %08x; the boot program is %08x (EE hooks name only it)",
                         id, c.address, c.program, boot_program);
    // The limit leaves room for the four words compared below, because ram_word does no bounds
    // check. The highest aligned address that passes is 01FFFFEC, whose last word ends at
    // 01FFFFFC, inside the 32 MB of RAM.
    if (c.address > 0x01FFFFEF || c.address % 4 != 0)
        return core::fmt("mod %s: a hook on %08x, which is not a function in RAM", id, c.address);
    for (uint32_t i = 0; i < 4; i++)
        if (ram_word(c.address + 4 * i) != c.code[i])
            return core::fmt("mod %s: the code at %08x is not the code it was built for", id, c.address);
    return {};
}

}  // namespace

void mod_settings_apply(const Mod_Set& set) {
    for (size_t m = 0; m < set.images.size(); m++) {
        const std::vector<mods::Mod_Setting>& settings = set.images[m].settings;
        for (size_t s = 0; s < settings.size(); s++) {
            // A value missing from the set, for the whole mod or just this setting, falls back to
            // the setting's default.
            const int32_t v = m < set.values.size() && s < set.values[m].size() ? set.values[m][s] : settings[s].def;
            // The mask drops the segment bits: record 2E000010 becomes 0E000010, offset 10 hex. A
            // record below the region wraps to a huge offset, which the 64-bit sum in the check
            // then catches.
            const uint32_t offset = (settings[s].record & 0x1FFFFFFF) - MOD_REGION_LO;
            // The record lies in an image's segment, and so in the region.
            CORE_CHECK(uint64_t(offset) + 4 <= mod_region.size, "mod_settings_apply: record %08x",
                       settings[s].record);
            std::memcpy(mod_region.bytes.data() + offset, &v, 4);
        }
    }
}

std::string mod_install(const Mod_Set& set, std::vector<mods::Hook_Chain>&& chains, uint32_t boot_program) {
    if (chains.empty()) return {};
    if (!hooks.rows.empty()) return "mod: hooks installed twice";
    if (mod_region.stack_top == 0) return "mod: no mod stack";
    if (chains.size() > HOOK_SLOTS)
        return core::fmt("mod: %d functions hooked, at most %d", chains.size(), HOOK_SLOTS);
    std::unordered_set<uint32_t> seen;
    for (const mods::Hook_Chain& c : chains) {
        const std::string& id = set.manifests[chain_owner(c)].id;
        if (std::string e = hook_validate(id, c, boot_program); !e.empty()) return e;
        // Two rows on one address would share a single row_map entry, and the second would take
        // the first's trampoline for the game's own entry.
        if (!seen.insert(c.address).second) return core::fmt("mod %s: a second chain on %08x", id, c.address);
    }
    hook_trampolines_fill();  // of the bound code's convention
    for (size_t i = 0; i < chains.size(); i++) {
        Hook_Row row;
        row.chain = std::move(chains[i]);
        const uint32_t a = row.chain.address;
        // Outside the bound text range the function table is left alone and row.game stays null.
        if (cpu::text_hi != 0 && cpu::text_lo <= a && a < cpu::text_hi) {
            // The game's entry must be saved before the trampoline replaces it. Trampoline i
            // belongs to row i, so rows are pushed in the order of the chains.
            row.game = cpu::fn_get(a);
            cpu::fn_set(a, hooks.trampolines[i]);
        }
        hooks.row_map[a] = uint32_t(i);
        hooks.rows.push_back(std::move(row));
    }
    hooks.program = boot_program;
    cpu::mod_on = 1;
    // Save the interpreter's entries before overwriting them, or the fallbacks would have nothing
    // to pass calls on to.
    hooks.interp_call = cpu::interp_call;
    hooks.interp_jump = cpu::interp_jump;
    cpu::interp_call = mod_call_fallback;
    cpu::interp_jump = mod_jump_fallback;
    return {};
}

std::string mods_load(Mod_Set&& in) {
    Mod_Set set = std::move(in);
    if (!mod_region.bytes.empty() || cpu::mod_on) return "mod: mods loaded twice";
    if (set.manifests.empty()) return {};
    std::vector<std::string> ids;
    for (const mods::Mod_Manifest& m : set.manifests) ids.push_back(m.id);
    std::string err = mod_ram_load(set.images, ids);
    if (err.empty()) {
        mod_settings_apply(set);
        mods::Chains c = mods::mod_chains(set, set.order, set.hooks);
        err = c.error.empty() ? mod_install(set, std::move(c.chains), uint32_t(kernel::k.exec.boot_prog)) : c.error;
        // A failed mod_ram_load publishes no region, so the free is needed just for errors after
        // it. It also discards the settings already written.
        if (!err.empty()) mod_ram_free();
    }
    if (!err.empty()) return err;
    mods_kept = std::move(set);
    return {};
}

}  // namespace ps2::native
