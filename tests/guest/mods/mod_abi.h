/* What a mod executable gives the runner: hook records (which game function,
   which kind, which mod function) and setting records (whose first word
   holds the value at run time), plus the demo's symbols that the build
   script took from the built demo (demo_syms.h). */
#pragma once

typedef unsigned int u32;

#include "demo_syms.h"

enum { HOOK_BEFORE = 0, HOOK_AFTER = 1, HOOK_REPLACE = 2 };

struct mod_hook {
    u32 kind, slot, program, target;
    u32 code[4];
    void* function;
};

struct mod_setting {
    int value, min, max, step;
    const char* name;
    const char* label;
};

#define MOD_HOOK(kind, fn, target) \
    { (kind), 0, DEMO_PROGRAM, target, target##_CODE, (void*)(fn) }
#define MOD_HOOKS __attribute__((section(".mod_hooks"), used)) static const struct mod_hook
#define MOD_SETTINGS __attribute__((section(".mod_settings"), used)) volatile struct mod_setting

/* The game function that a replacement replaces. */
#define mod_call_original ((u32(*)(u32))0x0DFFFFF0)

static inline void trail(char c) { ((void (*)(char))DEMO_mods_trail_add)(c); }

/* The linker's entry symbol: the first function of the image. */
void mod_first(void) __attribute__((section(".text.0")));
void mod_first(void) {}
