// The decoder checked against binutils' objdump for the R5900: the assembled
// corpus of every mnemonic, a few million random words, and the control-flow
// classes and targets. Where our kinds deliberately differ from a
// one-kind-per-mnemonic reading, the difference is listed in DEPARTURES.
#include "ps2/r5900/r5900.h"

#include <gtest/gtest.h>

#include "tests/guest/host_tool.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

using namespace ps2::r5900;

namespace {

const char* OBJDUMP = "mipsel-linux-gnu-objdump";

struct Dis_Line {
    uint32_t pc;
    uint32_t word;
    std::string mnem;
    std::string operands;
};

std::string run(const std::string& cmd) {
    int status;
    std::string out = zl_test::run_tool(cmd, &status);
    EXPECT_EQ(status, 0) << cmd;
    return out;
}

std::vector<Dis_Line> parse_objdump(const std::string& text) {
    std::vector<Dis_Line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view l(text.data() + pos, end - pos);
        pos = end + 1;
        // "  1c:\t0000040f \tsync.p" or "... \tor\t$2,$3,$0"
        size_t colon = l.find(":\t");
        if (colon == std::string_view::npos || colon + 11 > l.size()) continue;
        size_t start = l.find_first_not_of(' ');
        if (start >= colon) continue;
        char* e;
        Dis_Line d;
        const std::string pc(l.substr(start, colon - start));
        d.pc = uint32_t(strtoul(pc.c_str(), &e, 16));
        if (*e) continue;
        std::string word(l.substr(colon + 2, 8));
        d.word = uint32_t(strtoul(word.c_str(), &e, 16));
        if (*e || word.size() != 8) continue;
        std::string_view rest = l.substr(colon + 10);
        if (rest.size() < 2 || rest.substr(0, 2) != " \t") continue;
        rest = rest.substr(2);
        size_t tab = rest.find('\t');
        d.mnem = std::string(rest.substr(0, tab));
        if (tab != std::string_view::npos) d.operands = std::string(rest.substr(tab + 1));
        lines.push_back(std::move(d));
    }
    return lines;
}

std::vector<Dis_Line> objdump_elf(const std::string& path) {
    return parse_objdump(run(std::string(OBJDUMP) + " -d -z -m mips:5900 -M no-aliases,gpr-names=numeric " + path));
}

// Disassembles raw little-endian words placed at address 0.
std::vector<Dis_Line> objdump_words(const std::vector<uint32_t>& words, const std::string& name) {
    // ctest runs the cases in parallel processes: the name carries the pid.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("zl_decode_" + name + "_" + std::to_string(getpid()) + ".bin")).string();
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_TRUE(f) << path;
    if (!f) return {};
    fwrite(words.data(), 4, words.size(), f);
    fclose(f);
    auto lines = parse_objdump(
        run(std::string(OBJDUMP) + " -D -z -b binary -EL -m mips:5900 -M no-aliases,gpr-names=numeric " + path));
    remove(path.c_str());
    return lines;
}

uint32_t primary(uint32_t w) { return w >> 26; }
uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }

bool is_cop2_macro(uint32_t w) { return primary(w) == 18 && rs_of(w) >= 16; }
// The R5900's FPU has single precision and word conversions only: no double
// or long formats and no rounding-mode conversions.
bool is_cop1_absent(uint32_t w) {
    if (primary(w) != 17) return false;
    const uint32_t rs = rs_of(w), f = w & 63;
    if (rs == 16) {
        static const std::set<uint32_t> s = {0, 1, 2, 3, 4, 5, 6, 7, 22, 24, 25, 26, 28, 29, 30, 31, 36, 40, 41, 48, 50, 52, 54};
        return !s.count(f);
    }
    if (rs == 20) return f != 32;
    return rs != 0 && rs != 2 && rs != 4 && rs != 6 && rs != 8;
}

bool is_regimm_13(uint32_t w) { return primary(w) == 1 && rt_of(w) == 13; }

// Where our kinds differ from the mnemonic objdump prints. `objdump` is the
// mnemonic ("x*" matches a prefix; ".word" is a word objdump rejects); `ours`
// is the kind we give (INVALID: a word objdump accepts that the R5900 lacks).
struct Departure {
    const char* objdump;
    bool (*applies)(uint32_t word);
    Op ours;
    const char* why;
};

