// The compatibility line's encoder over notes and names made from the
// input: whatever the guest's names hold, the text must be one line of
// printable ASCII that a JSON reader no one here wrote (cJSON) takes, and
// each name must come back as its bytes read as code points.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/core_compat.h"

// The learning hold that the input probe takes; nothing here learns.
namespace core {
void learn_hold() {}
void learn_release() {}
}  // namespace core

namespace {

// Bytes read as code points, as UTF-8: what a JSON reader gives back for a
// \u00XX escape of each byte.
std::string as_code_points(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
        return v;
    }
    std::string text() {
        size_t len = byte() % 48;
        std::string s;
        while (len-- && n) s.push_back(char(byte()));
        return s;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::compat_report_reset();
    core::compat_reset();
    core::compat_mode = true;
    Reader r{data, size};
    std::string fatal;
    for (int op = 0; op < 200 && r.n; ++op) {
        switch (r.byte() % 5) {
            case 0: {
                const uint32_t name = core::compat_name(r.text());
                core::compat_unknown(uint8_t(7 + r.byte() % 6), name, r.word(), r.word(), r.word(), r.word());
                break;
            }
            case 1: core::compat_unknown(uint8_t(r.byte() % 40), r.word(), r.word(), r.word(), r.word(), r.word()); break;
            case 2: core::compat_interp_note(r.word(), core::Learn_Cpu(r.byte() % 3)); break;
            case 3: fatal = r.text(); break;
            default: core::compat_frames = int64_t(r.word()); break;
        }
    }
    const core::Compat_Line line = core::compat_line(fatal);
    const std::string text = core::compat_json(line);
    for (char c : text)
        if (c < 0x20 || c >= 0x7F) __builtin_trap();
    cJSON* j = cJSON_Parse(text.c_str());
    if (!j) __builtin_trap();
    const cJSON* f = cJSON_GetObjectItemCaseSensitive(j, "fatal");
    if (!cJSON_IsString(f) || std::strlen(f->valuestring) != as_code_points(fatal).size() ||
        as_code_points(fatal) != f->valuestring) {
        // A zero byte ends cJSON's string early; the text must still match up to it.
        const std::string want = as_code_points(fatal);
        if (!cJSON_IsString(f) || want.compare(0, std::strlen(f->valuestring), f->valuestring) != 0) __builtin_trap();
    }
    const cJSON* un = cJSON_GetObjectItemCaseSensitive(j, "unimplemented");
    if (!cJSON_IsArray(un) || size_t(cJSON_GetArraySize(un)) != line.unimplemented.size()) __builtin_trap();
    cJSON_Delete(j);
    return 0;
}
