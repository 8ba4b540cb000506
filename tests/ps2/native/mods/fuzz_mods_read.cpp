// Fuzz target for reading whole mods folders: the input describes a tree
// (files, folders and symbolic links, some pointing out of the tree) that is
// laid out in a fresh folder and read. Reading must never follow a link out
// of the tree, and an error leaves an empty set.
//
// Input: records of [kind][name length][name][content length, 2 bytes][content]:
// kind & 3 is 0 for a file, 1 for a folder, 2 for a link to the content.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ps2/native/mods/mods.h"

using namespace ps2::native::mods;
namespace fs = std::filesystem;

namespace {

// A name inside the tree: path separators and dot-dot parts are dropped.
std::string clean(const std::string& name) {
    std::string out;
    for (char c : name) out += (c == '\0') ? '_' : c;
    fs::path p(out), kept;
    for (const fs::path& part : p)
        if (part != ".." && part != "." && part != "/" && !part.empty()) kept /= part;
    return kept.string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path base = fs::temp_directory_path() / ("fuzz_mods_read_" + std::to_string(::getpid()));
    const fs::path root = base / "mods";
    std::error_code ec;
    fs::remove_all(base, ec);
    fs::create_directories(root, ec);
    // Outside the tree, a mod that a followed link would find.
    fs::create_directories(base / "outside", ec);
    std::ofstream(base / "outside/mod.tsv") << "id\tescaped\nversion\t1.0.0\napi\t1\n";
    size_t at = 0;
    for (int records = 0; at + 2 <= size && records < 64; records++) {
        const uint8_t kind = data[at] & 3;
        const size_t nlen = data[at + 1];
        at += 2;
        if (at + nlen + 2 > size) break;
        const std::string name = clean(std::string(reinterpret_cast<const char*>(data + at), nlen));
        at += nlen;
        const size_t clen = size_t(data[at]) | size_t(data[at + 1]) << 8;
        at += 2;
        if (at + clen > size) break;
        const std::string content(reinterpret_cast<const char*>(data + at), clen);
        at += clen;
        if (name.empty()) continue;
        const fs::path p = root / name;
        fs::create_directories(p.parent_path(), ec);
        if (kind == 0) std::ofstream(p, std::ios::binary) << content;
        if (kind == 1) fs::create_directories(p, ec);
        if (kind == 2) fs::create_symlink(content.empty() ? base / "outside" : fs::path(content), p, ec);
    }
    Mods_Read r = mods_read(root.string(), "SLUS_123.45", 0x0E000000, 0x0F000000);
    if (!r.error.empty() && !r.set.manifests.empty()) std::abort();
    for (const Mod_Manifest& m : r.set.manifests)
        if (m.id == "escaped") std::abort();
    if (r.error.empty() && !r.set.manifests.empty()) {
        if (r.set.order.size() != r.set.manifests.size() || r.set.images.size() != r.set.manifests.size()) std::abort();
        (void)mod_set_hash(r.set);
        (void)mod_hooks_hash(r.set.hooks);
    }
    fs::remove_all(base, ec);
    return 0;
}