const Departure DEPARTURES[] = {
    {"tgei", nullptr, TRAPI, "the six immediate traps share one kind; rt tells which"},
    {"tgeiu", nullptr, TRAPI, "immediate trap"},
    {"tlti", nullptr, TRAPI, "immediate trap"},
    {"tltiu", nullptr, TRAPI, "immediate trap"},
    {"teqi", nullptr, TRAPI, "immediate trap"},
    {"tnei", nullptr, TRAPI, "immediate trap"},
    {".word", is_regimm_13, TRAPI, "REGIMM code 13 is taken as an immediate trap that never traps"},
    {"v*", is_cop2_macro, VU0, "every COP2 macro-mode instruction is one kind"},
    {"c2", is_cop2_macro, VU0, "COP2 macro words objdump has no name for"},
    {".word", is_cop2_macro, VU0, "COP2 macro words objdump rejects"},
    {"pmfhl.*", nullptr, PMFHL, "the sub-form is in sa, not a separate kind"},
    {"pmthl.*", nullptr, PMTHL, "the sub-form is in sa, not a separate kind"},
    {"sync.*", nullptr, SYNC, "SYNC variants are one kind"},
    {"qmfc2.*", nullptr, QMFC2, "the interlock bit does not change the kind"},
    {"qmtc2.*", nullptr, QMTC2, "interlock variant"},
    {"cfc2.*", nullptr, CFC2, "interlock variant"},
    {"ctc2.*", nullptr, CTC2, "interlock variant"},
    {"mfbpc", nullptr, MFC0, "breakpoint and performance-counter moves are MFC0/MTC0"},
    {"mfiab", nullptr, MFC0, "breakpoint move"},
    {"mfiabm", nullptr, MFC0, "breakpoint move"},
    {"mfdab", nullptr, MFC0, "breakpoint move"},
    {"mfdabm", nullptr, MFC0, "breakpoint move"},
    {"mfdvb", nullptr, MFC0, "breakpoint move"},
    {"mfdvbm", nullptr, MFC0, "breakpoint move"},
    {"mfps", nullptr, MFC0, "performance-counter move"},
    {"mfpc", nullptr, MFC0, "performance-counter move"},
    {"mtbpc", nullptr, MTC0, "breakpoint move"},
    {"mtiab", nullptr, MTC0, "breakpoint move"},
    {"mtiabm", nullptr, MTC0, "breakpoint move"},
    {"mtdab", nullptr, MTC0, "breakpoint move"},
    {"mtdabm", nullptr, MTC0, "breakpoint move"},
    {"mtdvb", nullptr, MTC0, "breakpoint move"},
    {"mtdvbm", nullptr, MTC0, "breakpoint move"},
    {"mtps", nullptr, MTC0, "performance-counter move"},
    {"mtpc", nullptr, MTC0, "performance-counter move"},
    {"*", is_cop1_absent, INVALID, "double, long and rounding-mode FPU operations the R5900 lacks"},
    {"trunc.w.s", nullptr, CVT_W_S, "the R5900's CVT.W.S truncates; binutils names it trunc.w.s"},
    {"dli", nullptr, ORI, "binutils prints ORI from $0 as dli even without aliases"},
    {"neg", nullptr, SUB, "binutils prints SUB from $0 as neg even without aliases"},
    {"negu", nullptr, SUBU, "SUBU from $0"},
    {"dneg", nullptr, DSUB, "DSUB from $0"},
    {"dnegu", nullptr, DSUBU, "DSUBU from $0"},
    {"jalx", nullptr, INVALID, "the R5900 has no JALX; primary opcode 29 is unassigned"},
    {"cfc0", nullptr, INVALID, "the R5900's COP0 has no control-register moves"},
    {"ctc0", nullptr, INVALID, "the R5900's COP0 has no control-register moves"},
    // Checked separately: the word, with every field the decoder does not
    // dispatch on cleared, must be a word objdump names with our kind.
    {".word", nullptr, OP_COUNT, "fields an encoding leaves zero are not checked"},
};

bool mnem_matches(const char* pattern, const std::string& mnem) {
    size_t n = strlen(pattern);
    if (n >= 1 && pattern[n - 1] == '*') return mnem.compare(0, n - 1, pattern, n - 1) == 0;
    return mnem == pattern;
}

