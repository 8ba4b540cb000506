/* The score: a byte at an exported symbol that each press of Cross raises,
   for a launcher's achievement rules to watch. A pad word with every button
   down is the pad module's frame before its first report, not a press. */
volatile u8 demo_score;
static u32 score_buttons;

static void demo_score_frame(u32 buttons) {
    if (buttons == 0xFFFF) return;
    if (buttons & ~score_buttons & 0x4000) {
        ++demo_score;
        kprint("demo: score %d\n", demo_score);
    }
    score_buttons = buttons;
}
