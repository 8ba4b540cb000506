// The runner's start-up, before any emulation: resolve the configuration,
// open runner.log, find the disc and native.bin, export the settings and
// hand the boot record to the EE boot.
#include "runner/src/src.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "achievements/achievements.h"
#include "core/core_compat.h"
#include "core/core_state.h"
#include "ps2/host/host.h"
#include "ps2/machine/machine.h"
#include "ps2/mem/mem.h"

namespace fs = std::filesystem;

namespace runner::src {

namespace {

// ---------------------------------------------------------------------------
// runner.log and the standard-error tee.
struct Log_State {
    // Null before log_open, after a failed first open and after log_close; the writers test it and
    // then leave the file alone.
    FILE* file = nullptr;
    // Stays set after log_close, so a fatal exit can still print where the log lies.
    std::string path;
    FILE* orig_stderr = nullptr;  // the object the tee forwards to
    // Bytes the tee has counted against LOG_CAP. Lines from log_line_text are not counted, so they
    // still reach the file once the cap is passed.
    int64_t copied = 0;
    // Guards file, path and copied between the tee and the log_line_text callers. orig_stderr is
    // read outside it.
    std::mutex lock;
};
Log_State g_log;

// Begins with a line break because the last copied chunk may have ended in mid-line.
constexpr const char* LOG_NOTICE = "\n[runner.log holds no more of the runtime's output for this run]\n";

// The write hook of the stream that replaces stderr. It reports all n bytes as written even when
// the log file takes none, so stdio sees no error on the stream.
ssize_t tee_write(void*, const char* buf, size_t n) { return log_tee(buf, n); }

// An empty folder gives b alone, a path relative to the working directory. An absolute b replaces
// a, as the path operator defines it.
std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    return (fs::path(a) / b).string();
}

using core::iequals;
using core::is_dir;
using core::lower;
using core::make_dir;
using core::trim;

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// being read past its end.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Ends the process with code 2. The log is closed first, so the messages below go through the tee
// to the original stderr but are not copied into runner.log.
[[noreturn]] void exit_fatal_disc(const std::string& tried, const std::string& reason) {
    log_line("FATAL(exit 2): disc image not found (tried=%q reason=%q)", tried, reason);
    std::string lp = g_log.path;
    log_close();
    std::fprintf(stderr, "zandolin2: disc image not found (tried: %s; reason: %s).\n", tried.c_str(), reason.c_str());
    core::eprint_line(
        "zandolin2: Run Easy Setup in Lumivane, clear Launch Options if a folder was saved, or pass "
        "--disc=<iso-file> --user-dir=<recompdata-location>.");
    if (!lp.empty()) core::eprint_line("zandolin2: Diagnostic log: " + lp);
    std::fflush(nullptr);
    std::exit(2);
}

// Decimal number: sign, digits, optional fraction.
bool parse_real(std::string_view s, double& out) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Needs at least one digit and nothing left over: "80", "80.5", "80." and ".5" pass, while "",
    // "-", "." and "1e2" fail.
    if (digits == 0 || i != s.size()) return false;
    // strtod needs a terminated string, which a view does not promise, hence the copy. A digit run
    // too long for a double becomes infinity and is refused by the isfinite test.
    out = std::strtod(std::string(s).c_str(), nullptr);
    return std::isfinite(out);
}

// An unset variable and one set to nothing both give an empty text; callers that must tell them
// apart need another lookup.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

// ---------------------------------------------------------------------------

long log_tee(const char* buf, size_t n) {
    // Forwarding comes before the lock, so a slow terminal does not hold up threads that write log
    // lines. With no tee installed there is nothing to forward to.
    if (g_log.orig_stderr) {
        std::fwrite(buf, 1, n, g_log.orig_stderr);
        std::fflush(g_log.orig_stderr);
    }
    std::lock_guard<std::mutex> hold(g_log.lock);
    // The cap is tested before the chunk is added, so the chunk that crosses it is still written
    // whole. With 10 bytes left, a 50-byte chunk goes in, the notice follows once, and later
    // chunks fail this test.
    if (g_log.file && g_log.copied <= LOG_CAP) {
        g_log.copied += int64_t(n);
        std::fwrite(buf, 1, n, g_log.file);
        if (g_log.copied > LOG_CAP) std::fputs(LOG_NOTICE, g_log.file);
        std::fflush(g_log.file);
    }
    return long(n);
}

