/* Mod C: replaces the demo's bonus function, calling the original and adding
   100 to its result; a before hook on the spare function hands the demo the
   value of its setting. */
#include "mod_abi.h"

MOD_SETTINGS settings[] = {{5, 0, 100, 1, "boost", "Boost for the spare function"}};

static u32 bonus(u32 x) {
    trail('c');
    return mod_call_original(x) + 100;
}

static void spare(void) { *(volatile u32*)DEMO_mods_setting_seen = (u32)settings[0].value; }

MOD_HOOKS hooks[] = {MOD_HOOK(HOOK_REPLACE, bonus, DEMO_mods_bonus), MOD_HOOK(HOOK_BEFORE, spare, DEMO_mods_spare)};
