// The generator's driver: loads the executable, applies word patches, runs
// discovery, drops the functions that hold import placeholders, reads the
// hooked addresses, splits the functions into packages and has every
// function lowered and emitted, then writes native.bin and prints the
// run's statistics lines. Every failure ends the tool through fatal.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/coldsort/coldsort.h"
#include "ps2/native/mods/mods.h"
#include "recomp/r5900/r5900_gen.h"
#include "recomp/vu/vu.h"

namespace recomp::r5900 {

using recomp::mips::fatal;
using recomp::mips::Func;
using recomp::mips::option;
using recomp::mips::option_on;

// Reads an optional sign and decimal digits. Underscores are skipped wherever they stand, so
// "1_000" gives 1000. Empty text or text without a digit is fatal, and a lone "-" fails as a
// non-digit because a sign is only taken when something follows it.
int64_t parse_dec(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (text.size() >= 2 && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    // The magnitude may reach 2^63 for a negative value.
    const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    uint64_t v = 0;
    bool digits = false;
    for (; i < text.size(); i++) {
        const char c = text[i];
        if (c == '_') continue;
        if (c < '0' || c > '9') fatal("not a number: %s", text);
        const uint64_t d = uint64_t(c - '0');
        // Tests for overflow before multiplying, since unsigned wraparound would go unnoticed.
        // With the positive limit 9223372036854775807 and d = 8 the bound is 922337203685477579,
        // so a v of 922337203685477580 is refused; with d = 7 the same v passes.
        if (v > (limit - d) / 10) fatal("not a number: %s", text);
        v = v * 10 + d;
        digits = true;
    }
    if (!digits) fatal("not a number: %s", text);
    // The negation is done unsigned because the magnitude 2^63 has no positive int64_t to negate.
    return negative ? int64_t(0 - v) : int64_t(v);
}

// Only an absent key is fatal; a key given with an empty value passes and returns the empty text.
std::string_view option_required(const Gen_Run& run, std::string_view key) {
    auto it = run.options.find(std::string(key));
    if (it == run.options.end()) fatal("%s: no %s option", run.name, key);
    return it->second;
}

// Overwrites words of the loaded image in place, row by row, so a later row for the same address
// wins. It has to run before discovery, which would otherwise decode the old words.
void apply_words(const Gen_Run& run, recomp::mips::Image& image) {
    const std::string path(option(run, "words"));
    if (path.empty()) return;
    const recomp::mips::Table t = recomp::mips::load_table(path, {"at", "word"});
    const int at = recomp::mips::table_column(t, "at"), word = recomp::mips::table_column(t, "word");
    for (const std::vector<std::string>& row : t.rows) {
        const uint32_t address = recomp::mips::parse_hex(size_t(at) < row.size() ? row[size_t(at)] : "");
        // The difference is taken in signed 64 bits so that an address below the base comes out
        // negative instead of wrapping to a large offset. The whole word must fit: in an image of
        // 0x100 bytes offset 0xFC passes and 0x100 is fatal.
        const int64_t offset = int64_t(address) - int64_t(image.base);
        if (offset < 0 || address % 4 != 0 || uint64_t(offset) + 4 > image.mem.size())
            fatal("%s: 0x%08x is not a word of the image", path, address);
        const uint32_t value = recomp::mips::parse_hex(size_t(word) < row.size() ? row[size_t(word)] : "");
        // Guest memory is little-endian, so the bytes are laid out by hand whatever the host's
        // order: 0x12345678 is stored as 78 56 34 12.
        const uint8_t le[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
        std::memcpy(image.mem.data() + offset, le, 4);
    }
}

namespace {

bool holds_word(const Func& f, uint32_t word) {
    bool found = false;
    f.insns.each([&](const recomp::mips::Flow& fl) { found = found || fl.word == word; });
    return found;
}

// Matches two shapes: a JAL whose target field is zero, and a LUI of immediate zero into a
// register other than r0. The mask clears the register field, so 0x3C020000 matches while
// 0x3C000000 is turned away by the second test.
bool holds_placeholder(const Func& f) {
    bool found = false;
    f.insns.each([&](const recomp::mips::Flow& fl) {
        const uint32_t w = fl.word;
        found = found || w == 0x0C000000 || ((w & 0xFFE0FFFF) == 0x3C000000 && (w & 0x001F0000) != 0);
    });
    return found;
}

}  // namespace

// Works in two passes because a LUI of zero can also be ordinary code: it counts as a placeholder
// only when some function holds a JAL to zero. Dropped functions are freed here, so pointers taken
// from the list earlier must not be used afterwards. The order of the rest is kept.
size_t drop_imports(std::vector<Func*>& funcs, bool quiet) {
    bool any = false;
    for (const Func* f : funcs) any = any || holds_word(*f, 0x0C000000);
    if (!any) return 0;
    size_t removed = 0;
    std::vector<Func*> kept;
    for (Func* f : funcs) {
        if (!holds_placeholder(*f)) {
            kept.push_back(f);
            continue;
        }
        if (!quiet) std::printf("%08x: import placeholder, left to the interpreter\n", f->entry);
        recomp::mips::func_free(f);
        removed++;
    }
    funcs = std::move(kept);
    return removed;
}

std::vector<uint32_t> read_mod_hooks(const std::string& path) {
    std::vector<uint32_t> out;
    if (path.empty()) return out;
    const core::File_Bytes file = core::read_whole(path);
    if (file.err) fatal("%s: %v", path, file.err);
    std::string_view text = file.bytes;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The last line may lack a newline. Without the npos case, nl + 1 would wrap to 0, nothing
        // would be consumed and the loop would never end.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = line.substr(0, line.find('#'));
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty()) continue;
        const uint32_t a = recomp::mips::parse_hex(line);
        if (a % 4 != 0) fatal("%s: hooked address %08x is not word aligned", path, a);
        out.push_back(a);
    }
    // std::unique only removes neighbouring duplicates, so the sort comes first. native_setup also
    // relies on the order, as it finds hooked entries by binary search.
    core::coldsort::sort(std::span<uint32_t>(out));
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void generate(const Gen_Run& run) {
    recomp::mips::Image image = recomp::mips::load_elf(run);
    apply_words(run, image);
    if (option_on(run, "vu_only")) return vu_only(run, image);

    const std::string out(option(run, "out"));
    const std::string_view cpi_text = option(run, "cycles_per_insn");
    // The default applies only when the option is absent; one given with an empty value reaches
    // parse_dec and is fatal.
    const int64_t cycles_per_insn = parse_dec(run.options.count("cycles_per_insn") ? cpi_text : "1");
    const std::string_view budget_text = option(run, "package_insns");
    const int64_t package_insns = parse_dec(run.options.count("package_insns") ? budget_text : "40000");
    // Charges are 32-bit additions to the cycle counter; a count that cannot
    // be one would make time run backwards.
    if (cycles_per_insn < 0 || cycles_per_insn > 0xFFFF)
        fatal("%s: cycles_per_insn %d is out of range (0 to 65535)", run.name, cycles_per_insn);

    recomp::mips::Discovery d = recomp::mips::discover_module(run, image);
    const bool quiet = option_on(run, "quiet");
    // Dropping comes before the hook check, the packages and native_setup, so that none of them
    // sees a freed function and no entry label is made for one.
    const size_t placeholders = drop_imports(d.funcs, quiet);

    const std::string hooks_path(option(run, "mod_hooks"));
    const std::vector<uint32_t> hooked = read_mod_hooks(hooks_path);
    const uint64_t hooked_hash = ps2::native::mods::hooked_set_hash(hooked);
    // A hook on an entry passes, and so does an address that no function covers. For a function
    // from 0x1000 to 0x1040 entered at 0x1000, a hook at 0x1010 is fatal.
    for (uint32_t h : hooked)
        for (const Func* f : d.funcs)
            if (h != f->entry && f->start <= h && h < f->end)
                fatal("hooked %08x is inside function %08x (only a function's entry can be hooked)", h, f->entry);

    // Packages: a package closes once its instruction total reaches the budget.
    std::vector<std::vector<Func*>> packages(1);
    // The total is tested before a function is added, so a package may overshoot its budget by its
    // last function. With 40000 and sizes 39999, 500 and 10, the first package holds 40499
    // instructions and the third function opens the next.
    int64_t total = 0;
    for (Func* f : d.funcs) {
        if (total >= package_insns) {
            packages.emplace_back();
            total = 0;
        }
        packages.back().push_back(f);
        total += int64_t(f->insns.size());
    }

    Native_Out native;
    native_setup(native, run, hooked_hash, hooked, d.funcs);
    if (!out.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(out, ec);
        if (ec) fatal("%s: %v", out, core::error_of(ec));
    }
    // Only the coverage report reads the source text's tally, so without
    // out or coverage the text is not built at all.
    const bool source = !out.empty() || option_on(run, "coverage");
    Source_Out text;
    if (source) {
        text.cycles_per_insn = int(cycles_per_insn);
        text.quiet = quiet;
        text.hooked = hooked;
        text.hooked_hash = hooked_hash;
        // Borrowed, not copied: d has to stay alive until source_all has run, which is why
        // discovery_free is the last step.
        text.module_labels = &d.labels;
        source_setup(text, run, packages);
    }
    for (size_t p = 0; p < packages.size(); p++) {
        if (source) source_package_begin(text, int(p), packages[p]);
        for (const Func* f : packages[p]) {
            if (source) emit_func(text, *f, int(p));
            native_emit(native, image, *f, d.labels, int(cycles_per_insn));
        }
        if (source) source_package_end(text, int(p));
    }
    // The VU programs as source packages beside the EE's, VU0's only from a capture.
    uint64_t vu_programs[2] = {0, 0};
    Tally vu_tally[2];
    if (!out.empty())
        for (uint32_t u = 0; u < 2; u++) {
            const std::string capture(option(run, u ? "vu1_capture" : "vu0_capture"));
            if (!recomp::vu::vu_generate(image, out, text.runtime, capture, recomp::vu::Unit(u), vu_tally[u],
                                         vu_programs[u]))
                fatal("%s: bad .vutext or %v capture", run.name, u ? "VU1" : "VU0");
            text.vu_packages[u] = u == 1 || vu_programs[u] > 0 || !capture.empty();
        }
    if (placeholders > 0) std::printf("%zu functions with import placeholders left to the interpreter\n", placeholders);
    if (!out.empty()) {
        remove_stale_packages(out, int(packages.size()));
        std::printf("%zu functions in %zu packages -> %s\n", d.funcs.size(), packages.size(), out.c_str());
    } else {
        std::printf("%zu functions\n", d.funcs.size());
    }
    native_write(native, run, image);
    if (option_on(run, "coverage")) {
        coverage("emit", text.tally);
        native_coverage(native);
        if (vu_programs[0] > 0) coverage("vu0", vu_tally[0]);
        coverage("vu", vu_tally[1]);
    }
    if (source) source_all(text, int(packages.size()), d.lo, d.hi);
    std::fflush(stdout);
    recomp::mips::discovery_free(d);
}

}  // namespace recomp::r5900