// Failure is silent: without a folder or a writable file the runner goes on with no log, and
// stderr stays as it was.
void log_open(const std::string& data_dir) {
    if (data_dir.empty()) return;
    std::string logs = join(data_dir, "Logs");
    if (make_dir(logs)) return;
    std::string path = join(logs, "runner.log");
    // Mode "w" empties the log of the previous run.
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    {
        std::lock_guard<std::mutex> hold(g_log.lock);
        // A repeated call swaps the file under the lock, so no writer can be using the old one
        // while it is closed.
        if (g_log.file) std::fclose(g_log.file);
        g_log.file = f;
        g_log.path = path;
    }
    // The tee is installed once. A second one would take the first as its original stream, and
    // each message would then be copied twice.
    if (!g_log.orig_stderr && stderr) {
        cookie_io_functions_t io{};
        io.write = tee_write;
        FILE* tee = fopencookie(nullptr, "w", io);
        if (tee) {
            // Unbuffered, so that each write to stderr reaches tee_write at once and keeps its
            // order among the lines written directly to the file.
            std::setvbuf(tee, nullptr, _IONBF, 0);
            // The original stream is kept before stderr is replaced, because log_tee forwards to
            // it; forwarding to the new stderr would recurse.
            g_log.orig_stderr = stderr;
            stderr = tee;
        }
    }
}

void log_line_text(std::string_view text) {
    std::lock_guard<std::mutex> hold(g_log.lock);
    if (!g_log.file) return;
    std::fwrite(text.data(), 1, text.size(), g_log.file);
    std::fputc('\n', g_log.file);
    // Flushed after each line, so a later crash of the process does not lose it.
    std::fflush(g_log.file);
}

// The null test makes a second call harmless. The tee stays in place and from here on just
// forwards to the original stderr.
void log_close() {
    std::lock_guard<std::mutex> hold(g_log.lock);
    if (!g_log.file) return;
    std::fflush(g_log.file);
    std::fclose(g_log.file);
    g_log.file = nullptr;
}

// Trims outside the quotes and removes one pair; spaces inside them stay, as they may belong to a
// path. The length test keeps a lone quote mark from counting as both ends.
std::string trim_quotes(std::string_view text) {
    std::string_view t = trim(text);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return std::string(t);
}

// The result tests true when the path can't be used, so callers read !readable_file(p) as
// "readable". Empty paths and folders are refused before the open is tried.
core::Error readable_file(const std::string& path) {
    if (path.empty()) return core::errno_error(ENOENT);
    if (is_dir(path)) return core::Error{"invalid path: is a directory"};
    // Non-blocking, so that a named pipe given as the disc cannot hang the start.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // errno is taken straight after the failed open, before another call can change it.
    if (fd < 0) return core::errno_error(errno);
    ::close(fd);
    return {};
}

// Tries DEFAULT_IMAGE first, then the folder's other images; subfolders are not searched. An empty
// result means nothing readable was found.
std::string find_disc_in_dir(const std::string& dir) {
    if (dir.empty() || !is_dir(dir)) return {};
    std::string def = join(dir, DEFAULT_IMAGE);
    if (!readable_file(def)) return def;
    core::Dir_List list = core::dir_entries(dir);
    // The extension is the outer loop, so a readable .iso wins over a .cue, and a .cue over a
    // .bin, wherever they stand in the listing. For a disc stored as a .cue with its .bin, the
    // .cue is chosen.
    for (const char* ext : {".iso", ".cue", ".bin"}) {
        for (const core::Dir_Entry& e : list.entries) {
            if (e.is_dir) continue;
            std::string name = lower(e.name);
            size_t el = std::strlen(ext);
            // The length test must come first: for a name shorter than the extension the
            // subtraction would wrap, and compare would throw. The name is in lower case here, so
            // "GAME.ISO" matches too.
            if (name.size() < el || name.compare(name.size() - el, el, ext) != 0) continue;
            std::string p = join(dir, e.name);
            // An unreadable match does not end the search; the next entry is tried.
            if (!readable_file(p)) return p;
        }
    }
    return {};
}

