// Reading a mods folder into one set, and the set's identity: the hash that
// the reports and netplay compare and the settings they show. A mods folder
// comes from anywhere, so no link inside it is followed and every file has a
// size limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/core.h"
#include "ps2/native/mods/mods.h"
#include "ps2/native/mods/mods_internal.h"

namespace ps2::native::mods {

// What the last call of mods_note recorded. A hash and count of 0 mean that its set had no mods.
Published published;

// Reads a regular file of at most limit bytes. A file that does not exist sets both missing and
// err, so a caller that tolerates absence must look at missing first.
File_Read file_read(const std::string& path, uint64_t limit) {
    File_Read r;
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the type check below then
    // turns it away. With O_NOFOLLOW a link as the last path component fails with ELOOP.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        r.missing = e == ENOENT;
        r.err = e == ELOOP ? core::Error{"a symbolic link (not followed)"} : core::errno_error(e);
        return r;
    }
    struct stat st{};
    // Type and size are taken from the open descriptor, not from the path, so they describe the
    // very file that is read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        r.err = core::errno_error(errno);
    } else if (!S_ISREG(st.st_mode)) {
        r.err = core::Error{"not a regular file"};
    } else if (uint64_t(st.st_size) > limit) {
        r.err = core::Error{core::fmt("larger than %d bytes", limit)};
    } else {
        r.bytes.resize(size_t(st.st_size));
        size_t done = 0;
        // One read may return fewer bytes than asked for, so it repeats until the size from fstat
        // is reached. Anything appended after that is not read, which also keeps the result within
        // limit.
        while (done < r.bytes.size()) {
            const ssize_t n = ::read(fd, r.bytes.data() + done, r.bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                r.err = core::errno_error(errno);
                break;
            }
            if (n == 0) break;
            done += size_t(n);
        }
        // A file that shrank while it was read is read as it now ends.
        r.bytes.resize(done);
    }
    ::close(fd);
    if (r.err) r.bytes.clear();
    return r;
}

// A file name may hold control characters such as a newline, which would break up a report line;
// such a path is quoted. Bytes from 128 up pass unchanged, so UTF-8 names stay readable.
std::string path_text(std::string_view path) {
    for (char c : path)
        if (uint8_t(c) < 32 || c == 127) return core::quote(path);
    return std::string(path);
}

namespace {

namespace fs = std::filesystem;

// The length goes in before the data so that neighbouring blocks cannot run together: "ab" then
// "c" hashes differently from "a" then "bc". Writing it byte by byte gives the same hash whatever
// the host's byte order.
void hash_block(XXH3_state_t* h, const void* data, size_t n) {
    const uint32_t len = uint32_t(n);
    const uint8_t le[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
    XXH3_64bits_update(h, le, 4);
    if (n) XXH3_64bits_update(h, data, n);
}

void hash_u32(XXH3_state_t* h, uint32_t v) {
    const uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    XXH3_64bits_update(h, le, 4);
}

// The mod's value for setting s, its default when it has no values.
int32_t value_of(const Mod_Set& set, size_t m, size_t s) {
    if (m < set.values.size() && s < set.values[m].size()) return set.values[m][s];
    return set.images[m].settings[s].def;
}

}  // namespace

// Hashes in two stages. The first covers each mod's id, executable and manifest text in load
// order, so the same mods in another order give another hash. The second starts from that result
// and adds the settings that differ from their defaults.
uint64_t mod_set_hash(const Mod_Set& set) {
    XXH3_state_t* h = XXH3_createState();
    XXH3_64bits_reset(h);
    hash_u32(h, 1);
    for (size_t m : set.order) {
        hash_block(h, set.manifests[m].id.data(), set.manifests[m].id.size());
        hash_block(h, set.elf[m].data(), set.elf[m].size());
        hash_block(h, set.tsv[m].data(), set.tsv[m].size());
    }
    const uint64_t base = XXH3_64bits_digest(h);
    bool changed = false;
    XXH3_64bits_reset(h);
    const uint8_t le[8] = {uint8_t(base),       uint8_t(base >> 8),  uint8_t(base >> 16), uint8_t(base >> 24),
                           uint8_t(base >> 32), uint8_t(base >> 40), uint8_t(base >> 48), uint8_t(base >> 56)};
    XXH3_64bits_update(h, le, 8);
    for (size_t m : set.order) {
        const std::vector<Mod_Setting>& settings = set.images[m].settings;
        for (size_t s = 0; s < settings.size(); s++) {
            const int32_t v = value_of(set, m, s);
            // Values equal to the default leave no trace, so a set whose values spell out the
            // defaults hashes the same as one with no values at all.
            if (v == settings[s].def) continue;
            changed = true;
            hash_block(h, set.manifests[m].id.data(), set.manifests[m].id.size());
            hash_block(h, settings[s].name.data(), settings[s].name.size());
            hash_u32(h, uint32_t(v));
        }
    }
    const uint64_t full = XXH3_64bits_digest(h);
    XXH3_freeState(h);
    // Without a changed setting the first stage's hash is returned as it is, not the second
    // digest, which would differ from it even with nothing added.
    return changed ? full : base;
}

// Drops the settings and their path but leaves hash and count, so the set's identity can still be
// reported. clear alone would keep the vector's capacity, hence the shrink request.
void run_settings_free() {
    published.settings.clear();
    published.settings.shrink_to_fit();
    published.settings_path.clear();
}

// Replaces what was published before. The old state is cleared first, so an empty set leaves zeros
// and no settings rather than those of the previous set.
void mods_note(const Mod_Set& set, std::string_view label) {
    published.hash = 0;
    published.count = 0;
    run_settings_free();
    if (set.manifests.empty()) return;
    published.hash = mod_set_hash(set);
    published.count = set.manifests.size();
    core::eprintf_line("%s: mod set %016x (%d mods)", label, published.hash, published.count);
    for (size_t m : set.order) {
        const std::vector<Mod_Setting>& settings = set.images[m].settings;
        for (size_t s = 0; s < settings.size(); s++) {
            const Mod_Setting& x = settings[s];
            const int32_t v = value_of(set, m, s);
            // Name and label are copied into strings because the setting only holds views into the
            // mod's ELF bytes. The last two fields both start out as the current value.
            published.settings.push_back(Run_Setting{set.manifests[m].id, std::string(x.name), std::string(x.label),
                                                     x.def, x.min, x.max, x.step, v, v});
        }
    }
    published.settings_path = set.settings_path;
}

namespace {

// Works in passes: manifests, load order, executables, setting values. The first error ends it
// with r.set partly filled, which mods_read clears. A folder that is not there is no error and
// gives an empty set.
void read_folder(const std::string& folder, const std::string& disc, uint32_t low, uint32_t high, Mods_Read& r) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return;