const Departure* departure_for(uint32_t word, const std::string& mnem) {
    for (const Departure& d : DEPARTURES)
        if (mnem_matches(d.objdump, mnem) && (!d.applies || d.applies(word))) return &d;
    return nullptr;
}

const std::map<std::string, Op>& kinds_by_name() {
    static std::map<std::string, Op> m = [] {
        std::map<std::string, Op> r;
        for (int i = 0; i < OP_COUNT; i++) r[op_name(Op(i))] = Op(i);
        return r;
    }();
    return m;
}

bool objdump_rejects(const std::string& mnem) {
    return mnem == ".word" || mnem == "c0" || mnem == "c1" || mnem == "c2" || mnem == "c3";
}

// The kind objdump's mnemonic stands for; OP_COUNT when objdump rejects the
// word and no departure names it; nullopt (and a test failure) for a name we
// cannot map.
std::optional<Op> kind_from_objdump(uint32_t word, const std::string& mnem) {
    if (const Departure* d = departure_for(word, mnem)) return d->ours;
    if (objdump_rejects(mnem)) return OP_COUNT;
    std::string name;
    for (char c : mnem) name += c == '.' ? '_' : char(toupper(uint8_t(c)));
    auto it = kinds_by_name().find(name);
    if (it == kinds_by_name().end()) return std::nullopt;
    return it->second;
}

// The word with every field cleared that the decoder does not dispatch on.
uint32_t canonical(uint32_t w) {
    uint32_t keep = 0xFC000000u;
    const uint32_t FUNCT = 0x3F, RS = 0x03E00000, RT = 0x001F0000, SA = 0x7C0;
    switch (primary(w)) {
    case 0: keep |= FUNCT; break;
    case 1: keep |= RT; break;
    case 16: case 17: case 18:
        keep |= RS;
        if (rs_of(w) == 8) keep |= RT;
        if (rs_of(w) == 16 || rs_of(w) == 20) keep |= FUNCT;
        break;
    case 28: {
        keep |= FUNCT;
        uint32_t f = w & 63;
        if (f == 8 || f == 9 || f == 40 || f == 41) keep |= SA;
        break;
    }
    default: break;
    }
    return w & keep;
}

std::vector<long long> numbers_in(const std::string& s, std::vector<int>* gprs, std::vector<int>* fprs) {
    std::vector<long long> nums;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '$') {
            size_t j = i + 1;
            bool fpr = j < s.size() && s[j] == 'f';
            if (fpr) j++;
            if (j < s.size() && isdigit(uint8_t(s[j]))) {
                int v = atoi(s.c_str() + j);
                (fpr ? fprs : gprs)->push_back(v);
                while (j < s.size() && isdigit(uint8_t(s[j]))) j++;
            } else {
                while (j < s.size() && isalnum(uint8_t(s[j]))) j++;
            }
            i = j;
        } else if (isdigit(uint8_t(s[i])) || (s[i] == '-' && i + 1 < s.size() && isdigit(uint8_t(s[i + 1])))) {
            char* e;
            nums.push_back(strtoll(s.c_str() + i, &e, 0));
            i = size_t(e - s.c_str());
        } else if (s[i] == '<') {
            while (i < s.size() && s[i] != '>') i++;
        } else {
            i++;
        }
    }
    return nums;
}

bool is_load_store(Op op) {
    return (op >= LDL && op <= SD && op != CACHE && op != PREF) || op == CACHE || op == PREF;
}

bool is_shift_by_sa(Op op) {
    return op == SLL || op == SRL || op == SRA || (op >= DSLL && op <= DSRA32) || (op >= PSLLH && op <= PSRAW);
}

bool is_imm_alu(Op op) {
    return (op >= ADDI && op <= LUI) || op == DADDI || op == DADDIU || op == TRAPI || op == MTSAB || op == MTSAH;
}

