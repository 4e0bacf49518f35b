// boardsim --gdb over a real socket: a raw client sends what a broken or
// hostile client might, the board keeps its state and goes on working;
// firmware faults and endless waits stop the core with a signal.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "boardsim_process.h"
#include "gdb_client.h"
#include "../scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using boardsim::gdbtest::BoardsimUnderGdb;
using boardsim::gdbtest::GdbClient;

fs::path scratch(const std::string &name) {
    return testutil::scratchDirectory("boardsim_gdb_") / name;
}

std::string hexOf(const std::string &text) {
    std::string out;
    char pair[3];
    for (unsigned char c : text) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        out += pair;
    }
    return out;
}

TEST(GdbServer, MalformedPacketsGetErrorsAndTheBoardKeepsItsState) {
    BoardsimUnderGdb sim(scratch("malformed.out"));
    GdbClient client(sim.port);
    const std::string registers = client.request("g");
    const std::string vectors = client.request("m0,8");
    ASSERT_EQ(vectors.size(), 16u);

    struct Case {
        const char *name;
        std::string bytes;
        char ack;
        const char *reply;  // nullptr: none
    };
    const Case cases[] = {
        {"bad checksum", "$g#00", '-', nullptr},
        {"checksum not hex", "$g#q1", '-', nullptr},
        {"longer than PacketSize", "$m" + std::string(5000, '0') + "#00", '+', "E02"},
        {"address not hex", GdbClient::frame("mxyz,4"), '+', "E01"},
        {"length missing", GdbClient::frame("m0"), '+', "E01"},
        {"address that maps nothing", GdbClient::frame("m30000000,4"), '+', "E14"},
        {"read that runs off the top", GdbClient::frame("mfffffffe,4"), '+', "E14"},
        {"write that maps nothing", GdbClient::frame("M30000000,1:00"), '+', "E14"},
        {"write data not hex", GdbClient::frame("M20000000,2:zzzz"), '+', "E01"},
        {"write data too short", GdbClient::frame("M20000000,4:00"), '+', "E01"},
        {"register that does not exist", GdbClient::frame("p11"), '+', "E01"},
        {"register value too short", GdbClient::frame("P0=01"), '+', "E01"},
        {"all registers too short", GdbClient::frame("G0011"), '+', "E01"},
        {"breakpoint kind", GdbClient::frame("Z0,100,7"), '+', "E01"},
        {"watchpoint of no bytes", GdbClient::frame("Z2,20000000,0"), '+', "E01"},
        {"binary write cut in an escape", GdbClient::frame("X20000000,1:}"), '+', "E03"},
        {"resume action", GdbClient::frame("vCont;q"), '+', "E01"},
        {"unknown packet", GdbClient::frame("qNoSuchThing"), '+', ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        client.sendRaw(c.bytes);
        EXPECT_EQ(client.readAck(), c.ack);
        if (c.reply) {
            EXPECT_EQ(client.readPacket(), c.reply);
        }
    }
    EXPECT_EQ(client.request("g"), registers);
    EXPECT_EQ(client.request("m0,8"), vectors);
    EXPECT_EQ(client.request("qRcmd," + hexOf("time")), "OK");
    EXPECT_NE(client.console.find("simulated time 0.000000000 s, 0 core cycles"), std::string::npos)
        << client.console;
    EXPECT_EQ(sim.serial(), "");  // nothing ran
}

TEST(GdbServer, AClientThatLeavesMidPacketLeavesTheBoardWorking) {
    BoardsimUnderGdb sim(scratch("leaving.out"));
    std::string registers;
    {
        GdbClient first(sim.port);
        registers = first.request("g");
        first.sendRaw("$m0,");
    }
    {
        GdbClient second(sim.port);
        second.sendRaw("$qSupported:multi");  // and gone
    }
    GdbClient client(sim.port);
    EXPECT_EQ(client.request("g"), registers);
    client.sendRaw(GdbClient::frame("vCont;c"));
    EXPECT_EQ(client.readAck(), '+');
    // Lines come out while it runs; the interrupt byte stops it with SIGINT.
    for (int i = 0; i < 3000 && sim.serial().find("AIN1: ") == std::string::npos; ++i) {  // 30 s: a guard
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(sim.serial().find("AIN1: "), std::string::npos);
    client.sendRaw("\x03");
    EXPECT_TRUE(std::regex_match(client.readPacket(), std::regex("T020f:[0-9a-f]{8};thread:1;")));
    const size_t lines = sim.serial().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim.serial().size(), lines);  // halted: nothing more comes
    client.sendRaw(GdbClient::frame("k"));
    EXPECT_EQ(client.readAck(), '+');
    EXPECT_EQ(sim.child.wait(), 0);
}

TEST(GdbServer, FaultsAndEndlessWaitsStopTheCoreWithASignal) {
    struct Case {
        const char *image;  // fixture, or empty for the product
        std::vector<std::string> options;
        const char *stop;        // the stop reply, a regular expression
        const char *diagnosis;   // part of it, on stderr and in gdb's console
    };
    const Case cases[] = {
        {"fault_unmapped_load", {}, "T0b0f:.*", "load from unmapped address"},
        {"fault_undefined", {}, "T040f:.*", "undefined instruction"},
        {"", {"--adc-stall", "--hang-timeout", "10ms"}, "T050f:.*", "waits forever"},
        {"", {"--duration", "5ms"}, "W00", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        BoardsimUnderGdb sim(scratch("fault.out"), c.options,
                             *c.image ? std::string(FIXTURE_DIR) + "/" + c.image + ".elf" : ADCSTREAM_ELF);
        GdbClient client(sim.port);
        client.sendRaw(GdbClient::frame("c"));
        EXPECT_EQ(client.readAck(), '+');
        const std::string stop = client.readPacket(10000);
        EXPECT_TRUE(std::regex_match(stop, std::regex(c.stop))) << stop;
        EXPECT_NE(client.console.find(c.diagnosis), std::string::npos) << client.console;
        sim.child.waitForErr(std::regex(c.diagnosis));
        if (stop.front() == 'T') {
            // Halted in the handler or the wait: the frame can be read, and
            // resuming does not run the ended board on.
            EXPECT_EQ(client.request("p19").size(), 8u);
            EXPECT_EQ(client.request("c"), stop);
            EXPECT_NE(client.console.find("the run has ended"), std::string::npos);
        }
    }
}

// While the core runs, a client that floods packets gets no answers and
// nothing of its flood is kept: the interrupt stops the run at once, and
// the next request gets its own answer, not a replay of the flood.
TEST(GdbServer, AFloodWhileRunningIsDroppedNotQueued) {
    BoardsimUnderGdb sim(scratch("flood.out"));
    GdbClient client(sim.port);
    EXPECT_EQ(client.request("QStartNoAckMode"), "OK");
    client.ackMode = false;
    client.sendRaw(GdbClient::frame("vCont;c"));
    std::string flood;
    for (int i = 0; i < 100000; ++i) flood += GdbClient::frame("?");
    client.sendRaw(flood);
    client.sendRaw(GdbClient::frame("m0,4"));
    client.sendRaw("\x03");
    EXPECT_TRUE(std::regex_match(client.readPacket(10000), std::regex("T020f:[0-9a-f]{8};thread:1;")));
    EXPECT_EQ(client.request("qC"), "QC1");
    EXPECT_EQ(client.request("qfThreadInfo"), "m1");
    client.sendRaw(GdbClient::frame("k"));
    EXPECT_EQ(sim.child.wait(), 0);
}

// An address other machines reach is served only when asked for, with a
// warning; any loopback address needs no flag.
TEST(GdbServer, AnAddressBeyondLoopbackWarns) {
    using boardsim::gdbtest::Child;
    Child open({BOARDSIM, "--gdb", "0.0.0.0:0", "--gdb-public", ADCSTREAM_ELF}, scratch("public.out"));
    open.waitForErr(std::regex(R"(gdb server on 0\.0\.0\.0:\d+)"));
    open.waitForErr(std::regex(R"(warning: the gdb server listens where other machines reach it)"));
    EXPECT_EQ(open.stop(), 0);
    Child loopback({BOARDSIM, "--gdb", "127.0.0.2:0", ADCSTREAM_ELF}, scratch("loopback.out"));
    loopback.waitForErr(std::regex(R"(gdb server on 127\.0\.0\.2:\d+)"));
    EXPECT_EQ(loopback.stop(), 0);
    EXPECT_EQ(loopback.err.find("warning"), std::string::npos) << loopback.err;
}

// Flash as the chip programs it: an erase sets a whole block to ones,
// programming only clears bits, and what was programmed stays over a reset.
TEST(GdbServer, FlashProgrammingClearsBitsAndSurvivesAReset) {
    BoardsimUnderGdb sim(scratch("flash.out"));
    GdbClient client(sim.port);
    const auto binary = [](std::initializer_list<int> bytes) {
        std::string out;
        for (const int b : bytes) out += static_cast<char>(b);
        return out;
    };
    EXPECT_EQ(client.request("vFlashErase:1000,400"), "OK");
    EXPECT_EQ(client.request("m1000,4"), "ffffffff");
    EXPECT_EQ(client.request("m13fc,4"), "ffffffff");
    EXPECT_EQ(client.request("vFlashWrite:1000:" + binary({0x0f, 0xf0, 0xff, 0x00})), "OK");
    EXPECT_EQ(client.request("m1000,4"), "0ff0ff00");
    EXPECT_EQ(client.request("vFlashWrite:1000:" + binary({0xf0, 0xf0, 0xf0, 0xf0})), "OK");
    EXPECT_EQ(client.request("m1000,4"), "00f0f000");
    EXPECT_EQ(client.request("vFlashDone"), "OK");
    EXPECT_EQ(client.request("qRcmd," + hexOf("reset halt")), "OK");
    EXPECT_EQ(client.request("m1000,4"), "00f0f000");
    EXPECT_EQ(client.request("vFlashErase:1000,400"), "OK");
    EXPECT_EQ(client.request("m1000,4"), "ffffffff");
    EXPECT_EQ(client.request("vFlashErase:1000,200"), "E01");
    EXPECT_EQ(client.request("vFlashWrite:20000000:ab"), "E14");
    // Flash stays read-only to plain memory writes.
    EXPECT_EQ(client.request("M1000,1:00"), "E14");
}

}  // namespace
