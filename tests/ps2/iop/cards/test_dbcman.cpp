// The controller manager: the function set a module version picks, sockets
// and their endpoints, the connection flags, pad data of both pad drivers
// every vertical blank, pad commands and the motors.
#include "ps2/iop/sif/sif.h"
#include "tests/ps2/iop/cards/card_fixture.h"
#include "tests/ps2/iop/loader/irx_fixture.h"

using namespace card_test;
using namespace ps2::iop::cards;
namespace sif = ps2::iop::sif;

namespace {

// The tests call the manager's server functions directly: a request is built as little-endian
// words in one buffer, the function runs on it, and the answer is read back from fixed offsets of
// the same buffer. The manager's state, the card state and the pad slots are globals, so a test
// starts with fresh_dbc before it picks a module version, opens sockets and sends commands.
// Opening a socket ties it to an endpoint, and that endpoint then decides what a vertical blank or
// a command reaches. FLAGS, PADA and PADB are addresses in EE memory where the manager writes
// connection flags and pad data, so those results are checked through ee().
constexpr uint32_t FLAGS = 0x80000, PADA = 0x81000, PADB = 0x82000;

// The version goes into the finished image at bytes 140 and 141, low byte first: 0x310 is stored
// as 0x10, 0x03. The name matters as well as the version, as the case with the name "Other" shows.
std::vector<uint8_t> dbcman_image(uint16_t version, const char* name = "Dbc_Manager") {
    iop_test::Irx_Spec s;
    s.seg = {0, 0, 0, 0};
    s.text_size = 16;
    s.name = name;
    std::vector<uint8_t> img = iop_test::make_irx(s);
    img[140] = uint8_t(version), img[141] = uint8_t(version >> 8);
    return img;
}

// The buffer is far larger than the words sent because answers land beyond them, for example at
// byte 140 for pad commands. Word i goes to byte 4 * i and the rest stays zero.
std::vector<uint8_t> req(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> b(0xFF00, 0);
    size_t i = 0;
    for (uint32_t w : words) put32(b, 4 * i++, w);
    return b;
}

// Opens a socket; its index or error.
int32_t open_socket(uint32_t flags, uint32_t type, uint32_t port = 0, uint32_t a = PADA, uint32_t b = PADB) {
    // The two buffer addresses are words 10 and 11 (bytes 40 and 44), which makes the request 48
    // bytes long. The answer comes back in word 9, byte 36, which is sent as zero.
    std::vector<uint8_t> r = req({flags, type, port, 0, 0, 0, 0, 0, 0, 0, a, b});
    EXPECT_TRUE(dbc_server(0x1301, r, 48));
    return int32_t(get32(r, 36));
}

// The image for port 1 has to be in the folder before fresh_cards loads it. Pad slot 0 is global,
// so it is cleared of the last test's buttons and motors and then marked connected; without that
// no socket could attach to endpoint 0.
void fresh_dbc(bool card1 = false) {
    const std::string dir = fresh_folder();
    if (card1) put_file(dir + "/memcard1.ps2", std::vector<uint8_t>(MC_IMAGE, 0xFF));
    fresh_cards(dir);
    dbcman_reset();
    sif::pad_slots[0] = {};
    sif::pad_slots[0].connected = 1;
}

}  // namespace

