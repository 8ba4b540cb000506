// The tool's main flow: arguments, prepare.log, progress lines for the
// launcher, the disc and executable checks, the recompile step and the exit
// codes. Every path ends in an explicit exit.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "core/disc/disc.h"
#include "prepare/src/src.h"
#include "recomp/r5900/r5900.h"

namespace fs = std::filesystem;

namespace prepare::src {

// Null while no log is open; log_line_text then drops its text, so logging is optional for the
// rest of the tool.
static FILE* g_log = nullptr;
static std::string g_log_path;

// Trims first and then removes one pair of quotes, so blanks inside the quotes survive: ` "a b " `
// becomes `a b ` with its last blank. A lone quote character stays as it is.
std::string clean_value(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return std::string(text);
}

// Arguments that match no flag are ignored. Where two flags fill the same field, as --data and
// --user-dir do, the later one on the command line wins.
Args parse_args(int argc, char** argv) {
    Args a;
    // Each flag pair: the exact flag that takes the next argument, and the
    // "flag=" form that carries its value.
    struct Flag {
        const char* name;
        std::string Args::*field;
    };
    static const Flag flags[] = {{"--data", &Args::data_dir},
                                 {"--user-dir", &Args::data_dir},
                                 {"--game", &Args::game_path},
                                 {"--disc", &Args::game_path}};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        for (const Flag& f : flags) {
            std::string_view name = f.name;
            if (arg == name) {
                // A next argument that starts with '-' is taken as a flag, not a value: in "--data
                // --game x" data_dir stays empty and --game is still parsed. A value with a
                // leading dash needs the "flag=" form.
                if (i + 1 < argc && argv[i + 1][0] != '-') a.*f.field = clean_value(argv[++i]);
                break;
            }
            // The size test comes first so that arg[name.size()] exists. The '=' test keeps
            // "--database=x" from matching --data, while "--data=" sets an empty value.
            if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
                a.*f.field = clean_value(arg.substr(name.size() + 1));
                break;
            }
        }
    }
    return a;
}

// Mode "wb" empties an existing file, so the log holds one run. If the open fails, g_log stays
// null and the path stays empty, and the tool carries on without a log.
void log_open(const std::string& path) {
    close_log();
    g_log = std::fopen(path.c_str(), "wb");
    if (g_log) g_log_path = path;
}

void log_line_text(std::string_view text) {
    if (!g_log) return;
    std::fwrite(text.data(), 1, text.size(), g_log);
    std::fputc('\n', g_log);
    // Flushed after each line, so that the lines written so far are in the file even if the
    // process is killed during a later step.
    std::fflush(g_log);
}

void close_log() {
    if (g_log) std::fclose(g_log);
    g_log = nullptr;
    g_log_path.clear();
}

// The flush matters because stdout is normally fully buffered when it is a pipe; without it a
// reader would get the progress lines late and in bulk.
void progress(double fraction, std::string_view text) {
    log_line("progress %.3f %s", fraction, text);
    std::string line = core::fmt("progress %.3f %s\n", fraction, text);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Must run before close_log, which clears the path quoted here. Flushing stdout first keeps
// earlier progress lines ahead of the message when both streams go to the same place.
static void print_failure(std::string_view message) {
    std::string line = g_log ? core::fmt("prepare: %s (see %s)\n", message, g_log_path) : core::fmt("prepare: %s\n", message);
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// Does not return, and callers depend on that. The exit code is the same 1 as in fail_text, so the
// "wrong-input game" line on stdout is what tells the two apart. std::exit does not unwind the
// stack, so main closes an open disc before it calls this.
void wrong_input(std::string_view message) {
    log_line("WRONG-INPUT game: %s", message);
    print_failure(message);
    std::string line = core::fmt("wrong-input game %s\n", message);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    close_log();
    std::exit(1);
}

void fail_text(std::string_view message) {
    log_line("ERROR: %s", message);
    print_failure(message);
    close_log();
    std::exit(1);
}

// Opens the file instead of only asking for its status, so success also shows that it can be read.
// On failure err and kind are set and size keeps its initial value, so callers test err first.
File_Size file_size(const std::string& path) {
    File_Size r;
    if (path.empty()) {
        r.err = core::errno_error(ENOENT);
        r.kind = File_Error::Not_Exist;
        return r;
    }
    // Non-blocking, so that a named pipe given as a disc cannot stall the tool.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        // errno is saved at once because close may overwrite it.
        int e = errno;
        if (fd >= 0) ::close(fd);
        r.err = core::errno_error(e);
        // ENOTDIR counts as not existing: it is what a path such as "a.iso/b" gives when a.iso is
        // a plain file.
        r.kind = e == ENOENT || e == ENOTDIR ? File_Error::Not_Exist
                 : e == EACCES || e == EPERM || e == EBUSY ? File_Error::Denied
                                                           : File_Error::Other;
        return r;
    }
    ::close(fd);
    // Opening a folder read-only succeeds on Linux, so folders have to be turned away by their
    // type here.
    if (S_ISDIR(st.st_mode)) {
        r.err = core::errno_error(EISDIR);
        r.kind = File_Error::Invalid_Path;
    } else if (!S_ISREG(st.st_mode)) {
        r.err = core::Error{"not a regular file"};
        r.kind = File_Error::Invalid_Path;
    } else {
        r.size = int64_t(st.st_size);
    }
    return r;
}

// Returns only when the path is a readable regular file. An empty file passes too, and is left for
// the disc open to judge. If the folder test itself fails it yields false, and file_size then
// reports the cause.
void check_disc_file(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        log_line("check_disc_file: rejected directory path: %s", path);
        wrong_input("Selected path is a folder, not a disc image file (.iso, .bin, or .cue).");
    }
    File_Size fsz = file_size(path);
    if (fsz.err) {
        log_line("check_disc_file: os.open failed for %q: %v", path, fsz.err);
        // These tests need no else, since wrong_input ends the process; the last call handles the
        // remaining kinds.
        if (fsz.kind == File_Error::Not_Exist) wrong_input(core::fmt("Disc image does not exist: %s", path));
        if (fsz.kind == File_Error::Denied)
            wrong_input(core::fmt(
                "Cannot open disc image (access denied or locked by another program / mounted drive): %s", path));
        wrong_input(core::fmt("Cannot open disc image (%v): %s", fsz.err, path));
    }
    log_line("check_disc_file: readable (%d bytes): %s", fsz.size, path);
}

