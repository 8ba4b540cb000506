// libFuzzer target over the disc reader's parsers of outside input. The first
// byte picks the parser:
//   0  the rest is a single image file (2048-byte or raw 2352-byte sectors);
//   1  a CUE sheet up to the first NUL byte, then the bytes of "a.bin", the
//      one data file beside it;
//   2  the text of a SYSTEM.CNF (with CUE times, paths and name comparison
//      from the same text).
// Images that open are walked: listings, lookups, SYSTEM.CNF, the disc id.
// The reader logs every failed open: run with -close_fd_mask=2.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/disc/disc.h"
#include "core/disc/disc_internal.h"

using namespace core::disc;

namespace {

std::string work_dir;

void remove_work_dir() { std::filesystem::remove_all(work_dir); }

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && std::fwrite(data, 1, size, f) != size) abort();
    std::fclose(f);
}

void walk(Disc& disc) {
    std::vector<Entry> root, sub;
    if (list_entry(disc, disc.root, root))
        for (const Entry& e : root)
            if (e.dir) list_entry(disc, e, sub);
    Entry e;
    find(disc, "cdrom0:\\SYSTEM.CNF;1", 0, e);
    find(disc, "DATA/Sub/Deep/leaf.txt", 0, e);
    if (disc.layer1_size) {
        std::vector<Entry> root1;
        list_entry(disc, disc.root1, root1);
        find(disc, "SYSTEM.CNF", 1, e);
    }
    System_Cnf cnf;
    system_cnf(disc, cnf);
    std::string id_text;
    id(disc, id_text);
    uint8_t buf[5000];
    read_bytes(disc, 16, 100, buf);
    uint32_t n = sector_count(disc);
    if (n) read_bytes(disc, n - 1, 2000, buf);
    track_at(disc, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/zl_fuzz_disc.XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    work_dir = tmpl;
    atexit(remove_work_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t kind = data[0];
    data++;
    size--;
    if (kind == 0) {
        std::string path = work_dir + "/image.bin";
        write_file(path, data, size);
        Disc disc;
        if (open(path, disc)) walk(disc);
        close(disc);
    } else if (kind == 1) {
        size_t cut = 0;
        while (cut < size && data[cut] != 0) cut++;
        write_file(work_dir + "/disc.cue", data, cut);
        size_t rest = cut < size ? cut + 1 : size;
        write_file(work_dir + "/a.bin", data + rest, size - rest);
        Disc disc;
        if (open(work_dir + "/disc.cue", disc)) walk(disc);
        close(disc);
    } else if (kind == 2) {
        std::string_view text(reinterpret_cast<const char*>(data), size);
        System_Cnf cnf;
        parse_system_cnf(text, cnf);
        uint32_t sectors;
        msf_parse(text, sectors);
        std::vector<std::string> parts;
        split_path(text, parts);
        serial(text);
        equal_nocase(text.substr(0, size / 2), text.substr(size / 2));
    }
    return 0;
}