// The operands objdump prints must be the fields we split.
void check_fields(const Dis_Line& d, const Inst& in) {
    std::vector<int> gprs, fprs;
    std::vector<long long> nums = numbers_in(d.operands, &gprs, &fprs);
    SCOPED_TRACE(d.mnem + " " + d.operands);
    for (int g : gprs) EXPECT_TRUE(g == in.rs || g == in.rt || g == in.rd) << "gpr $" << g;
    for (int f : fprs) EXPECT_TRUE(f == in.rt || f == in.rd || f == in.sa) << "fpr $f" << f;
    if (in.flow == Flow::Branch || in.flow == Flow::Jump || in.flow == Flow::Call) {
        // The target is the last operand, in hex with or without "0x".
        std::string last = d.operands.substr(d.operands.rfind(',') + 1);
        EXPECT_EQ(uint32_t(strtoul(last.c_str(), nullptr, 16)), in.target);
    } else if (is_load_store(in.op)) {
        size_t paren = d.operands.rfind('(');
        ASSERT_NE(paren, std::string::npos);
        std::vector<int> base, unused;
        numbers_in(d.operands.substr(paren), &base, &unused);
        ASSERT_EQ(base.size(), 1u);
        EXPECT_EQ(base[0], in.rs);
        size_t comma = d.operands.rfind(',', paren);
        ASSERT_NE(comma, std::string::npos);
        EXPECT_EQ(strtoll(d.operands.c_str() + comma + 1, nullptr, 0), imm_signed(in.imm));
    } else if (is_shift_by_sa(in.op)) {
        ASSERT_FALSE(nums.empty());
        EXPECT_EQ(nums.back(), in.sa);
    } else if (is_imm_alu(in.op)) {
        ASSERT_FALSE(nums.empty());
        EXPECT_EQ(uint16_t(nums.back()), in.imm);
    }
}

struct Compare_Result {
    std::set<std::pair<uint32_t, Op>> lenient;  // canonical word, our kind
    std::set<Op> kinds_seen;
    size_t compared = 0;
};

// Compares each line's kind with ours; words objdump rejects but we accept
// are gathered for the canonical check.
Compare_Result compare(const std::vector<Dis_Line>& lines, bool fields) {
    Compare_Result r;
    std::set<std::string> unknown;
    // One report per (objdump mnemonic, our kind) pair keeps a systematic
    // fault from flooding the output.
    std::set<std::pair<std::string, Op>> reported;
    for (const Dis_Line& d : lines) {
        Inst in = decode(d.pc, d.word);
        std::optional<Op> want = kind_from_objdump(d.word, d.mnem);
        if (!want) {
            if (unknown.insert(d.mnem).second) ADD_FAILURE() << "objdump mnemonic with no kind: " << d.mnem;
            continue;
        }
        r.compared++;
        r.kinds_seen.insert(in.op);
        if (*want == OP_COUNT) {
            if (in.op != INVALID) r.lenient.insert({canonical(d.word), in.op});
            continue;
        }
        if (in.op != *want && reported.insert({d.mnem, in.op}).second)
            ADD_FAILURE() << std::hex << "word " << d.word << " at " << d.pc << " is " << op_name(in.op)
                          << ", objdump says " << d.mnem << " " << d.operands;
        if (fields && in.op == *want && in.op != INVALID) check_fields(d, in);
    }
    return r;
}

void check_lenient(const std::set<std::pair<uint32_t, Op>>& lenient) {
    std::vector<uint32_t> words;
    for (auto& [w, op] : lenient) words.push_back(w);
    if (words.empty()) return;
    auto lines = objdump_words(words, "canonical");
    ASSERT_EQ(lines.size(), words.size());
    size_t i = 0;
    for (auto& [w, op] : lenient) {
        const Dis_Line& d = lines[i++];
        std::optional<Op> k = kind_from_objdump(d.word, d.mnem);
        EXPECT_TRUE(k && *k == op) << std::hex << "canonical word " << w << " of " << op_name(op)
                                   << " is objdump's " << d.mnem;
    }
}

TEST(Decode, CorpusMatchesObjdump) {
    auto lines = objdump_elf(std::string(ZL_BUILD_DIR) + "/guest/decode_corpus.elf");
    ASSERT_GT(lines.size(), 400u);
    Compare_Result r = compare(lines, true);
    check_lenient(r.lenient);
    // The corpus reaches every kind.
    for (int i = 1; i < OP_COUNT; i++) EXPECT_TRUE(r.kinds_seen.count(Op(i))) << "corpus lacks " << op_name(Op(i));
}

TEST(Decode, CompiledProgramsMatchObjdump) {
    // What the compiler emits for console code, in both register widths.
    for (const char* name : {"kit_smoke", "kit_smoke32"}) {
        SCOPED_TRACE(name);
        auto lines = objdump_elf(std::string(ZL_BUILD_DIR) + "/guest/" + name + ".elf");
        ASSERT_GT(lines.size(), 50u);
        Compare_Result r = compare(lines, true);
        EXPECT_TRUE(r.lenient.empty());  // the compiler writes canonical words only
    }
}

