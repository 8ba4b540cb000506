// The launcher's messages and the client's answers: rule lists through the
// real rcheevos runtime, the events of evaluation, presence, memory reads,
// the send queue's limit and lines that are not messages.
#include <cmath>

#include "ach_fixture.h"

namespace ach_test {
namespace {

using achievements::client_view;

// The doubled backslashes leave \n escapes in the JSON text, which become line breaks only when
// the client parses the message. The script shows the byte at 0x10, so a value of 4 there reads
// "Score 4". Tests compare the kinds of all answers at once, which checks their order and that
// nothing extra was sent.
const char* const PRESENCE = "Format:Num\\nFormatType=VALUE\\n\\nDisplay:\\nScore @Num(0xH0010)\\n";

// Entries that are incomplete or have a wrongly typed id are skipped in silence, while text that
// is there but doesn't parse gets a "broken" answer. Those answers come before list_ok, in the
// order achievements, leaderboards, presence.
TEST_F(Session, ListCountsRulesAndReportsBrokenOnes) {
    r.connect();
    r.launcher.write(std::string("{\"t\":\"list\",\"achievements\":[") +
                     "{\"id\":1,\"trigger\":\"0xH0010=1\"},{\"id\":2,\"trigger\":\"0xH0010=2\"},"
                     "{\"id\":3,\"trigger\":\"this is no rule\"},{\"id\":4},{\"id\":\"5\",\"trigger\":\"0xH0010=1\"},"
                     "{\"id\":6,\"trigger\":\"\"}],\"unlocked\":[2,\"1\"],\"leaderboards\":["
                     "{\"id\":7,\"mem\":\"STA:0xH0015=1::CAN:0xH0015=3::SUB:0xH0015=2::VAL:0xH0015\","
                     "\"start\":\"no rule\",\"cancel\":\"\",\"submit\":\"\",\"value\":\"\"},"
                     "{\"id\":8,\"start\":\"0xH0012=1\",\"cancel\":\"0xH0012=9\",\"submit\":\"0xH0012=2\","
                     "\"value\":\"0xX0020\"},"
                     "{\"id\":9,\"mem\":\"nonsense\"},{\"id\":10,\"start\":\"0xH0012=1\"}],"
                     "\"rich_presence\":\"no display here\"}\n");
    std::vector<std::string> got = r.step(1);
    // The three broken entries are achievement 3, board 9 and the presence script. Achievements 4,
    // "5" and 6 and board 10 lack a usable id, trigger or part, so they bring no answer.
    ASSERT_EQ(kinds(got), (std::vector<std::string>{"broken", "broken", "broken", "list_ok"}));
    Json b1(got[0]), b2(got[1]), b3(got[2]), ok(got[3]);
    EXPECT_EQ(b1.num("id"), 3);
    EXPECT_EQ(b1.str("why"), "rule didn't parse");
    EXPECT_EQ(b2.num("board"), 9);
    EXPECT_FALSE(b2.has("id"));
    EXPECT_EQ(b2.str("why"), "leaderboard didn't parse");
    EXPECT_FALSE(b3.has("id"));
    EXPECT_FALSE(b3.has("board"));
    EXPECT_EQ(b3.str("why"), "rich presence didn't parse");
    // Only achievement 1 counts: 2 is already unlocked, and the string "1" in the unlocked list
    // does not match the number 1. Boards 7 and 8 count; board 7's "mem" takes precedence over its
    // separate parts, whose "no rule" would not parse.
    EXPECT_EQ(ok.num("rules"), 1);
    EXPECT_EQ(ok.num("boards"), 2);
    EXPECT_FALSE(ok.truth("presence"));

    // A new list replaces the whole set.
    r.launcher.write(std::string("{\"t\":\"list\",\"rich_presence\":\"") + PRESENCE + "\"}\n");
    got = r.step(1);
    ASSERT_EQ(kinds(got), std::vector<std::string>{"list_ok"});
    EXPECT_EQ(Json(got[0]).num("rules"), 0);
    EXPECT_EQ(Json(got[0]).num("boards"), 0);
    EXPECT_TRUE(Json(got[0]).truth("presence"));
}

// A repeated id replaces the earlier rule; members that are objects where
// arrays belong hold no entries.
TEST_F(Session, RepeatedIdsAndObjectsForArrays) {
    r.connect();
    r.launcher.write(
        "{\"t\":\"list\",\"achievements\":[{\"id\":1,\"trigger\":\"0xH0010=1\"},"
        "{\"id\":1,\"trigger\":\"0xH0010=2\"},{\"id\":2,\"trigger\":\"0xH0010=2\"},"
        "{\"id\":2,\"trigger\":\"no rule\"}],\"unlocked\":{\"a\":1},"
        "\"leaderboards\":[{\"id\":7,\"mem\":\"STA:0xH0015=1::CAN:0xH0015=3::SUB:0xH0015=2::VAL:0xH0015\"},"
        "{\"id\":7,\"mem\":\"STA:0xH0016=1::CAN:0xH0016=3::SUB:0xH0016=2::VAL:0xH0016\"}]}\n"
        "{\"t\":\"list\",\"achievements\":{\"a\":{\"id\":5,\"trigger\":\"0xH0010=1\"}},"
        "\"leaderboards\":{\"b\":{\"id\":6,\"mem\":\"STA:0xH0015=1::CAN:0xH0015=3::SUB:0xH0015=2::VAL:0xH0015\"}}}\n");
    std::vector<std::string> got = r.step(1);
    ASSERT_EQ(kinds(got), (std::vector<std::string>{"broken", "list_ok", "list_ok"}));
    EXPECT_EQ(Json(got[0]).num("id"), 2);
    // Achievement 1 counts once. Achievement 2 is gone although its first trigger was good,
    // because the repeat that failed to parse still displaced it. The object given as "unlocked"
    // unlocks nothing, or this count would be 0.
    EXPECT_EQ(Json(got[1]).num("rules"), 1);
    EXPECT_EQ(Json(got[1]).num("boards"), 1);
    EXPECT_EQ(Json(got[2]).num("rules"), 0);
    EXPECT_EQ(Json(got[2]).num("boards"), 0);
    // The later rule of id 1 is the one that runs.
    r.launcher.write("{\"t\":\"list\",\"achievements\":[{\"id\":1,\"trigger\":\"0xH0010=1\"},"
                     "{\"id\":1,\"trigger\":\"0xH0010=2\"}]}\n");
    // A trigger must be seen false before it can fire, so these steps run while the byte is still
    // 0.
    ASSERT_EQ(kinds(r.step(2)), std::vector<std::string>{"list_ok"});
    // The earlier trigger of id 1 would fire on this value.
    g_mem[0x10] = 1;
    EXPECT_TRUE(r.step(2).empty());
    g_mem[0x10] = 2;
    got = r.step(2);
    ASSERT_EQ(kinds(got), std::vector<std::string>{"unlock"});
    // An unlocked achievement leaves the set of running rules.
    EXPECT_EQ(client_view().rules, 0);
}

// rcheevos copies each clause of an old-format value into a 64-byte stack
// buffer without a bound: longer clauses are refused before they reach it.
TEST_F(Session, OverlongValueClausesAreBroken) {
    r.connect();
    // A clause is 5 characters longer than its count of zeros: clause(56) has 61 and is accepted,
    // clause(57) has 62 and is refused.
    auto clause = [](size_t zeros) { return "0xH" + std::string(zeros, '0') + "10"; };
    auto board = [](int id, const std::string& value) {
        return "{\"id\":" + std::to_string(id) + ",\"mem\":\"STA:0xH0011=1::CAN:0xH0011=2::SUB:0xH0011=3::VAL:" +
               value + "\"}";
    };
    // Board 3 puts the long clause after a "_", so checking only the first one would miss it.
    // Board 4 has 61 characters like board 1 but is refused, since a "*" factor leaves less room.
    // Board 5 is longer than that as a whole, yet passes because "$" splits it into clauses of 26
    // and 61. The last value sits inside a presence macro and must be refused there too.
    r.launcher.write("{\"t\":\"list\",\"leaderboards\":[" + board(1, clause(56)) + "," + board(2, clause(57)) + "," +
                     board(3, "0xH10_" + clause(400)) + "," + board(4, "0xH10*" + std::string(55, '2')) + "," +
                     board(5, "0xH10*" + std::string(20, '2') + "$" + clause(56)) + "]," +
                     "\"rich_presence\":\"Display:\\nScore @Num(" + clause(300) + ")\\n\"}\n");
    std::vector<std::string> got = r.step(1);
    ASSERT_EQ(kinds(got), (std::vector<std::string>{"broken", "broken", "broken", "broken", "list_ok"}));
    EXPECT_EQ(Json(got[0]).num("board"), 2);
    EXPECT_EQ(Json(got[1]).num("board"), 3);
    EXPECT_EQ(Json(got[2]).num("board"), 4);
    EXPECT_EQ(Json(got[3]).str("why"), "rich presence didn't parse");
    EXPECT_EQ(Json(got[4]).num("boards"), 2);
}

TEST_F(Session, EventsOfEvaluation) {
    r.connect();
    g_mem[0x20] = 0xFE, g_mem[0x21] = 0xFF, g_mem[0x22] = 0xFF, g_mem[0x23] = 0xFF;  // -2 as 32 bits
    r.launcher.write(
        "{\"t\":\"list\",\"achievements\":[{\"id\":1,\"trigger\":\"0xH0010=1\"},"
        "{\"id\":2,\"trigger\":\"M:0xH0011>=3\"}],\"leaderboards\":["
        "{\"id\":7,\"mem\":\"STA:0xH0015=1::CAN:0xH0015=3::SUB:0xH0015=2::VAL:0xH0015\"},"
        "{\"id\":8,\"start\":\"0xH0012=1\",\"cancel\":\"0xH0012=9\",\"submit\":\"0xH0012=2\","
        "\"value\":\"0xX0020\"}]}\n");
    // These steps see every watched byte at 0 and so arm the rules; a value set earlier would not
    // count as a change.
    ASSERT_EQ(kinds(r.step(3)), std::vector<std::string>{"list_ok"});
    struct Change {
        uint32_t address;
        uint8_t value;
        const char* kind;
        double id;
        const char* field;
        double expect;
    };
    // The rows run in order and build on each other: a board has to start before it can submit or
    // cancel. Each row must cause exactly one message. Board 8 submits the four bytes at 0x20,
    // least significant first, so FE FF FF FF is 0xFFFFFFFE and arrives as -2.
    const Change changes[] = {
        {0x10, 1, "unlock", 1, nullptr, 0},      {0x11, 1, "progress", 2, "value", 1},
        {0x11, 2, "progress", 2, "target", 3},   {0x12, 1, "lboard_start", 8, nullptr, 0},
        {0x12, 2, "lboard", 8, "value", -2},     {0x15, 1, "lboard_start", 7, nullptr, 0},
        {0x15, 3, "lboard_cancel", 7, nullptr, 0},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.kind);
        g_mem[c.address] = c.value;
        // Messages found in a frame step leave at the next one.
        std::vector<std::string> got = r.step(2);
        ASSERT_EQ(kinds(got), std::vector<std::string>{c.kind});
        Json m(got[0]);
        EXPECT_EQ(m.num("id"), c.id);
        if (c.field) {
            EXPECT_EQ(m.num(c.field), c.expect);
        }
        if (m.has("frame")) {
            // Of the two steps, the first finds the event and the second sends it, so the message
            // carries the frame before the current one.
            EXPECT_EQ(m.num("frame"), double(client_view().frame - 1));
        }
    }
    // Each achievement unlocks once.
    EXPECT_EQ(client_view().rules, 1);
    // The byte goes back to 0 and then to 1, the same change that unlocked achievement 1 before; a
    // rule still running would fire again.
    g_mem[0x10] = 0;
    r.step(2);
    g_mem[0x10] = 1;
    EXPECT_TRUE(r.step(3).empty());
}

TEST_F(Session, PresenceEvery300FramesWhenItChanges) {
    r.connect();
    g_mem[0x10] = 4;
    r.launcher.write(std::string("{\"t\":\"list\",\"rich_presence\":\"") + PRESENCE + "\"}\n");
    ASSERT_EQ(kinds(r.step(1)), std::vector<std::string>{"list_ok"});
    // The phase of the first check isn't fixed here, so the steps go on until the text arrives,
    // with two spare.
    std::vector<std::string> got = r.step_until_lines(int(achievements::PRESENCE_FRAMES) + 2);
    ASSERT_EQ(kinds(got), std::vector<std::string>{"presence"});
    EXPECT_EQ(Json(got[0]).str("text"), "Score 4");
    // The frame after the check sent it; the next check is 300 frames on.
    g_mem[0x10] = 5;
    EXPECT_TRUE(r.step(int(achievements::PRESENCE_FRAMES) - 1).empty());
    got = r.step(1);
    ASSERT_EQ(kinds(got), std::vector<std::string>{"presence"});
    EXPECT_EQ(Json(got[0]).str("text"), "Score 5");
    // An unchanged text is not sent again.
    EXPECT_TRUE(r.step(int(achievements::PRESENCE_FRAMES) + 1).empty());
}

TEST_F(Session, HeldFramesEvaluateNothing) {
    r.connect();
    r.launcher.write("{\"t\":\"list\",\"achievements\":[{\"id\":1,\"trigger\":\"0xH0010=1\"}]}\n");
    // The trigger is armed before the hold, so the silence that follows comes from the hold alone.
    ASSERT_EQ(kinds(r.step(2)), std::vector<std::string>{"list_ok"});
    achievements::ach_hold(true);
    g_mem[0x10] = 1;
    EXPECT_TRUE(r.step(5).empty());
    // The byte is cleared before the hold ends; otherwise the first free frame would rightly
    // unlock the achievement.
    g_mem[0x10] = 0;
    achievements::ach_hold(false);
    EXPECT_TRUE(r.step(2).empty());
    // The hold only paused the rule: the same change now unlocks it.
    g_mem[0x10] = 1;
    EXPECT_EQ(kinds(r.step(2)), std::vector<std::string>{"unlock"});
}

TEST_F(Session, PeekAnswers) {
    r.connect();
    // Neighbouring bytes differ by 7, so an answer read from a shifted address shows up: address
    // 16 holds 73 and address 17 holds 7a, in hex. The pattern repeats every 256 bytes.
    for (size_t k = 0; k < g_mem.size(); ++k) g_mem[k] = uint8_t(k * 7 + 3);
    auto hex_at = [](uint32_t a, size_t n) {
        std::string h;
        char b[3];
        for (size_t k = 0; k < n; ++k) std::snprintf(b, sizeof b, "%02x", g_mem[a + k]), h += b;
        return h;
    };
    struct Peek {
        const char* request;
        std::string hex;
        double seq;  // -1e300: no "seq" in the answer
    };
    // A size that is missing or no number means 16, fractions are cut off, and large finite sizes
    // are limited to 256. Negative or infinite sizes, and addresses that are missing, not numbers
    // or out of range, still get an answer with empty hex. 4294967312 is 2^32 + 16 and must not
    // wrap round to 16. At 65528 only 8 bytes are left. A numeric "seq" is returned as it came,
    // and any other is left out.
    const Peek peeks[] = {
        {"\"address\":0,\"size\":1000", hex_at(0, 256), -1e300},
        {"\"address\":16", hex_at(16, 16), -1e300},
        {"\"address\":16,\"size\":\"big\"", hex_at(16, 16), -1e300},
        {"\"address\":16,\"size\":3.9,\"seq\":42", hex_at(16, 3), 42},
        {"\"address\":16,\"size\":0", "", -1e300},
        {"\"size\":4,\"seq\":1", "", 1},
        {"\"address\":\"16\",\"size\":4", "", -1e300},
        {"\"address\":16,\"size\":-1", "", -1e300},
        {"\"address\":16,\"size\":-1e400", "", -1e300},
        {"\"address\":16,\"size\":1e400", "", -1e300},
        {"\"address\":16,\"size\":1e300", hex_at(16, 256), -1e300},
        {"\"address\":4294967312,\"size\":4", "", -1e300},
        {"\"address\":1e400,\"size\":4", "", -1e300},
        {"\"address\":-1,\"size\":4", "", -1e300},
        {"\"address\":65528,\"size\":16,\"seq\":\"x\"", hex_at(65528, 8), -1e300},
        {"\"address\":16.75,\"size\":2,\"seq\":-3.5", hex_at(16, 2), -3.5},
    };
    for (const Peek& p : peeks) {
        SCOPED_TRACE(p.request);
        r.launcher.write(std::string("{\"t\":\"peek\",") + p.request + "}\n");
        std::vector<std::string> got = r.step(1);
        // A peek is read and answered within the same frame step, unlike events found by
        // evaluation.
        ASSERT_EQ(kinds(got), std::vector<std::string>{"mem"});
        Json m(got[0]);
        EXPECT_EQ(m.str("hex"), p.hex);
        EXPECT_EQ(m.num("seq"), p.seq);
    }
}

// Lines that are no message, or no message the client knows, are ignored;
// the peek after them is answered once.
TEST_F(Session, LinesThatAreNoMessages) {
    r.connect();
    g_mem[0] = 0x99;
    // 100000 open brackets go far past cJSON's nesting limit, so the parser has to give up instead
    // of recursing to the end of the stack.
    std::string deep(100000, '[');
    // The strings with a zero byte are built with their length, 25, because a plain literal would
    // end at that byte. Several lines are almost a valid peek: a capital "T", text after the
    // object, a missing brace. If one were accepted, a second "mem" answer would appear.
    const std::string lines[] = {
        "not json",
        "[1,2]",
        "\"t\"",
        "{}",
        "{\"t\":5}",
        "{\"t\":null}",
        "{\"t\":\"nope\"}",
        "{\"t\":\"quiet\"}",
        "{\"T\":\"peek\",\"address\":0}",
        "{\"t\":\"peek\",\"address\":0} trailing",
        "{\"t\":\"peek\",\"address\":0",
        std::string("{\"t\":\"peek\"\0,\"address\":0}", 25),
        std::string("{\"t\":\"peek\",\"address\":0}\0", 25),
        std::string("{\"t\":\"pe\0ek\",\"address\":0}", 25),
        deep,
        "{\"a\":" + deep + "}",
        "",
        "\r",
    };
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    r.launcher.write(all + "{\"t\":\"peek\",\"address\":0,\"size\":1,\"seq\":1}\n");
    std::vector<std::string> got = r.step(2);
    ASSERT_EQ(kinds(got), std::vector<std::string>{"mem"}) << got[0];
    // Only the last peek carries a seq, so this shows which line was answered.
    EXPECT_EQ(Json(got[0]).num("seq"), 1);
    EXPECT_EQ(Json(got[0]).str("hex"), "99");

    // Lists of the wrong shapes set no rule.
    r.launcher.write(
        "{\"t\":\"list\",\"achievements\":{\"id\":1,\"trigger\":\"0xH0010=1\"},\"leaderboards\":\"x\","
        "\"unlocked\":5,\"rich_presence\":7}\n"
        "{\"t\":\"list\",\"achievements\":[7,null,{\"id\":1e400,\"trigger\":\"0xH0010=1\"},"
        "{\"id\":-5e9,\"trigger\":\"0xH0010=1\"},{\"id\":true,\"trigger\":\"0xH0010=1\"},"
        "{\"id\":2,\"trigger\":[\"0xH0010=1\"]}],\"leaderboards\":[{\"id\":1e99,\"mem\":\"x\"},"
        "{\"id\":3,\"mem\":5,\"start\":\"0=1\",\"cancel\":\"0=1\",\"submit\":\"0=1\",\"value\":7}]}\n");
    got = r.step(1);
    // No "broken" answer appears either: an entry with an unusable id or a member of the wrong
    // type is skipped before its rule text is parsed. That covers ids that are infinite, negative
    // or true, and board 3, whose first three parts are strings but whose value is a number.
    ASSERT_EQ(kinds(got), (std::vector<std::string>{"list_ok", "list_ok"}));
    for (const std::string& l : got) {
        EXPECT_EQ(Json(l).num("rules"), 0);
        EXPECT_EQ(Json(l).num("boards"), 0);
        EXPECT_FALSE(Json(l).truth("presence"));
    }
}

// A full queue drops what comes next and counts it, except unlocks, which
// are bounded by the rules and must reach the launcher.
TEST_F(Session, FullQueueKeepsUnlocks) {
    r.connect();
    // The count has to exceed the queue's size, since each broken rule queues one answer. Their
    // ids start at 100, clear of the ten good rules, because a repeated id would replace one of
    // those.
    constexpr int BROKEN = 4200;
    std::string list = "{\"t\":\"list\",\"achievements\":[";
    for (int k = 0; k < BROKEN; ++k) list += "{\"id\":" + std::to_string(100 + k) + ",\"trigger\":\"x\"},";
    for (int k = 1; k <= 10; ++k) list += "{\"id\":" + std::to_string(k) + ",\"trigger\":\"0xH0010=1\"},";
    // This overwrites the comma after the last entry.
    list.back() = ']';
    list += "}\n";
    // The list is over 100 KB and is written before any frame step follows, so the socket is asked
    // for room to take it whole.
    int big = 1 << 20;
    ::setsockopt(r.launcher.cfd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    // The bytes sent here stay readable after the launcher closes its end, so the client still
    // gets the list.
    r.launcher.write(list);
    // The launcher goes away entirely: what is queued stays queued.
    r.launcher.hang_up();
    ::close(r.launcher.lfd);
    // The destructor would otherwise close this descriptor a second time.
    r.launcher.lfd = -1;
    ::unlink(r.sock().c_str());
    // These steps read the list, notice the closed connection and arm the ten rules while the byte
    // is 0.
    for (int f = 0; f < 4 && client_view().connected; ++f) achievements::ach_frame();
    ASSERT_FALSE(client_view().connected);
    EXPECT_EQ(client_view().rules, 10);
    EXPECT_EQ(client_view().queued, achievements::QUEUE_SIZE);
    // The added 1 is the list_ok after the broken answers: 4201 messages in all, less those the
    // queue holds.
    EXPECT_EQ(client_view().dropped, BROKEN + 1u - achievements::QUEUE_SIZE);
    g_mem[0x10] = 1;
    achievements::ach_frame();
    // Rules run without a launcher too, and their ten unlocks go in beyond the limit, leaving the
    // dropped count as it was.
    EXPECT_EQ(client_view().queued, achievements::QUEUE_SIZE + 10);
    EXPECT_EQ(client_view().dropped, BROKEN + 1u - achievements::QUEUE_SIZE);
}

}  // namespace
}  // namespace ach_test
