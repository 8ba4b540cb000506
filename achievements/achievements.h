// The achievement client: it evaluates the launcher's rules once per frame
// against guest memory and reports unlocks, progress, leaderboard attempts
// and a rich-presence line over the launcher's session (LV_SESSION), or,
// without a launcher, writes them to a test log (LV_ACH_TEST).
#pragma once

#include <cstdint>

namespace achievements {

// Reads guest memory for the client: returns the number of bytes copied.
using Mem_Reader = uint32_t (*)(uint32_t address, uint8_t* dst, uint32_t length, void* user);

void ach_game(const char* game, const char* version);
void ach_start(const char* console, Mem_Reader reader, void* user);
void ach_frame();
void ach_stop();
// While held, the frame step still talks to the launcher but evaluates no
// rule and no presence: the runner holds it over frames whose effects are
// undone afterwards (the input probe's runs).
void ach_hold(bool held);

}  // namespace achievements