uint64_t rng_state = 0x2545F4914F6CDD1Dull;
uint32_t rng() {
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return uint32_t(rng_state >> 16);
}

TEST(Decode, RandomWordsAgreeWithObjdump) {
    // Half the words are fully random; the other half keep a primary opcode
    // with sub-decoders (SPECIAL, REGIMM, COPn, MMI) so those tables are hit
    // densely.
    const uint32_t SUB[] = {0, 1, 16, 17, 18, 28};
    std::vector<uint32_t> words(2'000'000);
    for (size_t i = 0; i < words.size(); i++) {
        uint32_t w = rng();
        if (i & 1) w = (w & 0x03FFFFFFu) | SUB[rng() % 6] << 26;
        words[i] = w;
    }
    auto lines = objdump_words(words, "random");
    ASSERT_EQ(lines.size(), words.size());
    Compare_Result r = compare(lines, true);
    EXPECT_EQ(r.compared, words.size());
    check_lenient(r.lenient);
}

TEST(Decode, SameInputSameRecord) {
    for (int i = 0; i < 200000; i++) {
        uint32_t pc = rng() & ~3u, w = rng();
        Inst a = decode(pc, w), b = decode(pc, w);
        ASSERT_EQ(memcmp(&a, &b, sizeof a), 0) << std::hex << w;
        EXPECT_EQ(a.pc, pc);
        EXPECT_EQ(a.word, w);
        EXPECT_EQ(a.flow == Flow::Invalid, a.op == INVALID);
    }
}

Flow flow_of(Op op) {
    switch (op) {
    case INVALID: return Flow::Invalid;
    case J: return Flow::Jump;
    case JAL: return Flow::Call;
    case JR: return Flow::Jump_Reg;
    case JALR: return Flow::Call_Reg;
    case SYSCALL: case BREAK: case ERET: return Flow::Exception;
    case BEQ: case BNE: case BLEZ: case BGTZ: case BEQL: case BNEL: case BLEZL: case BGTZL:
    case BLTZ: case BGEZ: case BLTZL: case BGEZL: case BLTZAL: case BGEZAL: case BLTZALL: case BGEZALL:
    case BC0F: case BC0T: case BC0FL: case BC0TL: case BC1F: case BC1T: case BC1FL: case BC1TL:
    case BC2F: case BC2T: case BC2FL: case BC2TL:
        return Flow::Branch;
    default: return Flow::None;
    }
}

bool likely_of(Op op) {
    switch (op) {
    case BEQL: case BNEL: case BLEZL: case BGTZL: case BLTZL: case BGEZL: case BLTZALL: case BGEZALL:
    case BC0FL: case BC0TL: case BC1FL: case BC1TL: case BC2FL: case BC2TL:
        return true;
    default: return false;
    }
}

TEST(Decode, FlowClassesAndTargets) {
    for (int i = 0; i < 2000000; i++) {
        uint32_t pc = rng() & ~3u, w = rng();
        Inst in = decode(pc, w);
        ASSERT_EQ(in.flow, flow_of(in.op)) << op_name(in.op);
        ASSERT_EQ(in.likely, likely_of(in.op)) << op_name(in.op);
        ASSERT_EQ(in.link, in.op == BLTZAL || in.op == BGEZAL || in.op == BLTZALL || in.op == BGEZALL);
        uint32_t want = 0;
        if (in.flow == Flow::Branch) want = pc + 4 + uint32_t(int32_t(int16_t(w)) << 2);
        if (in.flow == Flow::Jump || in.flow == Flow::Call) want = ((pc + 4) & 0xF0000000u) | (w & 0x3FFFFFF) << 2;
        if (in.op != INVALID) { ASSERT_EQ(in.target, want) << op_name(in.op); }
    }
}