// A variable already in the environment wins, even when it is set to an empty text, and an empty
// value sets nothing. The answer tells whether the variable exists afterwards, not whether this
// call set it.
bool set_env_default(const char* name, const std::string& value) {
    if (!value.empty() && !std::getenv(name)) ::setenv(name, value.c_str(), 0);
    return std::getenv(name) != nullptr;
}

// Changes just the fields whose keys it finds, so a missing file or key leaves the values cfg came
// with. Values are stored as text and are judged later by export_settings.
void load_ini(const std::string& path, Runner_Config& cfg) {
    // config.ini is a small text; anything past a few MiB is no settings file.
    core::File_Bytes fb = core::read_whole(path, 16u << 20);
    if (fb.err) {
        log_line("config.ini not loaded (%s): %v", path, fb.err);
        return;
    }
    log_line("loaded config.ini: %s", path);
    // A view into fb.bytes, as are the lines cut from it, so fb must live until the loop ends.
    std::string_view text = fb.bytes;
    std::string section;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        // A last line without a line break moves the position to the end of the text, which stops
        // the loop after that line.
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            section = std::string(trim(line.substr(1, line.size() - 2)));
            continue;
        }
        // Splits at the first '=', so a value may contain more of them. A line without one is a
        // key with an empty value, which clears the setting.
        size_t eq = line.find('=');
        std::string key(trim(line.substr(0, eq)));
        std::string value = eq == std::string_view::npos ? std::string() : std::string(trim(line.substr(eq + 1)));
        // "[Video]" followed by "scale = 2" gives the name "Video/scale" and the value "2". Names
        // are compared with exact case, unknown ones are ignored, and a repeated key takes its
        // last value.
        std::string full = section.empty() ? key : core::fmt("%s/%s", section, key);
        if (full == "Video/scale") cfg.scale = value;
        else if (full == "Video/backend") cfg.backend = value;
        else if (full == "Video/upscaler") cfg.upscaler = value;
        else if (full == "Video/fullscreen") cfg.fullscreen = value;
        else if (full == "Audio/muted") cfg.muted = value;
        else if (full == "Audio/volume") cfg.volume = value;
    }
}

// Turns the settings into LW_ variables, each set just when the user's environment lacks it. The
// order of strength is therefore environment, command line, config.ini.
void export_settings(const Runner_Config& cfg) {
    set_env_default("LW_DATA", cfg.data_dir);
    set_env_default("LW_SCREENSHOT_DIR", join(cfg.data_dir, "Screenshots"));
    // In this mode the two folder variables above are still exported, but no picture or sound
    // setting is.
    if (core::env_get("COMPAT") == "1") return;
    int64_t scale = 0;
    // A scale that is no integer or lies outside 1 to 8 is not exported, so LW_SCALE stays unset
    // unless the environment has it.
    if (core::parse_int(cfg.scale, scale) && scale >= 1 && scale <= 8) set_env_default("LW_SCALE", cfg.scale);
    // The switches here have a fallback instead: an unknown backend gives "0", an unknown upscaler
    // "linear", and a fullscreen or mute text other than "true" or "1" means off.
    set_env_default("LW_SW", iequals(cfg.backend, "software") || iequals(cfg.backend, "sw") ? "1" : "0");
    set_env_default("LW_UPSCALER", iequals(cfg.upscaler, "fsr1") ? "fsr1" : "linear");
    set_env_default("LW_FULLSCREEN", iequals(cfg.fullscreen, "true") || cfg.fullscreen == "1" ? "1" : "0");
    set_env_default("LW_MUTE", iequals(cfg.muted, "true") || cfg.muted == "1" ? "1" : "0");
    if (cfg.volume.empty()) {
        set_env_default("LW_VOLUME", "100");
    } else {
        std::string_view v = trim(cfg.volume);
        // Accepts "80%" as well as "80". A volume that still does not parse exports nothing,
        // unlike an empty one, which means 100.
        if (!v.empty() && v.back() == '%') v.remove_suffix(1);
        double d = 0;
        if (parse_real(v, d)) {
            // Rounds halves up: 79.5 becomes 80, and -0.2 becomes 0.
            double r = std::trunc(d + 0.5);
            // The limits are applied while the value is still a double, so a huge number becomes
            // 100 without overflowing the int.
            int out = r < 1 ? 0 : r > 100 ? 100 : int(r);
            set_env_default("LW_VOLUME", core::fmt("%d", out));
        }
    }
    // Reads the values back from the environment, so the log shows what is in force, including
    // variables that the user had set.
    log_line("settings: LW_SCALE=%s LW_SW=%s LW_UPSCALER=%s LW_FULLSCREEN=%s LW_MUTE=%s LW_VOLUME=%s",
             env_text("LW_SCALE"), env_text("LW_SW"), env_text("LW_UPSCALER"), env_text("LW_FULLSCREEN"),
             env_text("LW_MUTE"), env_text("LW_VOLUME"));
}

