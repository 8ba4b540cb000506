// ffmpeg's own reading of a picture file (PPM, PNG), as packed RGB bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline std::vector<uint8_t> ffmpeg_rgb(const std::string& path) {
    std::string cmd = "ffmpeg -v error -i '" + path + "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
    std::vector<uint8_t> out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(f);
    return out;
}
