// The data folder the tool owns: the user folders and default config.ini,
// the build stamp that says which tool build made Recomp, and the staging
// folder that replaces Recomp only once a build is complete.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "prepare/src/src.h"

namespace fs = std::filesystem;

namespace prepare::src {

int (*rename_proc)(const char* from, const char* to) = std::rename;

static std::string join(const std::string& dir, const char* name) { return (fs::path(dir) / name).string(); }

static core::Error write_text(const std::string& path, std::string_view text) {
    return core::write_whole(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// True when something (a file, folder or link, even a dangling one) has the name.
static bool present(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void ensure_dir(const std::string& path) {
    std::error_code ec;
    if (path.empty()) fail("cannot create directory %s: %v", path, core::errno_error(ENOENT));
    fs::create_directories(path, ec);
    std::error_code ec2;
    if (fs::is_directory(path, ec2)) return;
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    fail("cannot create directory %s: %v", path, core::error_of(ec));
}

void ensure_user_layout(const std::string& data_dir) {
    for (const char* sub : {"Cards", "Logs", "Cache", "Screenshots"}) ensure_dir(join(data_dir, sub));
    const char* lumivane = std::getenv("LUMIVANE");
    if (lumivane && std::string_view(lumivane) == "1") {
        log_line("ensure_user_layout: LUMIVANE=1, skipping config.ini pre-creation");
        return;
    }
    std::string ini = join(data_dir, "config.ini");
    if (!file_size(ini).err) return;
    // Under a temporary name, then renamed: a run killed mid-write leaves no
    // partial config.ini that later runs would keep as the player's own.
    if (core::Error err = core::write_atomic(ini, DEFAULT_CONFIG)) log_line("warn: could not write default %s: %v", ini, err);
    else log_line("wrote default %s", ini);
}

std::string build_stamp() {
    return core::fmt("version=%s\ncommit=%s\npatch=%s\nnative_ver=%d\narch=%s\nboot=%s\n", VERSION, COMMIT, PATCH,
                     NATIVE_VER, ARCH, BOOT_NAME);
}

bool already_prepared(const std::string& data_dir) {
    std::string recomp = join(data_dir, "Recomp");
    std::string stamp_path = join(recomp, "build.txt");
    if (file_size(join(recomp, "native.bin")).err || file_size(stamp_path).err) {
        log_line("already_prepared: missing native.bin or build.txt under %s", data_dir);
        return false;
    }
    core::File_Bytes stamp = core::read_whole(stamp_path);
    if (stamp.err) {
        log_line("already_prepared: cannot read %s: %v", stamp_path, stamp.err);
        return false;
    }
    if (stamp.bytes != build_stamp()) {
        log_line("already_prepared: build stamp mismatch (rebuild needed)");
        return false;
    }
    return true;
}

core::Error rename_retry(const std::string& from, const std::string& to) {
    core::Error err;
    for (int attempt = 1; attempt <= 8; ++attempt) {
        if (rename_proc(from.c_str(), to.c_str()) == 0) return {};
        err = core::errno_error(errno);
        log_line("rename retry %d (%s -> %s): %v", attempt, from, to, err);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return err;
}

void remove_tree(const std::string& path) {
    // remove_all unlinks a symbolic link itself and never descends through
    // one, so nothing outside the data folder is touched.
    std::error_code ec;
    fs::remove_all(path, ec);
}

void clean_stale(const std::string& data_dir) {
    std::string final_dir = join(data_dir, "Recomp");
    std::string staging = join(data_dir, "Recomp.preparing");
    std::string backup = join(data_dir, "Recomp.old");
    // A run that stopped between the swap's two renames left the last good
    // build only in the backup; put it back before the cleanup below would
    // delete it. A link is not a build this tool made, so it is not restored.
    std::error_code ec;
    if (!present(final_dir) && fs::symlink_status(backup, ec).type() == fs::file_type::directory) {
        log_line("restoring backup dir: %s -> %s", backup, final_dir);
        if (core::Error err = rename_retry(backup, final_dir))
            fail("cannot restore Recomp directory (%s -> %s): %v", backup, final_dir, err);
    }
    if (present(staging)) {
        log_line("cleaning stale staging dir: %s", staging);
        remove_tree(staging);
    }
    if (present(backup)) {
        log_line("cleaning stale backup dir: %s", backup);
        remove_tree(backup);
    }
}

void write_staged(const std::string& staging, const std::string& game_path) {
    if (core::Error err = write_text(join(staging, "build.txt"), build_stamp())) {
        remove_tree(staging);
        fail("cannot write build.txt: %v", err);
    }
    if (core::Error err = write_text(join(staging, "disc.txt"), game_path)) log_line("warn: cannot write disc.txt: %v", err);
}

void swap_staging(const std::string& data_dir) {
    std::string final_dir = join(data_dir, "Recomp");
    std::string staging = join(data_dir, "Recomp.preparing");
    std::string backup = join(data_dir, "Recomp.old");
    if (!present(final_dir)) {
        if (core::Error err = rename_retry(staging, final_dir)) {
            remove_tree(staging);
            fail("cannot finalize Recomp directory (%s -> %s): %v", staging, final_dir, err);
        }
        return;
    }
    if (core::Error err = rename_retry(final_dir, backup)) {
        remove_tree(staging);
        fail("cannot back up existing Recomp directory (%s -> %s): %v", final_dir, backup, err);
    }
    if (core::Error err = rename_retry(staging, final_dir)) {
        rename_retry(backup, final_dir);
        remove_tree(staging);
        fail("cannot finalize Recomp directory (%s -> %s): %v", staging, final_dir, err);
    }
    remove_tree(backup);
}

}  // namespace prepare::src
