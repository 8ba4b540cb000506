/* Mod B: a before and an after hook on the demo's score function. */
#include "mod_abi.h"

static void before(void) { trail('b'); }
static void after(void) { trail('B'); }

MOD_HOOKS hooks[] = {MOD_HOOK(HOOK_BEFORE, before, DEMO_mods_score), MOD_HOOK(HOOK_AFTER, after, DEMO_mods_score)};