TEST(Decode, EdgeCases) {
    struct Case {
        uint32_t pc, word;
        Op op;
        Flow flow;
        uint32_t target;
    };
    const Case cases[] = {
        {0x100, 0x00000000, SLL, Flow::None, 0},
        {0x100, 0x0000000C, SYSCALL, Flow::Exception, 0},
        {0x100, 0x0000000D, BREAK, Flow::Exception, 0},
        {0x100, 0x42000018, ERET, Flow::Exception, 0},
        {0x100, 0x042D0000, TRAPI, Flow::None, 0},             // REGIMM rt 13
        {0x100, 0x05320004, BLTZALL, Flow::Branch, 0x114},
        {0x100, 0x0C000040, JAL, Flow::Call, 0x100},
        {0x100, 0x45040000, INVALID, Flow::Invalid, 0x104},    // BC1 with rt 4: Branch overridden
        {0x100, 0x42200018, INVALID, Flow::Invalid, 0},        // COP0 rs 17 funct 24 is not ERET
        {0x100, 0x4BE00000, VU0, Flow::None, 0},               // COP2 rs 31
        {0x100, 0x46200000, INVALID, Flow::Invalid, 0},        // COP1 odd rs
        {0x0, 0x10008000, BEQ, Flow::Branch, 0xFFFE0004},      // 32-bit wrap
        {0x0FFFFFFC, 0x08000000, J, Flow::Jump, 0x10000000},   // region of the delay slot
        {0x100, 0x0000000F, SYNC, Flow::None, 0},
        {0x100, 0x0000040F, SYNC, Flow::None, 0},
        {0x100, 0x70000030, PMFHL, Flow::None, 0},
        {0x100, 0x700000F0, PMFHL, Flow::None, 0},             // sa 3 (LH) stays PMFHL
        {0x100, 0x48200001, QMFC2, Flow::None, 0},             // interlock bit set
        {0x100, 0x4000C800, MFC0, Flow::None, 0},              // performance counter move
    };
    for (const Case& c : cases) {
        Inst in = decode(c.pc, c.word);
        SCOPED_TRACE(testing::Message() << std::hex << c.word);
        EXPECT_STREQ(op_name(in.op), op_name(c.op));
        EXPECT_EQ(in.flow, c.flow);
        if (in.op != INVALID) { EXPECT_EQ(in.target, c.target); }
    }
    Inst bl = decode(0, 0x05320004);
    EXPECT_TRUE(bl.likely && bl.link);
    Inst jal = decode(0, 0x0C000040);
    EXPECT_FALSE(jal.link);
    for (uint32_t p : {19u, 29u, 48u, 50u, 52u, 53u, 56u, 58u, 59u, 60u, 61u})
        for (uint32_t low : {0u, 0x1234567u, 0x3FFFFFFu}) EXPECT_EQ(decode(0, p << 26 | low).op, INVALID) << p;
    for (uint32_t f : {1u, 5u, 14u, 21u, 28u, 29u, 30u, 31u, 53u, 55u, 57u, 61u})
        EXPECT_EQ(decode(0, f).flow, Flow::Invalid) << f;
    // The split fields are filled whatever the kind.
    Inst x = decode(0, 0x4FFFFFFF);  // primary 19
    EXPECT_EQ(x.op, INVALID);
    EXPECT_EQ(x.rs, 31);
    EXPECT_EQ(x.rt, 31);
    EXPECT_EQ(x.rd, 31);
    EXPECT_EQ(x.sa, 31);
    EXPECT_EQ(x.funct, 63);
    EXPECT_EQ(x.imm, 0xFFFF);
    EXPECT_EQ(imm_signed(0x8000), -32768);
}

TEST(Decode, KindNumbersAreFixed) {
    // Generated code passes these numbers to the runner's interpreter.
    struct { Op op; int value; } fixed[] = {
        {INVALID, 0}, {SLL, 1}, {DSRA32, 52}, {BLTZ, 53}, {MTSAH, 63}, {J, 64}, {SD, 110},
        {MADD, 111}, {PSRAW, 131}, {PADDW, 132}, {PPAC5, 156}, {PABSW, 157}, {QFSRV, 174},
        {PMADDW, 175}, {PROT3W, 196}, {PMADDUW, 197}, {PEXCW, 209}, {MFC0, 210}, {DI, 222},
        {MFC1, 223}, {CVT_S_W, 254}, {QMFC2, 255}, {VU0, 263},
    };
    for (auto& f : fixed) EXPECT_EQ(int(f.op), f.value) << op_name(f.op);
    EXPECT_STREQ(op_name(ADD_S), "ADD_S");
    EXPECT_STREQ(op_name(Op(264)), "?");
}

}  // namespace
