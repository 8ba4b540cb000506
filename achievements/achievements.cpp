// Stand-in until the launcher session lands: it keeps the names it is given
// and does nothing at each frame.
#include "achievements/achievements.h"

#include <string>

namespace achievements {

namespace {
struct Client {
    bool started = false;
    std::string console, game, version;
    Mem_Reader reader = nullptr;
    void* user = nullptr;
};
Client g_client;
}  // namespace

void ach_game(const char* game, const char* version) {
    g_client.game = std::string(game ? game : "").substr(0, 95);
    g_client.version = std::string(version ? version : "").substr(0, 47);
}

void ach_start(const char* console, Mem_Reader reader, void* user) {
    if (g_client.started) return;
    g_client.console = std::string(console ? console : "").substr(0, 15);
    g_client.reader = reader;
    g_client.user = user;
    g_client.started = true;
}

void ach_frame() {}

void ach_stop() { g_client.started = false; }

}  // namespace achievements