// The cases cover a known version for each set, an unknown version, a missing image and a module
// that is not the manager. The last one has version 0x202 but another name, so it must leave the
// set alone and log nothing.
TEST(Dbcman, TheModuleVersionPicksTheSet) {
    struct Case {
        const char* path;
        std::vector<uint8_t> image;
        Dbc_Servers set;
        const char* log;
    } cases[] = {
        {"cdrom0:\\DBCMAN.IRX;1", dbcman_image(0x202), Dbc_Servers::Sid_900, "the Sid_900 set"},
        {"cdrom0:\\DBCMAN.IRX;1", dbcman_image(0x301), Dbc_Servers::Sid_131b, "the Sid_131b set"},
        {"cdrom0:\\DBCMAN.IRX;1", dbcman_image(0x310), Dbc_Servers::Fast, "the Fast set"},
        {"x", dbcman_image(0x405), Dbc_Servers::Fast, "0x405 not known; serving the fast set"},
        {"host:/mods/dbcman.irx", {}, Dbc_Servers::Fast, "no image of host:/mods/dbcman.irx"},
        {"cdrom0:\\OTHER.IRX;1", dbcman_image(0x202, "Other"), Dbc_Servers::Sid_131b, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        fresh_dbc();
        // Starting from Sid_131b makes a fall back to Fast visible as a change, and lets the last
        // case prove that the set was not touched.
        dbc.servers = Dbc_Servers::Sid_131b;
        testing::internal::CaptureStderr();
        dbcman_version(c.path, c.image);
        const std::string log = iop_test::captured_log();
        EXPECT_EQ(dbc.servers, c.set);
        if (*c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        else EXPECT_EQ(log, "");
    }
    // Each set's version answer and the multitap behind 0x80000900 outside Sid_900.
    fresh_dbc();
    // fresh_dbc has just brought back the Fast set, whose version answer is 0x310. A server that
    // does not belong to the current set returns false, as dbc_server_91b does here and
    // dbc_server_131c does once 0x202 has picked Sid_900.
    std::vector<uint8_t> r = req({});
    EXPECT_TRUE(dbc_server(0x1363, r, 16));
    EXPECT_EQ(get32(r, 0), 0x310u);
    EXPECT_TRUE(dbc_server_900(5, r, 16));
    EXPECT_EQ(get32(r, 0), 0x310u) << "the multitap's version answer";
    EXPECT_FALSE(dbc_server_91b(0, r, 16));
    dbcman_version("DBCMAN", dbcman_image(0x202));
    r = req({});
    EXPECT_TRUE(dbc_server_900(0x963, r, 16));
    EXPECT_EQ(get32(r, 0), 0x202u);
    EXPECT_FALSE(dbc_server_131c(0, r, 16));
}

// An unserved function still returns true, so the caller sees a completed call with its own words
// 7, 8, 9 in place. The log must equal one line exactly although the function is called twice.
TEST(Dbcman, FunctionsOutsideTheSetLeaveTheBufferAndLogOnce) {
    fresh_dbc();
    dbcman_version("DBCMAN", dbcman_image(0x301));
    std::vector<uint8_t> r = req({7, 8, 9});
    const std::vector<uint8_t> before = r;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(dbc_server(0x1305, r, 12));
    EXPECT_TRUE(dbc_server(0x1305, r, 12));
    EXPECT_EQ(iop_test::captured_log(), "dbcman: fno 00001305 not served by the Sid_131b set; the buffer left as sent\n");
    EXPECT_EQ(r, before);
}

TEST(Dbcman, SocketsAttachToConnectedEndpoints) {
    // With flags 1 the type picks the kind of endpoint: type 2 finds card endpoint 2 or, when card
    // 0 is absent, 3, and type 1 finds pad endpoint 0. With flags 2 the port is itself the
    // endpoint number, so port 3 gives 3 and port 1, with nothing connected, gives -1.
    struct Case {
        bool card1;
        bool card0;
        uint32_t flags, type, port;
        int32_t driver;
    } cases[] = {
        {false, true, 1, 2, 0, 2},  {true, false, 1, 2, 0, 3}, {false, false, 1, 2, 0, -1}, {true, true, 2, 0, 1, -1},
        {true, true, 2, 0, 0, 0},   {true, true, 2, 0, 3, 3},  {true, true, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.flags << " " << c.type << " " << c.port << " " << c.card0);
        fresh_dbc(c.card1);
        // A missing image still gives port 0 a blank card, so its absence has to be set by hand
        // after the load and before the socket opens.
        mcraw[0].present = c.card0;
        // The flags address is registered before the open. No vertical blank runs in between, so
        // the flags word must be right as soon as the open returns: all ones for an attached
        // socket, zero for one without an endpoint.
        std::vector<uint8_t> r = req({4, FLAGS});
        ASSERT_TRUE(dbc_server(0x1304, r, 8));
        EXPECT_EQ(get32(r, 0), 1u);
        EXPECT_EQ(open_socket(c.flags, c.type, c.port), 0);
        EXPECT_EQ(dbc.sockets[0].driver, c.driver);
        EXPECT_EQ(get32({ee(FLAGS), 64}, 0), c.driver >= 0 ? 0xFFFFFFFFu : 0u);
        r = req({0});
        dbc_server(0x1303, r, 4);
        // The open itself succeeds even without an endpoint; this query is where the caller learns
        // of it, as -12 instead of an endpoint number.
        EXPECT_EQ(int32_t(get32(r, 4)), c.driver >= 0 ? c.driver : -12);
    }
}

TEST(Dbcman, SixteenSocketsAndNoMore) {
    fresh_dbc();
    // With flags 0 and type 0 a socket takes the next free connected endpoint. Socket 0 gets the
    // pad (0), socket 1 the card (2), and the other fourteen open with -1.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(open_socket(0, 0), i);
    EXPECT_EQ(open_socket(0, 0), -21);
    EXPECT_EQ(dbc.sockets[0].driver, 0);
    EXPECT_EQ(dbc.sockets[1].driver, 2) << "each endpoint to one socket only";
    EXPECT_EQ(dbc.sockets[2].driver, -1);
    // Closing socket 5 works once; closing it again gives -22, the same answer as for index 16,
    // one past the last socket. The next open then reuses the lowest free index, 5.
    std::vector<uint8_t> r = req({5});
    dbc_server(0x1302, r, 4);
    EXPECT_EQ(get32(r, 4), 1u);
    r = req({5});
    dbc_server(0x1302, r, 4);
    EXPECT_EQ(int32_t(get32(r, 4)), -22);
    r = req({16});
    dbc_server(0x1303, r, 4);
    EXPECT_EQ(int32_t(get32(r, 4)), -22);
    EXPECT_EQ(open_socket(0, 0), 5);
    // Function 29: the socket holding the endpoint of a port.
    r = req({0, 0, 0, 0, 2, 0});
    dbc_server(0x131D, r, 24);
    EXPECT_EQ(int32_t(get32(r, 4)), 1) << "socket 1 holds endpoint 2";
    r = req({0, 0, 0, 0, 2, 0});
    // Moving endpoint 2 by hand from socket 1 to socket 9 shows that the search goes by the
    // endpoint each socket holds and passes over the unattached ones between. Endpoint 1 is held
    // by no socket, hence -12 below.
    dbc.sockets[1].driver = -1, dbc.sockets[9].driver = 2;
    dbc_server(0x131D, r, 24);
    EXPECT_EQ(int32_t(get32(r, 4)), 9);
    r = req({0, 0, 0, 0, 1, 0});
    dbc_server(0x131D, r, 24);
    EXPECT_EQ(int32_t(get32(r, 4)), -12);
}

TEST(Dbcman, PadDataOfBothDriversAlternatesBuffers) {
    struct Case {
        const char* driver;
        // Count of pad bytes from byte 28 on: two of buttons and four of sticks make 6, and twelve
        // pressures more make 18. The filler follows directly, at byte 34 or 46.
        int n;
        uint8_t filler[4];
    } cases[] = {{"ds2o_d", 6, {0xFF, 0xFF, 0x0F, 0x00}}, {"host:ds2u.irx", 18, {0xFF, 0xFF, 0xFF, 0xFF}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        fresh_dbc();
        dbcman_version(c.driver, {});
        sif::pad_slots[0].buttons = 1u << 14 | 1u << 5;  // Cross, Right
        sif::pad_slots[0].right_x = 0x11, sif::pad_slots[0].left_y = 0x44;
        ASSERT_EQ(open_socket(2, 1, 0), 0);
        for (int f = 0; f < 3; ++f) {
            dbcman_vblank();
            // Frames 0 and 2 land in PADA and frame 1 in PADB, so the buffer written last stays
            // whole while the other one is filled.
            const uint8_t* b = ee(f % 2 ? PADB : PADA);
            SCOPED_TRACE(f);
            EXPECT_EQ(b[0], 1);
            EXPECT_EQ(b[1], c.n + 4);
            EXPECT_EQ(b[2], c.n);
            EXPECT_EQ(b[3], 4);
            EXPECT_EQ(b[4], 1);
            // Buttons are sent inverted, low byte first: bits 14 and 5 make 0x4020, whose inverse
            // 0xBFDF is stored as 0xDF, 0xBF.
            EXPECT_EQ(b[28], 0xDF);
            EXPECT_EQ(b[29], 0xBF);
            EXPECT_EQ(b[30], 0x11);
            EXPECT_EQ(b[33], 0x44);
            if (c.n == 18) {
                EXPECT_EQ(b[34], 0xFF) << "Right's pressure";
                EXPECT_EQ(b[40], 0xFF) << "Cross's pressure";
                EXPECT_EQ(b[35], 0);
            }
            EXPECT_EQ(std::memcmp(b + 28 + c.n, c.filler, 4), 0);
            EXPECT_EQ(b[28 + c.n + 4], 0);
            // The last word of the 128-byte record counts the records from 0 across both buffers,
            // which tells a reader which of the two is newer.
            EXPECT_EQ(get32({b, 128}, 124), uint32_t(f));
        }
    }
}

TEST(Dbcman, PadCommandsAndMotors) {
    fresh_dbc();
    dbcman_version("ds2u", {});
    ASSERT_EQ(open_socket(2, 1, 0), 0);
    // The command is word 1, p is word 4 and the motor bytes start at byte 20. With p 0, bytes 3
    // and 1 read as 0x0103: bit 0 gives the small motor 1 and the next eight bits give the large
    // one 0x81. With p 2, the byte at 22 names the motor: 2 sets the large one to 0x40, 1 sets the
    // small one to bit 0 of 0x41.
    struct Case {
        uint32_t command;
        uint32_t p;
        uint8_t b20, b21, which;
        int32_t result;
        uint8_t small, large;
    } cases[] = {
        {0x0103000B, 0, 3, 1, 0, 1, 1, 0x81}, {0x0103000B, 2, 0x40, 0, 2, 1, 0, 0x40},
        {0x0103000B, 2, 0x41, 0, 1, 1, 1, 0},  {0x0103000B, 2, 0x41, 0, 7, -1, 0, 0},
        {0x0103000B, 200, 0, 0, 0, -1, 0, 0},  {0x0203000B, 0, 3, 1, 0, -1, 0, 0},
        {0x0104000B, 0, 3, 1, 0, -2, 0, 0},    {0x01030077, 0, 0, 0, 0, -3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.command << " " << c.p);
        // Both motors are cleared for each case, so a refused command is also shown to leave them
        // at 0.
        sif::pad_slots[0].small_motor = sif::pad_slots[0].large_motor = 0;
        std::vector<uint8_t> r = req({0, c.command, 0, 0, c.p});
        r[20] = c.b20;
        r[21] = c.b21;
        // The selector sits p bytes after the motor bytes begin. A case with p 0 must keep it
        // zero, or it would overwrite b20.
        if (c.which) r[20 + c.p] = c.which;
        testing::internal::CaptureStderr();
        ASSERT_TRUE(dbc_server(0x1319, r, 64));
        iop_test::captured_log();
        EXPECT_EQ(int32_t(get32(r, 140)), c.result);
        EXPECT_EQ(sif::pad_slots[0].small_motor, c.small);
        EXPECT_EQ(sif::pad_slots[0].large_motor, c.large);
    }
    struct Reply {
        uint32_t command, len, word3;
    } replies[] = {{0x01010002, 4, 0x79}, {0x0101000C, 1, 1}, {0x01020002, 4, 0xFFFFFFFF}, {0x01030002, 1, 3}};
    for (const Reply& c : replies) {
        std::vector<uint8_t> r = req({0, c.command});
        ASSERT_TRUE(dbc_server(0x1319, r, 8));
        EXPECT_EQ(get32(r, 140), 1u);
        EXPECT_EQ(get32(r, 8), c.len);
        // A one-byte answer is compared as a byte, since the rest of its word is not part of the
        // answer.
        EXPECT_EQ(c.len == 1 ? r[12] : get32(r, 12), c.word3);
    }
    std::vector<uint8_t> r = req({3, 0x01010002});
    dbc_server(0x1319, r, 8);
    EXPECT_EQ(int32_t(get32(r, 140)), -22);
    r = req({0, 0x01010002});
    dbc_server(0x131A, r, 8);
    EXPECT_EQ(get32(r, 140), 1u) << "a query on a pad socket runs the pad command";
}

// The driver goes back to -1 because 0 is a real endpoint. Both ports count as new cards again, so
// a game has to repeat the handshake, and the Fast set is what the other tests start from after
// fresh_dbc.
TEST(Dbcman, AResetForgetsSocketsAndTheSet) {
    fresh_dbc();
    dbcman_version("DBCMAN", dbcman_image(0x202));
    open_socket(0, 0);
    dbcman_reset();
    EXPECT_EQ(dbc.servers, Dbc_Servers::Fast);
    EXPECT_FALSE(dbc.sockets[0].used);
    EXPECT_EQ(dbc.sockets[0].driver, -1);
    EXPECT_TRUE(mc2.fresh[0] && mc2.fresh[1]);
    EXPECT_EQ(dbc.pad.id, 0x73);
}
