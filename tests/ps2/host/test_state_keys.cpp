// The save-state keys and the scripted keys: the slot key's round, the pad
// keys and netplay that leave the state keys alone, the slot files'
// requests, the slot file's path from the title, KEYS parsed and pressed
// through SDL's own event queue; and probe mode's pads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/core_snap.h"
#include "ps2/host/host.h"
#include "ps2/host/host_internal.h"
#include "ps2/iop/sif/sif.h"

namespace {

namespace fs = std::filesystem;
using namespace ps2::host;

// SDL scancodes are passed as plain numbers throughout: 62 is F5, 63 F6, 64 F7, 65 F8 and 66 F9.
// The event is zeroed first, so the keysym's sym stays 0 and a handler has only the scancode to go
// by.
SDL_Event key(int scancode, int repeat = 0) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.repeat = uint8_t(repeat);
    e.key.keysym.scancode = SDL_Scancode(scancode);
    return e;
}

// The state keys work on process-wide globals and on the environment, so the fixture puts both
// into a known state before a case and clears up after it. The cases count from slot 1.
struct State_Keys : testing::Test {
    std::string data;
    void SetUp() override {
        // This must come before state_keys_init, which reads LW_KEYS and returns false on a bad
        // entry.
        unsetenv("LW_KEYS");
        ASSERT_TRUE(state_keys_init());
        input_map_keys();
        plat.net_session = false;
        plat.title = "Zandolin 2";
        core::snap_pending = 0;
        core::snap_pending_slot = nullptr;
        // One folder per process: ctest runs the cases side by side.
        data = testing::TempDir() + "state_keys_data_" + std::to_string(getpid());
        // A process id can come round again, so a folder left by an earlier run is dropped before
        // LW_DATA points at it.
        fs::remove_all(data);
        setenv("LW_DATA", data.c_str(), 1);
    }
    void TearDown() override {
        core::snap_pending = 0;
        core::snap_pending_slot = nullptr;
        plat.net_session = false;
        unsetenv("LW_DATA");
        unsetenv("LW_KEYS");
        fs::remove_all(data);
        // A case may have overwritten input.keys; mapping again brings the bindings back for the
        // next one.
        input_map_keys();
    }
    // Hands the event straight to state_key_event, past SDL's queue, and returns what was written
    // to stderr. An empty result means no message, not that nothing happened: F7 queues its
    // operation silently.
    static std::string press(int scancode, int repeat = 0) {
        testing::internal::CaptureStderr();
        state_key_event(key(scancode, repeat));
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(State_Keys, F6GoesRoundTheNineSlots) {
    EXPECT_EQ(press(63), "state: slot 2\n");
    // The first press went from 1 to 2, so seven more reach slot 9 and the next one wraps to 1.
    for (int i = 0; i < 7; ++i) press(63);
    EXPECT_EQ(press(63), "state: slot 1\n") << "the ninth press is back at the first slot";
    EXPECT_EQ(press(63, 1), "") << "a repeated key-down";
    plat.net_session = true;
    EXPECT_EQ(press(63), "state: no state files in netplay\n");
    // The refused press must not have moved the slot either.
    EXPECT_EQ(state_slot, 1);
}

// F5 and F7 queue the file operations on the current slot's file with the
// shown frame; a pending operation, netplay and a slot path that cannot be
// made queue nothing.
TEST_F(State_Keys, F5AndF7QueueTheSlotFilesOperations) {
    // Moves to slot 2, so that the path checked below cannot pass with the starting slot's number.
    press(63);
    frame = 77;
    EXPECT_EQ(press(62), "state: saving needs the FLAT build (S6); F7 loads its files\n");
    // F5 prints its message and still queues: snap_pending becomes 5 for F5 and 6 for F7, the
    // numbers in the key names.
    ASSERT_EQ(core::snap_pending, 5);
    EXPECT_EQ(core::state_request.path, data + "/states/Zandolin_2-2.state");
    EXPECT_EQ(core::state_request.frame, 77);
    EXPECT_EQ(press(64), "state: another state operation is pending; slot 2 left alone\n");
    EXPECT_EQ(core::snap_pending, 5);
    // Nothing in this case carries out a queued operation, so it is cleared by hand; otherwise the
    // next key would be refused as pending.
    core::snap_pending = 0;
    press(63);
    frame = 90;
    EXPECT_EQ(press(64), "");
    ASSERT_EQ(core::snap_pending, 6);
    EXPECT_EQ(core::state_request.path, data + "/states/Zandolin_2-3.state") << "each slot its own file";
    EXPECT_EQ(core::state_request.frame, 90);
    core::snap_pending = 0;

    plat.net_session = true;
    for (int code : {62, 64}) {
        EXPECT_EQ(press(code), "state: no state files in netplay\n") << code;
        EXPECT_EQ(core::snap_pending, 0) << code;
    }
    plat.net_session = false;

    // "states" is a file: the folder cannot be made, the run goes on.
    fs::remove_all(data);
    // Only the data folder is made, which leaves the name "states" free for the plain file that
    // blocks the folder.
    fs::create_directories(data);
    { std::FILE* f = std::fopen((data + "/states").c_str(), "w"); std::fclose(f); }
    for (int code : {62, 64}) {
        const std::string out = press(code);
        EXPECT_NE(out.find("state: cannot make " + data + "/states "), std::string::npos) << code << ": " << out;
        EXPECT_EQ(core::snap_pending, 0) << code;
    }
    plat.title = std::string(1100, 'x');
    // The blocking file goes first, so that the length of the path is the only thing left to fail.
    fs::remove_all(data);
    EXPECT_NE(press(64).find("state: path too long: "), std::string::npos);
    EXPECT_EQ(core::snap_pending, 0);
    // TearDown does not reset the frame counter.
    frame = 0;
}

TEST_F(State_Keys, KeysBoundToPadButtonsAreLeftAlone) {
    for (int code : {62, 63, 64}) {
        input.keys[code] = pad_bit(Pad_Button::Cross);
        EXPECT_EQ(press(code), "") << code;
    }
    EXPECT_EQ(state_slot, 1);
    EXPECT_EQ(core::snap_pending, 0);
    EXPECT_EQ(press(65), "") << "F8 is no state key";
}

TEST_F(State_Keys, TheSlotPathComesFromTheTitle) {
    Slot_Path p = state_slot_path(3);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.path, data + "/states/Zandolin_2-3.state");
    // Asking for a path also creates its folder.
    EXPECT_TRUE(fs::is_directory(data + "/states"));
    // The replacement works byte by byte: the two bytes of the UTF-8 letter give two underscores,
    // and with the space, colon and slash that makes five after the t.
    EXPECT_EQ(state_base_name("\xe9t\xc3\xa9 :/"), "_t_____");
    EXPECT_EQ(state_base_name("a-b.c_D9"), "a-b.c_D9");

    plat.title = std::string(1100, 'x');
    testing::internal::CaptureStderr();
    EXPECT_FALSE(state_slot_path(1).ok);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("state: path too long: " + data + "/states/xxx", 0), 0u);

