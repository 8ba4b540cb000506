// Scripted presses at the pad level: each script runs frame by frame as the
// frame work runs it (the pads of frame f, then the watches with f + 1) over
// a small guest RAM that changes at given frames, and the pads of every
// frame are compared with the presses the script should make.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/core_snap.h"
#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"

namespace {

using namespace ps2::host;

constexpr uint32_t RAM = 32 * 1024 * 1024;
constexpr uint16_t B(Pad_Button b) { return pad_bit(b); }

struct Poke {
    int64_t frame;  // written before the watches of this frame run
    uint32_t addr;
    uint32_t value;  // little-endian word
};
struct Held {
    int player;
    uint16_t buttons;
    int64_t from, to;  // inclusive frames
};
struct Case {
    const char* press;
    std::vector<Poke> pokes;
    std::vector<Held> held;
    int64_t frames;
    const char* message;  // the watch message at the end
    int64_t presses;      // the press count at the end
};

struct Script_Run {
    std::string message;
    int64_t presses = 0;
};

Script_Run run_script(const Case& c, std::vector<uint8_t>& ram, std::vector<Host_Pad>* sticks = nullptr) {
    setenv("LW_PRESS", c.press, 1);
    EXPECT_TRUE(input_script_load(6, RAM)) << c.press;
    unsetenv("LW_PRESS");
    Script_Run r;
    for (int64_t f = 0; f < c.frames; ++f) {
        Host_Pad pads[4];
        input_read(f, pads);
        for (int p = 0; p < 4; ++p) {
            uint16_t want = 0;
            for (const Held& h : c.held)
                if (h.player == p && f >= h.from && f <= h.to) want |= h.buttons;
            EXPECT_EQ(pads[p].buttons, want) << c.press << ": frame " << f << " player " << p + 1;
        }
        if (sticks) sticks->push_back(pads[0]);
        for (const Poke& k : c.pokes)
            if (k.frame == f + 1)
                for (int i = 0; i < 4; ++i) ram[k.addr + uint32_t(i)] = uint8_t(k.value >> (8 * i));
        press_watch_frame(f + 1, ram);
        if (!watch_message().empty()) break;
    }
    r.message = watch_message();
    r.presses = input.press_count;
    return r;
}

TEST(Press, ScriptsFrameByFrame) {
    plat.headless = true;
    const Case cases[] = {
        {"cross@100", {}, {{0, B(Pad_Button::Cross), 100, 105}}, 120, "", 1},
        {"cross&circle@100+2:2", {}, {{1, B(Pad_Button::Cross) | B(Pad_Button::Circle), 100, 101}}, 110, "", 1},
        {"Cross@10,SQUARE@0x0c+0b11:4,start@0o20+0d2,l1@0z10+1:3",
         {},
         {{0, B(Pad_Button::Cross), 10, 15},
          {3, B(Pad_Button::Square), 12, 14},
          {0, B(Pad_Button::Start), 16, 17},
          {2, B(Pad_Button::L1), 12, 12}},
         30, "", 4},
        // Waits from 200 until the word at 0x1000 reads 1 (written for the
        // watch of 250), presses nothing, and shifts the later entry by 50.
        {"@200?u32[1000]==1~600,cross@300", {{250, 0x1000, 1}}, {{0, B(Pad_Button::Cross), 350, 355}}, 400, "", 1},
        // Start for 5 frames every 60 from 200 until the byte at 0x2000 is
        // not 0; it becomes 1 at 400, and the watch of 440 sees it.
        {"start@200+5*60?u8[2000]!=0~3600,cross@500",
         {{400, 0x2000, 1}},
         {{0, B(Pad_Button::Start), 200, 204},
          {0, B(Pad_Button::Start), 260, 264},
          {0, B(Pad_Button::Start), 320, 324},
          {0, B(Pad_Button::Start), 380, 384},
          {0, B(Pad_Button::Cross), 740, 745}},
         760, "", 5},
        // A press with a condition presses once it holds, for its hold.
        {"r1@5+3?u16[20001002]==0x1234~50", {{9, 0x1000, 0x12340000}}, {{0, B(Pad_Button::R1), 9, 11}}, 20, "", 1},
        // Still false when the time-out runs out: the run's message, named as
        // written.
        {"cross@1,@10?u8[100]==5~20,circle@40",
         {{5, 0x100, 7}},
         {{0, B(Pad_Button::Cross), 1, 6}},
         100,
         "PRESS: @10?u8[100]==5~20 timed out at frame 30 (u8[00000100]=7)", 1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> ram(0x3000, 0);
        Script_Run r = run_script(c, ram);
        EXPECT_EQ(r.message, c.message) << c.press;
        EXPECT_EQ(r.presses, c.presses) << c.press;
    }
    input_script_clear();
    plat.headless = false;
}

TEST(Press, SticksReplaceOnlyWhenLonger) {
    std::vector<uint8_t> ram(16, 0);
    std::vector<Host_Pad> pads;
    Case c{"lright@50+30,rup&rleft@60+1,lleft&lright@100", {}, {}, 110, "", 3};
    run_script(c, ram, &pads);
    EXPECT_EQ(pads[49].left[0], 0.0f);
    EXPECT_EQ(pads[50].left[0], 1.0f);
    EXPECT_EQ(pads[50].left[1], 0.0f);
    EXPECT_EQ(pads[79].left[0], 1.0f);
    EXPECT_EQ(pads[80].left[0], 0.0f);
    EXPECT_EQ(pads[60].right[0], -1.0f);
    EXPECT_EQ(pads[60].right[1], -1.0f);
    EXPECT_EQ(pads[61].right[1], 0.0f);
    EXPECT_EQ(pads[100].left[0], 0.0f);  // both ways cancel
    Stick_Axes a = stick_axes(stick_bit(Stick_Dir::LDown) | stick_bit(Stick_Dir::RRight));
    EXPECT_EQ(a.lx, 0.0f);
    EXPECT_EQ(a.ly, 1.0f);
    EXPECT_EQ(a.rx, 1.0f);
    EXPECT_EQ(a.ry, 0.0f);
    input_script_clear();
}

TEST(Press, BadEntries) {
    const char* bad[] = {
        " cross@1", "cross@1 ", "jump@1", "cross@1+0", "cross@1:0", "cross@1:5", "cross@1:", "cross@1*10",
        "cross@1+6*6?u8[0]==0~9", "@1", "cross", "cross@", "cross@0x", "cross@1_0", "cross@-1", "cross@0x1g",
        "cross@99999999999999999999", "cross@1099511627776", "cross&@1", "cross@1?u16[1001]==0~5",
        "cross@1?u8[2000000]==0~5", "cross@1?u32[1fffffd]==0~5", "cross@1?u8[0]==256~5", "cross@1?u8[0]==1",
        "cross@1?u8[0]=1~5", "cross@1?u8[0]==~5", "cross@1?s8[0]==1~5", "cross@1?u8[0x10]==1~5",
        "cross@1?u8[100000000]==1~5", "@1*100?u8[0]==1~5",
    };
    for (const char* text : bad) {
        setenv("LW_PRESS", (std::string("circle@5,") + text).c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(input_script_load(6, RAM)) << text;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "LW_PRESS: bad entry \"" + std::string(text) + "\"\n") << text;
        EXPECT_EQ(input.script.size(), 1u) << "the good entry still loads: " << text;
    }
    // A trailing comma is an empty, bad entry.
    setenv("LW_PRESS", "cross@1,", 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(input_script_load(6, RAM));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "LW_PRESS: bad entry \"\"\n");
    // Good edges: the highest frame, a mirror address, the largest value.
    setenv("LW_PRESS", "cross@1099511627775,@0?u32[21fffffc]==4294967295~1,@0?u16[1fffffe]!=0xffff~1", 1);
    EXPECT_TRUE(input_script_load(6, RAM));
    ASSERT_EQ(input.script.size(), 3u);
    EXPECT_EQ(input.script[1].watch.addr, 0x1FFFFFC);
    EXPECT_EQ(uint32_t(input.script[1].watch.value), 0xFFFFFFFFu);
    unsetenv("LW_PRESS");
    input_script_clear();
}

// A script with a condition registers its progress and entries with the
// snapshot registry, once; later loads move the registered area.
TEST(Press, ConditionsAreSnapshotState) {
    auto find = [](const std::string& suffix) {
        std::vector<size_t> at;
        for (size_t i = 0; i < core::snap_entries.size(); ++i) {
            const std::string& n = core::snap_entries[i].name;
            if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                at.push_back(i);
        }
        return at;
    };
    setenv("LW_PRESS", "@1?u8[0]==1~5,cross@3", 1);
    EXPECT_TRUE(input_script_load(6, RAM));
    ASSERT_EQ(find("&input.watch").size(), 1u);
    std::vector<size_t> area = find("core/input:input.script");
    ASSERT_EQ(area.size(), 1u);
    EXPECT_EQ(core::snap_entries[area[0]].type, core::type_of<Scripted_Press>());
    EXPECT_EQ(core::snap_values[area[0]].len, 2 * sizeof(Scripted_Press));
    setenv("LW_PRESS", "@1?u8[0]==1~5", 1);
    EXPECT_TRUE(input_script_load(6, RAM));
    EXPECT_EQ(find("core/input:input.script").size(), 1u);
    EXPECT_EQ(core::snap_values[area[0]].len, sizeof(Scripted_Press));
    EXPECT_EQ(core::snap_values[area[0]].start, reinterpret_cast<uint8_t*>(input.script.data()));
    unsetenv("LW_PRESS");
    input_script_clear();
    EXPECT_EQ(core::snap_values[area[0]].len, 0u);
}

}  // namespace