// Builds the configuration in an order that matters: the data folder decides where the log,
// config.ini, disc.txt and native.bin are looked for. It returns with a readable disc and native
// file and with the data subfolders in place; otherwise it ends the process with code 1 or 2.
Runner_Config resolve_config(int argc, char** argv) {
    Runner_Config cfg;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) {
        // The data folder is not known yet, so there is no log and this goes to stderr alone.
        std::fprintf(stderr, "zandolin2: cannot determine executable directory: %s\n",
                     (ec ? ec.message() : std::string("empty path")).c_str());
        std::exit(1);
    }
    std::string exe_dir = exe.parent_path().string();
    std::string last = exe.parent_path().filename().string();
    cfg.root = exe_dir;
    // readable_file answers true on failure, so the parent becomes the root when lumivane.json is
    // not readable beside the executable. A runner in /a/build without that file has the root /a;
    // with it, the root stays /a/build.
    if ((last == "build" || last == "port" || last == ".build") && readable_file(join(exe_dir, "lumivane.json")))
        cfg.root = exe.parent_path().parent_path().string();

    // Command line.
    std::string cli_data, cli_native, cli_scale, cli_backend, cli_upscaler, cli_fullscreen, cli_muted, cli_volume;
    // Kept in command-line order, because the disc choice below depends on which candidate comes
    // first or last.
    std::vector<std::string> candidates;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&](std::string& dst, bool trimmed) {
            // A following argument that starts with '-' is taken as the next option: "--scale
            // --mute" leaves the scale alone and still mutes. A value that starts with '-' must
            // use the form with '='.
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                ++i;
                dst = trimmed ? trim_quotes(argv[i]) : std::string(argv[i]);
                return true;
            }
            return false;
        };
        auto rest = [&](std::string_view prefix) { return std::string(a.substr(prefix.size())); };
        std::string v;
        if (a == "--user-dir" || a == "--data") { if (value(v, true)) cli_data = v; }
        else if (starts_with(a, "--user-dir=")) cli_data = trim_quotes(rest("--user-dir="));
        else if (starts_with(a, "--data=")) cli_data = trim_quotes(rest("--data="));
        else if (a == "--disc" || a == "--game") { if (value(v, true)) candidates.push_back(v); }
        else if (starts_with(a, "--disc=")) candidates.push_back(trim_quotes(rest("--disc=")));
        else if (starts_with(a, "--game=")) candidates.push_back(trim_quotes(rest("--game=")));
        else if (a == "--native") { if (value(v, true)) cli_native = v; }
        else if (starts_with(a, "--native=")) cli_native = trim_quotes(rest("--native="));
        else if (a == "--scale") { if (value(v, false)) cli_scale = v; }
        else if (starts_with(a, "--scale=")) cli_scale = rest("--scale=");
        else if (a == "--backend") { if (value(v, false)) cli_backend = v; }
        else if (starts_with(a, "--backend=")) cli_backend = rest("--backend=");
        else if (a == "--sw") cli_backend = "Software";
        else if (a == "--upscaler") { if (value(v, false)) cli_upscaler = v; }
        else if (starts_with(a, "--upscaler=")) cli_upscaler = rest("--upscaler=");
        else if (a == "--fullscreen") cli_fullscreen = "true";
        else if (a == "--windowed") cli_fullscreen = "false";
        else if (a == "--mute") cli_muted = "true";
        else if (a == "--no-mute") cli_muted = "false";
        else if (a == "--volume") { if (value(v, false)) cli_volume = v; }
        else if (starts_with(a, "--volume=")) cli_volume = rest("--volume=");
        else if (starts_with(a, "-")) continue;
        else {
            std::string p = trim_quotes(a);
            // A bare argument counts as a disc when it is a folder or a readable file and is
            // dropped otherwise. Values of --disc and --game are kept even if unusable, so the
            // failure can be reported.
            if (!p.empty() && (is_dir(p) || !readable_file(p))) candidates.push_back(p);
        }
    }

    // Data folder.
    std::string source;
    std::string lumivane_data = env_text("LUMIVANE_DATA");
    // The first source that applies wins. The command line and LUMIVANE_DATA are taken without
    // testing that the folder exists, while the recompdata folders must exist to be chosen.
    if (!cli_data.empty()) {
        cfg.data_dir = cli_data;
        source = "cli";
    } else if (!lumivane_data.empty()) {
        cfg.data_dir = trim_quotes(lumivane_data);
        source = "LUMIVANE_DATA";
    } else if (is_dir(join(exe_dir, "recompdata"))) {
        cfg.data_dir = join(exe_dir, "recompdata");
        source = "auto(exe_dir/recompdata)";
    } else if (cfg.root != exe_dir && is_dir(join(cfg.root, "recompdata"))) {
        cfg.data_dir = join(cfg.root, "recompdata");
        source = "auto(root/recompdata)";
    } else {
        cfg.data_dir = join(cfg.root, ".local");
        source = "fallback(.local)";
    }

    // Opened as soon as the folder is known, so that everything logged from here on reaches the
    // file.
    log_open(cfg.data_dir);

    std::string cwd = fs::current_path(ec).string();
    // An empty cwd later leaves the working directory out of the disc search.
    if (ec) cwd.clear();
    core::Env_Value lv = core::env_lookup("DISC");
    log_line("================================================================");
    log_line("Zandolin2Runner started");
    log_line("version=%s commit=%s arch=%s", VERSION, COMMIT, ARCH);
    core::state_build_id = COMMIT;
    core::compat_sources.commit = COMMIT;
    log_line("exe_dir=%s", exe_dir);
    log_line("cwd=%s", cwd);
    log_line("cfg.root=%s", cfg.root);
    log_line("cfg.data_dir=%s (source=%s)", cfg.data_dir, source);
    log_line("LUMIVANE=%q LUMIVANE_DATA=%q LW_DISC=%q", env_text("LUMIVANE"), lumivane_data, lv.value);
    for (int i = 0; i < argc; ++i) log_line("argv[%d]=%q", i, argv[i]);

    load_ini(join(cfg.data_dir, "config.ini"), cfg);
    // Applied after load_ini so that the command line overrides the file; an empty option keeps
    // the file's value.
    if (!cli_scale.empty()) cfg.scale = cli_scale;
    if (!cli_backend.empty()) cfg.backend = cli_backend;
    if (!cli_upscaler.empty()) cfg.upscaler = cli_upscaler;
    if (!cli_fullscreen.empty()) cfg.fullscreen = cli_fullscreen;
    if (!cli_muted.empty()) cfg.muted = cli_muted;
    if (!cli_volume.empty()) cfg.volume = cli_volume;

    // Disc.
    std::string tried, reason, label;
    // The last readable file wins, while a folder is searched just when no disc has been found
    // yet. "folder b.iso" ends with b.iso, and "a.iso folder" keeps a.iso. A later unusable
    // candidate does not undo an earlier good one.
    for (const std::string& c : candidates) {
        if (!is_dir(c)) {
            core::Error err = readable_file(c);
            if (!err) {
                cfg.disc = c;
                label = "cli";
            } else {
                tried = c;
                reason = err.text;
                log_line("disc candidate unusable %q: %v", c, err);
            }
        } else if (!cfg.disc.empty()) {
            log_line("ignoring trailing --disc directory argument %q; keeping valid disc %q", c, cfg.disc);
            core::eprint_line("zandolin2: ignoring trailing folder --disc option: " + c);
        } else {
            std::string found = find_disc_in_dir(c);
            if (!found.empty()) {
                cfg.disc = found;
                label = core::fmt("cli-dir(%s)", c);
                log_line("resolved disc inside directory %q -> %q", c, found);
            } else {
                // Holds the latest failure for the fatal message; it matters just if no later
                // source yields a disc.
                tried = c;
                reason = "directory contains no .iso, .cue, or .bin disc image";
                log_line("disc candidate is directory without disc image: %q", c);
            }
        }
    }
    // The sources from here on are consulted one after another, each just while no disc has been
    // found.
    if (cfg.disc.empty() && lv.present && !lv.value.empty()) {
        core::Error err = readable_file(lv.value);
        if (!err) {
            cfg.disc = lv.value;
            label = "LW_DISC";
        } else {
            tried = lv.value;
            reason = core::fmt("LW_DISC: %v", err);
            log_line("LW_DISC unusable %q: %v", lv.value, err);
        }
    }
    if (cfg.disc.empty()) {
        std::string saved = join(join(cfg.data_dir, "Recomp"), "disc.txt");
        // A path is short; a saved file of more than 1 MiB holds no usable path.
        core::File_Bytes fb = core::read_whole(saved, 1u << 20);
        // Told apart by the error's text, so this must match what read_whole reports. Another read
        // error, such as a file that was never saved, passes without a message.
        if (fb.err.text == "file too large") {
            tried = saved;
            reason = core::fmt("saved disc.txt: %v", fb.err);
            log_line("saved disc.txt unusable %q: %v", saved, fb.err);
        } else if (!fb.err) {
            // The whole file is one path; trimming removes the line break an editor may have added
            // at its end.
            std::string p = trim_quotes(fb.bytes);
            core::Error err = readable_file(p);
            if (!err) {
                cfg.disc = p;
                label = "Recomp/disc.txt";
            } else if (!p.empty()) {
                tried = p;
                reason = core::fmt("saved disc.txt: %v", err);
                log_line("saved disc.txt unusable %q: %v", p, err);
            }
        }
    }
    if (cfg.disc.empty()) {
        std::string found = find_disc_in_dir(exe_dir);
        if (!found.empty()) cfg.disc = found, label = "auto(exe_dir)";
        if (cfg.disc.empty() && cfg.root != exe_dir) {
            found = find_disc_in_dir(cfg.root);
            if (!found.empty()) cfg.disc = found, label = "auto(root)";
        }
        // The comparisons avoid searching a folder twice when the runner is started from its own
        // folder or the root.
        if (cfg.disc.empty() && !cwd.empty() && cwd != exe_dir && cwd != cfg.root) {
            found = find_disc_in_dir(cwd);
            if (!found.empty()) cfg.disc = found, label = "auto(cwd)";
        }
    }
    core::Error disc_err = cfg.disc.empty() ? core::Error{"no disc"} : readable_file(cfg.disc);
    if (disc_err) {
        // A recorded failure is more useful than the general text, so the defaults fill in just
        // what is still empty.
        if (tried.empty()) tried = cfg.disc.empty() ? "(none supplied)" : cfg.disc;
        if (reason.empty()) reason = cfg.disc.empty() ? "no disc argument or .iso/.cue/.bin found" : disc_err.text;
        exit_fatal_disc(tried, reason);
    }
    log_line("resolved disc=%q (source=%s)", cfg.disc, label);

    // Native code file.
    cfg.native = !cli_native.empty() ? cli_native : join(join(cfg.data_dir, "Recomp"), "native.bin");
    if (core::Error err = readable_file(cfg.native)) {
        log_line("FATAL(exit 2): native.bin missing/unreadable at %q: %v", cfg.native, err);
        std::string lp = g_log.path;
        log_close();
        std::fprintf(stderr, "zandolin2: recompiled native.bin not found at %s (%s).\n", cfg.native.c_str(),
                     err.text.c_str());
        core::eprint_line("zandolin2: Run Easy Setup in Lumivane, or pass --user-dir=<recompdata-location>.");
        if (!lp.empty()) core::eprint_line("zandolin2: Diagnostic log: " + lp);
        std::fflush(nullptr);
        std::exit(2);
    }
    log_line("resolved native=%q", cfg.native);

    // Logs may exist already from log_open, but is asked for again because a failure there was
    // silent, whereas here it ends the start.
    for (const char* sub : {"Cards", "Logs", "Cache", "Screenshots"}) {
        std::string p = join(cfg.data_dir, sub);
        if (core::Error err = make_dir(p)) {
            log_line("FATAL(exit 1): cannot create directory %q: %v", p, err);
            log_close();
            core::eprintf_line("zandolin2: cannot create directory %s %v", p, err);
            std::fflush(nullptr);
            std::exit(1);
        }
    }
    cfg.cards_dir = join(cfg.data_dir, "Cards");
    return cfg;
}

