// The achievement client's frame step with a full rule set: 500
// achievement rules of several conditions each and a rich-presence script,
// evaluated against the demo's RAM (its executable loaded into 32 MiB the
// way the loader places it; a fixed pattern where no demo was built).
// Target: a frame step under 1 % of a 16.68 ms vertical blank.
//
// usage: bench_achievements [demo.elf]
#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "achievements/achievements.h"
#include "bench_util.h"

namespace {

constexpr uint32_t RAM = 32u << 20;
std::vector<uint8_t> ram(RAM);

uint32_t read_ram(uint32_t a, uint8_t* dst, uint32_t n, void*) {
    a &= 0x1FFFFFFF;
    if (!dst || a >= RAM) return 0;
    if (n > RAM - a) n = RAM - a;
    std::memcpy(dst, ram.data() + a, n);
    return n;
}

bool load_elf(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < sizeof(Elf32_Ehdr)) return false;
    Elf32_Ehdr eh;
    std::memcpy(&eh, b.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return false;
    for (unsigned k = 0; k < eh.e_phnum; ++k) {
        uint64_t at = uint64_t(eh.e_phoff) + uint64_t(k) * eh.e_phentsize;
        if (at + sizeof(Elf32_Phdr) > b.size()) return false;
        Elf32_Phdr ph;
        std::memcpy(&ph, b.data() + at, sizeof ph);
        uint64_t dst = ph.p_paddr & 0x1FFFFFFF;
        if (ph.p_type != PT_LOAD || uint64_t(ph.p_offset) + ph.p_filesz > b.size() || dst + ph.p_memsz > RAM) continue;
        std::memcpy(ram.data() + dst, b.data() + ph.p_offset, ph.p_filesz);
    }
    return true;
}

// Rules that read bytes, words and deltas across RAM and never trigger, as
// a game's set mostly waits.
std::string rules_json() {
    std::string s = "{\"achievements\":[";
    char rule[256];
    for (int k = 0; k < 500; ++k) {
        uint32_t a = 0x100000 + uint32_t(k) * 0x3C4, b = 0x180000 + uint32_t(k) * 0x1F0, c = 0x1000 + uint32_t(k) * 8;
        std::snprintf(rule, sizeof rule,
                      "{\"id\":%d,\"title\":\"rule %d\",\"trigger\":\"0xH%06x=%u_0xX%06x>0xfffffff0_"
                      "d0xH%06x!=0xH%06x.%d._R:0x%06x=1\"},",
                      k + 1, k, a, 300 + k % 7, b, c, c, 10 + k % 5, a + 2);
        s += rule;
    }
    s.back() = ']';
    s += ",\"rich_presence\":\"Lookup:Mode\\n0=Title\\n1=Play\\n\\nFormat:Num\\nFormatType=VALUE\\n\\n"
         "Display:\\n@Mode(0xH100000) stage @Num(0xH100010) score @Num(0xX100020) lives @Num(0xH100030)\\n\"}";
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const char* elf = argc > 1 ? argv[1] : nullptr;
    bool demo = elf && load_elf(elf);
    if (!demo)
        for (uint32_t k = 0; k < RAM; ++k) ram[k] = uint8_t(k * 2654435761u >> 24);
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    std::string list = dir + "/bench_achievements_rules.json", log = dir + "/bench_achievements.log";
    std::ofstream(list) << rules_json();
    ::unsetenv("LV_SESSION");
    ::setenv("LV_ACH_TEST", list.c_str(), 1);
    ::setenv("LV_ACH_TEST_LOG", log.c_str(), 1);
    achievements::ach_game("zandolin2-recomp", "0.1.6");
    achievements::ach_start("ps2", read_ram, nullptr);

    // Batches of 300 frames, so each holds exactly one presence check.
    std::vector<double> per_frame;
    for (int run = 0; run < 15; ++run) {
        double t0 = cpu_seconds();
        for (int f = 0; f < 300; ++f) {
            ram[0x100010] = uint8_t(f);  // the presence changes, as a game's does
            achievements::ach_frame();
        }
        per_frame.push_back((cpu_seconds() - t0) / 300);
    }
    achievements::ach_stop();
    std::remove(list.c_str());
    std::remove(log.c_str());
    double us = median(per_frame) * 1e6;
    double share = us / 16683.0 * 100.0;
    std::printf("ach_frame, 500 rules and rich presence over %s: %.1f us a frame, %.2f %% of a vertical blank (%s)\n",
                demo ? "the demo's RAM" : "a patterned RAM", us, share, share < 1.0 ? "under 1 %" : "OVER 1 %");
    return share < 1.0 ? 0 : 1;
}
