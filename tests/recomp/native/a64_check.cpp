/*
 * Runs generated code through two independent decoders. For objdump the code goes to a temporary
 * file, the printed listing is parsed into a map by code position, and each word's text is then
 * matched with the branches and import references the Asm recorded. Capstone decodes straight from
 * memory. Problems become test failures without ending the walk, so one call can report several
 * bad words.
 */
#include "a64_check.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/core.h"
#include "tests/guest/host_tool.h"

namespace native_test {

using namespace recomp::native;

namespace {

// "  1c:\tb9400269 \tldr\tw9, [x19]\t// comment" -> {0x1c, "ldr w9, [x19]"}
std::map<int64_t, std::string> parse(const std::string& text) {
    std::map<int64_t, std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string l = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t colon = l.find(":\t");
        // After the colon come a tab, eight hex digits, a space and a tab, 12 characters in all;
        // anything shorter cannot be an instruction line.
        if (colon == std::string::npos || l.size() < colon + 12) continue;
        char* e;
        const int64_t at = int64_t(strtoll(l.c_str(), &e, 16));
        // The address must run right up to the colon, which drops title lines that merely contain
        // one.
        if (e != l.c_str() + colon) continue;
        std::string rest = l.substr(colon + 2 + 8);
        if (rest.size() < 2 || rest.compare(0, 2, " \t") != 0) continue;
        rest = rest.substr(2);
        const size_t comment = rest.find("//");
        if (comment != std::string::npos) rest = rest.substr(0, comment);
        // Tabs become spaces, runs of spaces shrink to one and both ends are trimmed, so expected
        // texts do not depend on objdump's column layout.
        std::string canon;
        for (char c : rest) {
            if (c == '\t') c = ' ';
            if (c == ' ' && (canon.empty() || canon.back() == ' ')) continue;
            canon += c;
        }
        while (!canon.empty() && canon.back() == ' ') canon.pop_back();
        out[at] = canon;
    }
    return out;
}

// Reads the target objdump prints as the last operand: "cbz w0, 0x40" gives 0x40. Text without a
// space gives -1, which is no code position.
int64_t hex_after_last_space(const std::string& s) {
    const size_t sp = s.rfind(' ');
    return sp == std::string::npos ? -1 : int64_t(strtoll(s.c_str() + sp + 1, nullptr, 16));
}

}  // namespace

std::map<int64_t, std::string> a64_text(const Asm& a, int64_t from, int64_t to, int64_t code_size) {
    std::map<int64_t, std::string> lines;
    // A negative end means everything up to the import slots.
    if (to < 0) to = code_size;
    EXPECT_TRUE(from % 4 == 0 && to % 4 == 0 && from <= to && uint64_t(to) <= a.code.size());
    const std::string path =
        (std::filesystem::temp_directory_path() / ("zl_a64_" + std::to_string(getpid()) + ".bin")).string();
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_TRUE(f) << path;
    if (!f) return lines;
    // The whole code from 0, so that objdump's addresses are code positions.
    fwrite(a.code.data(), 1, size_t(to), f);
    fclose(f);
    int status;
    const std::string out = zl_test::run_tool(
        "aarch64-linux-gnu-objdump -D -b binary -m aarch64 --start-address=" + std::to_string(from) + " " + path,
        &status);
    remove(path.c_str());
    EXPECT_EQ(status, 0) << "aarch64-linux-gnu-objdump";
    const std::map<int64_t, std::string> all = parse(out);

    std::map<int64_t, const Branch*> branches, imports;
    for (const Branch& b : a.branches) branches[b.at] = &b;
    for (const Branch& r : a.imp_refs) imports[r.at] = &r;
    for (int64_t at = from; at < to; at += 4) {
        auto it = all.find(at);
        if (it == all.end()) {
            ADD_FAILURE() << "objdump printed no line at " << at;
            continue;
        }
        std::string s = it->second;
        // The failure is recorded, but the word's text still goes into the result.
        if (s.empty() || s.rfind(".inst", 0) == 0 || s.rfind("udf", 0) == 0 || s.find("undefined") != std::string::npos)
            ADD_FAILURE() << "objdump does not take the word at " << at << ": " << s;
        if (auto b = branches.find(at); b != branches.end()) {
            const int64_t target = a.labels[size_t(b->second->label)];
            EXPECT_EQ(hex_after_last_space(s), target) << "branch at " << at << ": " << s;
            // Dropping the checked address keeps the expected text the same when code moves: "b.ne
            // 0x40" becomes "b.ne @".
            s = s.substr(0, s.rfind(' ') + 1) + "@";
        }
        if (auto r = imports.find(at); r != imports.end()) {
            // ADRP gives the slot's page, the LDR that follows its offset in it.
            const int64_t slot = code_size + 8 * r->second->label;
            EXPECT_EQ(hex_after_last_space(s), slot & ~int64_t(4095)) << "adrp at " << at << ": " << s;
            const std::string& ldr = all.count(at + 4) ? all.at(at + 4) : "";
            const size_t hash = ldr.rfind('#');
            // objdump leaves out a zero offset, so a slot at the start of a page has no "#" and
            // counts as 0.
            const int64_t off = hash == std::string::npos ? 0 : strtoll(ldr.c_str() + hash + 1, nullptr, 10);
            EXPECT_EQ(off, slot & 4095) << "ldr at " << at + 4 << ": " << ldr;
            const std::string& name = a.imp_names[size_t(r->second->label)];
            s = s.substr(0, s.rfind(' ') + 1) + "@" + name;
            lines[at] = s;
            const size_t comma = ldr.find(',');
            // A range may end between the two instructions; the LDR is then checked but not
            // listed, as it lies outside the range.
            if (at + 4 < to) lines[at + 4] = ldr.substr(0, comma + 1) + " @" + name;
            // Steps over the LDR as well; otherwise the next pass would replace its "@NAME" text
            // with the raw one.
            at += 4;
            continue;
        }
        lines[at] = s;
    }
    return lines;
}

int a64_capstone_failures(const Asm& a, int64_t from, int64_t to) {
    csh h;
    if (cs_open(CS_ARCH_ARM64, CS_MODE_ARM, &h) != CS_ERR_OK) {
        ADD_FAILURE() << "capstone does not open in ARM64 mode";
        return 1;
    }
    int failures = 0;
    for (int64_t at = from; at + 4 <= to; at += 4) {
        cs_insn* insn;
        // One word per call, so that an undecodable word does not hide those after it.
        const size_t n = cs_disasm(h, a.code.data() + at, 4, uint64_t(at), 1, &insn);
        if (n != 1) {
            ADD_FAILURE() << "capstone does not decode the word at " << at << ": "
                          << core::fmt("%08x", code_get32(a, at));
            failures++;
            continue;
        }
        cs_free(insn, n);
    }
    cs_close(&h);
    return failures;
}

}  // namespace native_test