// ---------------------------------------------------------------------------
// Boot record and the achievement callbacks.

bool achievements_start() {
    achievements::ach_game("zandolin2-recomp", VERSION);
    // Passes achievements_read as the way to read the game's memory; the null is the user pointer.
    // The callback then returns true whatever came of the start.
    achievements::ach_start("ps2", achievements_read, nullptr);
    return true;
}

// Probe mode's runs are undone afterwards, so nothing they show may unlock.
void achievements_frame() {
    // Set before each ach_frame, so the hold matches the frame being handled and ends by itself on
    // the first frame after a probe.
    achievements::ach_hold(ps2::host::probe_running());
    achievements::ach_frame();
}

void achievements_stop() { achievements::ach_stop(); }

uint32_t achievements_read(uint32_t address, uint8_t* dst, uint32_t length, void*) {
    // Zero bytes is the answer when there is nowhere to copy to, nothing to copy, or no RAM mapped
    // yet.
    if (!dst || length == 0 || !ps2::mem::ram_base) return 0;
    // Drops the top three address bits, so 0x80001000 and 0xA0001000 both read RAM offset 0x1000.
    uint32_t a = address & 0x1FFFFFFF;
    if (a >= ps2::mem::RAM_SIZE) return 0;
    // Cuts the read at the end of RAM: 16 bytes asked for at 4 bytes before the end give 4, and
    // the return value tells the caller so. The check above keeps this subtraction from wrapping.
    uint32_t n = std::min<uint32_t>(length, ps2::mem::RAM_SIZE - a);
    std::memcpy(dst, ps2::mem::ram_base + a, n);
    return n;
}

[[noreturn]] void main(int argc, char** argv) {
    Runner_Config cfg = resolve_config(argc, argv);
    // Must come before the boot, so that code started by it finds the variables in the
    // environment.
    export_settings(cfg);
    log_line("booting ps2 runtime...");
    static const char title[] = "Zandolin 2";
    ps2::machine::Boot_Config boot{};
    boot.disc = cfg.disc;
    boot.title = title;
    boot.native = cfg.native;
    boot.cards_dir = cfg.cards_dir;
    boot.on_start = achievements_start;
    boot.on_vblank = achievements_frame;
    boot.on_exit = achievements_stop;
    // Control is not expected back from here, so reaching the next line counts as a failed start
    // and ends with code 1.
    ps2::machine::boot(boot);
    log_line("ps2.boot failed or returned unexpectedly (exit 1)");
    log_close();
    achievements::ach_stop();
    std::fflush(nullptr);
    std::exit(1);
}

}  // namespace runner::src
