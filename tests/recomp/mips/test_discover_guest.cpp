// Discovery over programs the cross compiler built, checked against what the
// compiler's own symbol table says (read with readelf, never by discovery):
// every function symbol is an entry, every switch table's targets are labels
// of the function that holds them, and data placed in the text section is
// no function's code. The hand-written cases must give their expected dumps.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "discovery_text.h"
#include "recomp/mips/mips_discover.h"

namespace {

using namespace recomp::mips;

const std::string GUEST = std::string(ZL_BUILD_DIR) + "/guest/";
const std::string CASES = std::string(ZL_SOURCE_DIR) + "/tests/recomp/mips/discovery/";

struct Symbol {
    uint32_t value;
    uint32_t size;
    std::string type;
    std::string name;
};

std::string run_tool(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << cmd;
    return out;
}

// The symbol table as readelf prints it.
std::vector<Symbol> symbols(const std::string& elf) {
    std::vector<Symbol> out;
    std::istringstream in(run_tool("mipsel-linux-gnu-readelf -sW " + elf));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        if (!(ls >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
        if (num.empty() || num.back() != ':' || (type != "FUNC" && type != "OBJECT")) continue;
        out.push_back({uint32_t(std::stoul(value, nullptr, 16)), uint32_t(std::stoul(size, nullptr, 0)), type, name});
    }
    EXPECT_FALSE(out.empty()) << elf;
    return out;
}

struct Loaded {
    Image image;
    Discovery d;
    std::vector<Symbol> syms;
    ~Loaded() { discovery_free(d); }
};

std::unique_ptr<Loaded> load(const std::string& elf) {
    auto l = std::make_unique<Loaded>();
    Gen_Run run{"test", {{"exe", elf}}};
    l->image = load_elf(run);
    l->d = discover_module(run, l->image);
    l->syms = symbols(elf);
    return l;
}

const Func* func_at(const Discovery& d, uint32_t entry) {
    for (const Func* f : d.funcs)
        if (f->entry == entry) return f;
    return nullptr;
}

void expect_every_function_symbol_found(const Loaded& l) {
    for (const Symbol& s : l.syms) {
        if (s.type != "FUNC") continue;
        EXPECT_NE(func_at(l.d, s.value), nullptr) << s.name << " at " << std::hex << s.value;
    }
}

// Switch tables, found from the symbols alone: runs of three or more words
// in the read-only data that all point into one function's body.
void expect_switch_targets_labelled(const Loaded& l, int at_least) {
    const Section* ro = find_section(l.image, ".rodata");
    ASSERT_NE(ro, nullptr);
    int tables = 0;
    for (const Symbol& s : l.syms) {
        if (s.type != "FUNC" || s.size == 0) continue;
        auto inside = [&](uint32_t v) { return v >= s.value && v < s.value + s.size && (v & 3) == 0; };
        size_t n = ro->data.size() / 4;
        for (size_t i = 0; i < n;) {
            size_t j = i;
            auto word = [&](size_t k) {
                const uint8_t* p = ro->data.data() + 4 * k;
                return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
            };
            while (j < n && inside(word(j))) ++j;
            if (j - i >= 3) {
                ++tables;
                for (size_t k = i; k < j; ++k) {
                    uint32_t t = word(k);
                    EXPECT_TRUE(l.d.labels.has(t)) << s.name << " target " << std::hex << t;
                    // The discovered function whose interval holds the target
                    // has it as a label (its entry or a block inside it).
                    bool labelled = false;
                    for (const Func* f : l.d.funcs)
                        if (t >= f->start && t < f->end && f->labels.has(t)) labelled = true;
                    EXPECT_TRUE(labelled) << s.name << " target " << std::hex << t;
                }
            }
            i = j > i ? j : i + 1;
        }
    }
    EXPECT_GE(tables, at_least);
}

TEST(DiscoverGuest, CProgramShapes) {
    auto l = load(GUEST + "discovery_shapes.elf");
    expect_every_function_symbol_found(*l);
    expect_switch_targets_labelled(*l, 2);

    // The constants in the text section are nobody's code, and the function
    // after them is found.
    const Symbol* data = nullptr;
    for (const Symbol& s : l->syms)
        if (s.name == "text_data") data = &s;
    ASSERT_NE(data, nullptr);
    for (const Func* f : l->d.funcs) {
        EXPECT_FALSE(f->entry >= data->value && f->entry < data->value + data->size) << std::hex << f->entry;
        f->insns.each([&](const Flow& r) {
            EXPECT_FALSE(r.pc >= data->value && r.pc < data->value + data->size)
                << "function " << std::hex << f->entry << " holds data word " << r.pc;
        });
    }
    const Section* text = find_section(l->image, ".text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(l->d.lo, text->addr);
    EXPECT_EQ(l->d.hi, text->addr + text->size);
}

TEST(DiscoverGuest, CppVirtualCalls) {
    auto l = load(GUEST + "discovery_virtuals.elf");
    expect_every_function_symbol_found(*l);
    // Every vtable slot is a discovered function.
    int slots = 0;
    for (const Symbol& s : l->syms) {
        if (s.name.rfind("_ZTV", 0) != 0) continue;
        for (uint32_t a = s.value; a + 4 <= s.value + s.size; a += 4) {
            uint32_t v = word_at(l->image, a);
            if (v == 0) continue;  // offset-to-top and the absent type info
            ++slots;
            EXPECT_NE(func_at(l->d, v), nullptr) << s.name << " slot " << std::hex << v;
        }
    }
    EXPECT_GE(slots, 10);
}

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class DiscoverCase : public testing::TestWithParam<const char*> {};

TEST_P(DiscoverCase, MatchesExpectedDump) {
    std::string name = GetParam();
    std::string elf = GUEST + "discovery/" + name + ".elf";
    auto l = load(elf);
    expect_every_function_symbol_found(*l);
    std::string expected = read_text(CASES + name + ".dump");
    ASSERT_FALSE(expected.empty()) << "no expected dump for " << name;
    EXPECT_EQ(discovery_text(l->d), expected);
}

INSTANTIATE_TEST_SUITE_P(Asm, DiscoverCase, testing::Values("delay_label", "padding", "thunk_rw", "data_words"));

}  // namespace
