// Fuzz target for the mods' text files: the input split at its first NUL is
// a manifest and a settings.tsv; the manifest parses or is refused with a
// text, and the settings lines give values inside each setting's range.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ps2/native/mods/mods.h"

using namespace ps2::native::mods;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t nul = all.find('\0');
    const std::string manifest = all.substr(0, nul);
    const std::string settings = nul == std::string::npos ? std::string() : all.substr(nul + 1);
    Manifest_Parse p = mod_manifest_parse(manifest);
    if (!p.error.empty() && !p.manifest.id.empty()) std::abort();
    if (p.error.empty() && (p.manifest.id.empty() || p.manifest.id.size() > 64)) std::abort();
    std::vector<Mod_Manifest> ms(2);
    ms[0].id = p.error.empty() ? p.manifest.id : "a";
    ms[1].id = "b";
    std::vector<Mod_Image> images(2);
    images[0].settings.push_back(Mod_Setting{0, 3, -2, 10, 1, "speed", ""});
    images[0].settings.push_back(Mod_Setting{0, 0, INT32_MIN, INT32_MAX, 1, "any", ""});
    images[1].settings.push_back(Mod_Setting{0, 0, 0, 1, 1, "on", ""});
    const auto values = mod_values_parse("settings.tsv", &settings, ms, images);
    for (size_t m = 0; m < 2; m++)
        for (size_t s = 0; s < images[m].settings.size(); s++)
            if (values[m][s] < images[m].settings[s].min || values[m][s] > images[m].settings[s].max) std::abort();
    (void)mod_preferred_parse(settings);
    return 0;
}