// One match is enough, so a disc with an empty serial can still pass by its boot name. The
// comparison is case-sensitive, which is why main upper-cases both texts first.
bool right_game(std::string_view serial, std::string_view boot_name) {
    return serial == SERIAL || boot_name == BOOT_NAME;
}

static std::string exe_dir() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.parent_path().string();
}

// Turns an unset variable into an empty text, since a std::string must not be built from a null
// pointer. Callers cannot tell unset from empty.
static std::string getenv_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

static void fatal_to_log(std::string_view message) { log_line("ERROR: %s", message); }

void main(int argc, char** argv) {
    Args args = parse_args(argc, argv);
    std::string data_dir = args.data_dir;
    const std::string& game_path = args.game_path;
    // The environment is only a fallback: a directory given on the command line wins.
    if (data_dir.empty()) data_dir = clean_value(getenv_text("LUMIVANE_DATA"));
    if (data_dir.empty()) fail("missing --data <directory>");
    ensure_dir(data_dir);

    std::string logs = (fs::path(data_dir) / "Logs").string();
    std::error_code ec;
    fs::create_directories(logs, ec);
    // A reported error is not final: if the folder is there after all, the log is still opened.
    // This comes before the layout and cleanup steps so that their messages reach the log.
    if (!ec || fs::is_directory(logs, ec)) log_open((fs::path(logs) / "prepare.log").string());
    recomp::mips::fatal_log = fatal_to_log;
    recomp::mips::note_log = log_line_text;

    log_line("%s", std::string(64, '='));
    log_line("Zandolin2Prepare started");
    log_line("version=%s commit=%s patch=%s native_ver=%d arch=%s", VERSION, COMMIT, PATCH, NATIVE_VER, ARCH);
    log_line("exe_dir=%s", exe_dir());
    log_line("cwd=%s", fs::current_path(ec).string());
    log_line("LUMIVANE=%q LUMIVANE_DATA=%q", getenv_text("LUMIVANE"), getenv_text("LUMIVANE_DATA"));
    for (int i = 0; i < argc; ++i) log_line("argv[%d]=%q", i, argv[i]);
    log_line("resolved data_dir=%q game_path=%q", data_dir, game_path);

    // clean_stale may move Recomp.old back to Recomp, so it has to run before already_prepared
    // looks for a finished build.
    ensure_user_layout(data_dir);
    clean_stale(data_dir);

    // The existing build is considered only when no disc was given. With a disc path the tool
    // rebuilds even if the stamp is current.
    if (game_path.empty()) {
        if (already_prepared(data_dir)) {
            progress(1.0, "Already set up");
            close_log();
            std::exit(0);
        }
        wrong_input("No disc image was provided and existing recompiled files need to be rebuilt.");
    }

    progress(0.05, "Opening disc image");
    check_disc_file(game_path);
    core::disc::Disc disc;
    if (!core::disc::open(game_path, disc)) {
        log_line("disc.open failed for: %s", game_path);
        wrong_input(
            "File could not be opened as a PlayStation 2 disc image (.iso, .bin, or .cue). If it is mounted or open "
            "in another app, unmount/close it first.");
    }
    core::disc::System_Cnf cnf;
    bool has_cnf = core::disc::system_cnf(disc, cnf);
    if (!has_cnf || !cnf.ps2) {
        core::disc::close(disc);
        log_line("disc.system_cnf invalid (has_cnf=%v ps2=%v) for %s", has_cnf, cnf.ps2, game_path);
        wrong_input("Disc is not a PlayStation 2 game (missing PS2 BOOT2 entry in SYSTEM.CNF).");
    }
    std::string serial = core::disc::upper_text(cnf.serial);
    std::string_view boot_path = cnf.path;
    size_t slash = boot_path.find_last_of("/\\");
    // Both separators are accepted, so `DIR\abc.elf` gives `ABC.ELF`. A path that ends in a
    // separator leaves nothing, and the "." below then stands in so that the messages still show a
    // name.
    std::string boot_name = core::disc::upper_text(slash == std::string_view::npos ? boot_path : boot_path.substr(slash + 1));
    if (boot_name.empty()) boot_name = ".";
    log_line("SYSTEM.CNF: serial=%q boot=%q boot_base=%q", serial, cnf.path, boot_name);
    if (!right_game(serial, boot_name)) {
        core::disc::close(disc);
        wrong_input(core::fmt("Expected %s (%s, %s), found %s.", TITLE, REGION, SERIAL,
                              serial.empty() ? boot_name : serial));
    }

    progress(0.2, core::fmt("Verifying %s executable", BOOT_NAME));
    std::vector<uint8_t> exe;
    bool read_ok = core::disc::read_file(disc, cnf.path, exe);
    // Closed before the result is looked at, so the failing and the succeeding path both release
    // the disc.
    core::disc::close(disc);
    if (!read_ok) {
        log_line("disc.read_file failed for %s", cnf.path);
        wrong_input(core::fmt("Could not read %s from the disc image (the file may be truncated or corrupted).",
                              BOOT_NAME));
    }
    std::string reason = validate_elf(exe);
    if (!reason.empty()) {
        log_line("ELF validation failed (%d bytes): %s", exe.size(), reason);
        wrong_input(core::fmt(
            "The %s executable in this disc image is truncated or corrupted. Please re-dump your disc.", BOOT_NAME));
    }
    // Reading bytes 0x30 and 0x31 is within bounds because validate_elf has refused anything
    // shorter than 52 bytes.
    log_line("ELF verified: %d bytes, %d sections", exe.size(), uint32_t(exe[0x30]) | uint32_t(exe[0x31]) << 8);
    exe.clear();
    // clear alone keeps the vector's capacity; this asks for the memory back before the recompile
    // starts.
    exe.shrink_to_fit();

    // swap_staging builds this same name from data_dir, so the two must stay equal. Being next to
    // Recomp lets the finished folder be moved into place by a rename.
    std::string staging = (fs::path(data_dir) / "Recomp.preparing").string();
    ensure_dir(staging);
    std::string native_out = (fs::path(staging) / "native.bin").string();

    progress(0.4, "Statically recompiling EE and VU1 code");
    auto start = std::chrono::steady_clock::now();
    log_line("invoking r5900.generate -> %s", native_out);
    recomp::mips::Gen_Run run;
    run.name = "prepare";
    run.options = {{"backend", "r5900"},        {"disc", game_path},    {"native_arch", ARCH},
                   {"native_out", native_out},  {"native_vu", "true"},  {"cycles_per_insn", "1"},
                   {"quiet", "true"}};
    recomp::r5900::generate(run);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Success is judged by the output file: a missing or empty native.bin is a failure. The
    // staging folder is removed before fail, and the present Recomp has not been touched yet.
    File_Size native = file_size(native_out);
    if (native.err || native.size <= 0) {
        remove_tree(staging);
        fail("recompiler did not produce native.bin (err=%v, size=%d)", native.err ? native.err.text : "none",
             native.size);
    }
    log_line("r5900.generate finished in %.1f ms -> native.bin (%d bytes)", ms, native.size);

    progress(0.9, "Finalizing setup");
    // The stamp goes in before the swap, so native.bin and build.txt arrive in Recomp together.
    // already_prepared needs both, and 1.0 is reported only once the swap has succeeded.
    write_staged(staging, game_path);
    swap_staging(data_dir);
    progress(1.0, "Setup complete");
    close_log();
    std::exit(0);
}

}  // namespace prepare::src
