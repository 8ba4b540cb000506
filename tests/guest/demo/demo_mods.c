/* Three small functions for the tests' mods to hook, and the trail that
   they and the hooks leave: each appends one letter to mods_trail when it
   runs (the mods find the trail and the functions by the demo's symbols).
   Once a second from the sixth on, the demo calls the three and prints
   their results and the trail. Without mods: "F" and "G" only. */
volatile u32 mods_trail_n;
volatile char mods_trail[32];
volatile u32 mods_setting_seen;

void mods_trail_add(char c) {
    if (mods_trail_n < sizeof mods_trail - 1) mods_trail[mods_trail_n++] = c;
}

__attribute__((noinline)) u32 mods_score(u32 x) {
    mods_trail_add('F');
    return x * 3 + 1;
}

__attribute__((noinline)) u32 mods_bonus(u32 x) {
    mods_trail_add('G');
    return x + 7;
}

__attribute__((noinline)) u32 mods_spare(u32 x) { return x ^ 0x55; }

static void demo_mods_frame(u32 frame) {
    if (frame < 300 || frame % 60 != 30) return;
    mods_trail_n = 0;
    u32 a = mods_score(frame), b = mods_bonus(frame), c = mods_spare(frame);
    mods_trail[mods_trail_n] = 0;
    kprint("demo: mods %d %d %d %s %d\n", a, b, c, (const char*)mods_trail, mods_setting_seen);
}
