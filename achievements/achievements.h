// The achievement client that talks to the launcher over its session pipe.
#pragma once

#include <cstdint>

namespace achievements {

// Reads guest memory for the client: returns the number of bytes copied.
using Mem_Reader = uint32_t (*)(uint32_t address, uint8_t* dst, uint32_t length, void* user);

void ach_game(const char* game, const char* version);
void ach_start(const char* console, Mem_Reader reader, void* user);
void ach_frame();
void ach_stop();

}  // namespace achievements