    std::vector<std::string> names;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) {
        r.error = core::fmt("mod: cannot read %s: %v", path_text(folder), core::error_of(ec));
        return;
    }
    // Directory order is unspecified. Sorting makes a mod's index, which hooks and the load order
    // refer to, depend only on the folder names.
    std::sort(names.begin(), names.end());

    Mod_Set& set = r.set;
    std::vector<std::string> dirs;
    for (const std::string& name : names) {
        const std::string dir = folder + "/" + name;
        // A link is no folder here: it could lead anywhere.
        if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
        const std::string path = dir + "/mod.tsv";
        File_Read f = file_read(path, MOD_TEXT_MAX);
        // A subfolder without mod.tsv is simply not a mod, but a manifest that exists and cannot
        // be read stops the whole load.
        if (f.missing) continue;
        if (f.err) {
            r.error = core::fmt("mod: cannot read %s: %v", path_text(path), f.err);
            return;
        }
        if (set.manifests.size() == MODS_MAX) {
            r.error = core::fmt("mod: %d mods, at most %d load", MODS_MAX + 1, MODS_MAX);
            return;
        }
        Manifest_Parse p = mod_manifest_parse(f.bytes);
        if (!p.error.empty()) {
            r.error = core::fmt("%s: %s", path_text(path), p.error);
            return;
        }
        // A mismatch is only reported and the mod still loads. The disc may be named with or
        // without the part from its first dot: for disc "ABC.1", both "ABC.1" and "ABC" match.
        // This must come before the manifest is moved away, since md refers into it.
        const std::string& md = p.manifest.disc;
        if (!disc.empty() && !md.empty() && md != disc && md != disc.substr(0, disc.find('.')))
            core::eprintf_line("mod %s: made for disc %s, this is %s", p.manifest.id, path_text(md), path_text(disc));
        set.manifests.push_back(std::move(p.manifest));
        set.tsv.push_back(std::move(f.bytes));
        dirs.push_back(dir);
    }
    if (set.manifests.empty()) return;

    const std::string order_path = folder + "/mods.tsv";
    const File_Read order_file = file_read(order_path, MOD_TEXT_MAX);
    // mods.tsv is optional: when it is missing, the empty text is parsed as the preferences.
    if (order_file.err && !order_file.missing) {
        r.error = core::fmt("mod: cannot read %s: %v", path_text(order_path), order_file.err);
        return;
    }
    const std::vector<std::string> preferred = mod_preferred_parse(order_file.bytes);
    Order o = mod_order(set.manifests, preferred);
    if (!o.error.empty()) {
        r.error = o.error;
        return;
    }
    set.order = std::move(o.order);

    // Goes by index, not by load order, so that elf[m], images[m] and tsv[m] all belong to
    // manifests[m]. set.order holds indices into these lists.
    for (size_t m = 0; m < set.manifests.size(); m++) {
        const std::string path = dirs[m] + "/mod.elf";
        const std::string& id = set.manifests[m].id;
        File_Read f = file_read(path, MOD_ELF_MAX);
        if (f.err) {
            r.error = core::fmt("mod %s: cannot read %s: %v", id, path_text(path), f.err);
            return;
        }
        // Stored in the set before it is parsed, because the image's segments and setting names
        // are views into these bytes and must not point into the local f. A missing mod.elf is an
        // error, unlike a missing mod.tsv.
        set.elf.emplace_back(f.bytes.begin(), f.bytes.end());
        Elf_Read e = mod_elf_read(set.elf.back(), low, high, int64_t(m));
        if (!e.error.empty()) {
            r.error = core::fmt("mod %s: %s: %s", id, path_text(path), e.error);
            return;
        }
        set.hooks.insert(set.hooks.end(), e.image.hooks.begin(), e.image.hooks.end());
        set.images.push_back(std::move(e.image));
    }

    set.settings_path = folder + "/settings.tsv";
    // Comes last because the values are read against the settings that the images declare.
    Values_Read v = mod_values_read(set.settings_path, set.manifests, set.images);
    if (!v.error.empty()) {
        r.error = v.error;
        return;
    }
    set.values = std::move(v.values);
}

}  // namespace

Mods_Read mods_read(const std::string& folder, const std::string& disc, uint32_t low, uint32_t high) {
    Mods_Read r;
    read_folder(folder, disc, low, high, r);
    // Keeps the error text but gives back no half-built set.
    if (!r.error.empty()) r.set = Mod_Set{};
    return r;
}

}  // namespace ps2::native::mods