    plat.title = "Zandolin 2";
    fs::remove_all(data);
    fs::create_directories(data);
    { std::FILE* f = std::fopen((data + "/states").c_str(), "w"); std::fclose(f); }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(state_slot_path(1).ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("state: cannot make " + data + "/states ", 0), 0u);
}

TEST_F(State_Keys, KeysEntriesParse) {
    struct Case {
        const char* text;
        bool ok;
        // Stays empty for a failing text, even when an entry before the bad one is good, as in
        // "10@F5,x@F6": a parse gives all its keys or none.
        std::vector<Scripted_Key> keys;
        // The text of the entry that failed; after a trailing comma that entry is empty.
        const char* bad;
    };
    const Case cases[] = {
        {"100@F9", true, {{100, 66}}, ""},
        {"100@F9,50@F6", true, {{100, 66}, {50, 63}}, ""},
        {"0@Return,-3@A,+7@F5", true, {{0, 40}, {-3, 4}, {7, 62}}, ""},
        {"10@NoSuchKey", false, {}, "10@NoSuchKey"},
        {"10@F5,x@F6", false, {}, "x@F6"},
        {"10F5", false, {}, "10F5"},
        {"10@", false, {}, "10@"},
        {"10@F5,", false, {}, ""},
        {"", false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Keys_Parse p = keys_parse(c.text);
        EXPECT_EQ(p.ok, c.ok);
        // Has to be an ASSERT, since the loop below indexes both lists by the expected size.
        ASSERT_EQ(p.keys.size(), c.keys.size());
        for (size_t i = 0; i < c.keys.size(); ++i) {
            EXPECT_EQ(p.keys[i].frame, c.keys[i].frame);
            EXPECT_EQ(p.keys[i].scancode, c.keys[i].scancode);
        }
        if (!c.ok) EXPECT_EQ(p.bad, c.bad);
    }
    setenv("LW_KEYS", "10@NoSuchKey", 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(state_keys_init());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "KEYS: bad entry 10@NoSuchKey\n");
}

// Entries go into SDL's queue in list order once their frame has come: the
// second of "100@F9,50@F6" waits for the first.
TEST_F(State_Keys, ScriptedKeysGoThroughSdlsQueueInListOrder) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError();
    // Starting the subsystem may queue events of its own; they are dropped before the script runs.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    setenv("LW_KEYS", "100@F9,50@F6", 1);
    ASSERT_TRUE(state_keys_init());
    EXPECT_TRUE(keys_given);
    // Empties the queue and returns the scancodes of the key-downs in the order they arrived, so
    // each call sees only what was pushed since the last.
    auto pressed = [] {
        std::vector<int> codes;
        SDL_Event e;
        while (SDL_PollEvent(&e))
            if (e.type == SDL_KEYDOWN) {
                EXPECT_EQ(e.key.repeat, 0);
                EXPECT_EQ(e.key.state, SDL_PRESSED);
                EXPECT_EQ(e.key.keysym.sym, 0) << "a pushed F11 must not toggle full screen";
                codes.push_back(int(e.key.keysym.scancode));
            }
        return codes;
    };
    // The second entry's own frame has come, but the first still waits for 100 and holds it back.
    frame = 50;
    keys_frame();
    EXPECT_EQ(pressed(), std::vector<int>{});
    frame = 99;
    keys_frame();
    EXPECT_EQ(pressed(), std::vector<int>{});
    frame = 100;
    keys_frame();
    // At 100 the first entry goes, and the second follows in the same call because its frame is
    // already past.
    EXPECT_EQ(pressed(), (std::vector<int>{66, 63}));
    keys_frame();
    EXPECT_EQ(pressed(), std::vector<int>{}) << "each entry once";
    frame = 0;
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

TEST(Probe_Pads, EachRunHoldsItsPressForSixtyVblanks) {
    struct Want {
        uint16_t buttons;
        uint8_t left_y;
    };
    // Indexed by probe_step: nothing held, five single buttons, then the left stick pushed to one
    // end of its vertical axis. 0x80 is the stick's centre.
    const Want runs[7] = {{0, 0x80},
                          {pad_bit(Pad_Button::Start), 0x80},
                          {pad_bit(Pad_Button::Cross), 0x80},
                          {pad_bit(Pad_Button::Circle), 0x80},
                          {pad_bit(Pad_Button::Up), 0x80},
                          {pad_bit(Pad_Button::Down), 0x80},
                          {0, 0x00}};
    probe_start = 1000;
    for (int step = 0; step < 7; ++step) {
        probe_step = step;
        // Both sides of the limit: with probe_start at 1000 the press is still held at vblank 1060
        // and gone at 1061.
        for (int64_t at : {1, 60, 61, 90}) {
            vblank = probe_start + at;
            // Fills the pads with values that match no expected result, so the checks pass only if
            // probe_pads writes these fields itself.
            for (auto& s : ps2::iop::sif::pad_slots) s.buttons = 0xFFFF, s.left_x = 7, s.connected = 1;
            probe_pads();
            const bool held = at <= 60;
            const auto& p = ps2::iop::sif::pad_slots[0];
            EXPECT_EQ(p.buttons, held ? runs[step].buttons : 0) << step << " at " << at;
            EXPECT_EQ(p.left_y, held ? runs[step].left_y : 0x80) << step << " at " << at;
            EXPECT_EQ(p.left_x, 0x80);
            EXPECT_EQ(p.right_x, 0x80);
            EXPECT_EQ(p.connected, 1) << "the connected flags are left alone";
            // The presses go to the first pad alone; the second has its buttons cleared.
            EXPECT_EQ(ps2::iop::sif::pad_slots[1].buttons, 0);
        }
    }
    probe_step = -1;
    vblank = 0;
}

}  // namespace
