// The debugger protocol against a fake target: framing and acknowledgement,
// every command's replies to good and malformed requests, running, stopping
// and interrupting.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <vector>

#include "host/gdb_protocol.h"

namespace {

using boardsim::gdb::Session;
using boardsim::gdb::StopEvent;
using boardsim::gdb::WatchKind;

// 64 bytes of memory at 0x1000, registers that read as their number times
// 0x11 (d registers as 64-bit patterns), stops handed out from a script.
class FakeTarget : public boardsim::gdb::Target {
public:
    // Byte i of memory holds i, so address 0x103e reads back as 0x3e and a wrong offset shows in
    // the reply. Numbers for which registerSize gives 0 stay out of the map. Register 15 becomes
    // 0xff, sent as ff000000, and 25 becomes 0x1a9, sent as a9010000.
    FakeTarget() {
        for (unsigned i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i);
        for (unsigned n = 0; n < boardsim::gdb::kRegisterCount; ++n) {
            if (boardsim::gdb::registerSize(n)) registers[n] = n * 0x11ULL;
        }
        // Eight different bytes replace 32 * 0x11, so a d register sent in the wrong byte order or
        // cut to 32 bits would be noticed.
        registers[boardsim::gdb::kRegD0] = 0x0123456789abcdefULL;
    }
    std::optional<uint64_t> readRegister(unsigned number) override {
        auto found = registers.find(number);
        if (found == registers.end()) return std::nullopt;
        return found->second;
    }
    bool writeRegister(unsigned number, uint64_t value) override {
        // The count check has to come first: operator[] would otherwise create the missing
        // register, and later reads of it would succeed.
        if (!registers.count(number)) return false;
        registers[number] = value;
        return true;
    }
    bool readMemory(uint32_t address, std::span<uint8_t> out) override {
        // The end is exclusive. Two bytes at 0x103e end at 0x1040 and are allowed; four would end
        // at 0x1042 and are refused before anything is copied.
        if (address < kBase || address + out.size() > kBase + memory.size()) return false;
        std::copy_n(memory.begin() + (address - kBase), out.size(), out.begin());
        return true;
    }
    bool writeMemory(uint32_t address, std::span<const uint8_t> bytes) override {
        // The whole range is checked before the copy, so a refused write changes no byte.
        if (address < kBase || address + bytes.size() > kBase + memory.size()) return false;
        std::copy(bytes.begin(), bytes.end(), memory.begin() + (address - kBase));
        return true;
    }
    bool setBreakpoint(uint32_t address, bool on) override {
        // Both directions report whether the set changed: setting an address twice or removing one
        // that was not set returns false.
        return on ? breakpoints.insert(address).second : breakpoints.erase(address) != 0;
    }
    bool setWatchpoint(WatchKind kind, uint32_t address, uint32_t length, bool on) override {
        // The kind is part of the key, so watchpoints of different kinds on the same address and
        // length count as separate entries.
        const auto key = std::make_tuple(static_cast<int>(kind), address, length);
        return on ? watchpoints.insert(key).second : watchpoints.erase(key) != 0;
    }
    std::optional<StopEvent> resume(bool step) override {
        // The flag is recorded before the script is consulted, so slices counts every forward
        // call, including those that find no stop.
        slices.push_back(step);
        // An exhausted script means the target just keeps running; a test that sets no stops can
        // end the run only by interrupting it. A nullopt in the script gives the same answer but
        // uses up one entry.
        if (stops.empty()) return std::nullopt;
        auto stop = stops.front();
        stops.erase(stops.begin());
        return stop;
    }
    void reset() override { ++resets; }
    std::string time() override { return "simulated time 0.000000000 s, 0 cycles"; }
    bool setTrace(bool on) override {
        trace = on;
        return true;
    }
    bool eraseFlash(uint32_t address, uint32_t length) override {
        // The request is logged before the range check, so an erase past the end still appears in
        // erased. This lets a test tell a request refused here from one that never reached the
        // target.
        erased.emplace_back(address, length);
        return address + length <= kFlashEnd;
    }
    bool programFlash(uint32_t address, std::span<const uint8_t> bytes) override {
        // Unlike eraseFlash, this checks first and logs only accepted writes. Two bytes at 0x3ffff
        // end at 0x40001, one past kFlashEnd, and leave no entry.
        if (address + bytes.size() > kFlashEnd) return false;
        programmed.emplace_back(address, std::string(bytes.begin(), bytes.end()));
        return true;
    }

    static constexpr uint32_t kBase = 0x1000;
    std::array<uint8_t, 64> memory{};
    std::map<unsigned, uint64_t> registers;
    std::set<uint32_t> breakpoints;
    std::set<std::tuple<int, uint32_t, uint32_t>> watchpoints;
    std::vector<std::optional<StopEvent>> stops;  // nullopt: still running after that slice
    std::vector<bool> slices;                     // step flag of each slice run
    int resets = 0;
    bool trace = false;
    static constexpr uint32_t kFlashEnd = 0x40000;
    std::vector<std::pair<uint32_t, uint32_t>> erased;
    std::vector<std::pair<uint32_t, std::string>> programmed;
};

// Joins a Session to a FakeTarget and gathers whatever the session sends in out. The session is
// declared last because it is built from target and its callback appends to out, so both must
// exist before it and outlive it. The callback holds this, so a Fixture must stay where it was
// built.
struct Fixture {
    FakeTarget target;
    std::string out;
    Session session{target, [this](std::string_view data) { out += data; }};

    // The replies since the last call: acks as "+"/"-", packets as their data.
    std::vector<std::string> take() {
        std::vector<std::string> items;
        size_t at = 0;
        while (at < out.size()) {
            // A plus or minus counts as an acknowledgement only between packets; inside one it is
            // stepped over with the rest of the data below.
            if (out[at] == '+' || out[at] == '-') {
                items.emplace_back(1, out[at++]);
                continue;
            }
            EXPECT_EQ(out[at], '$') << out;
            // The first '#' after the '$' ends the data, because a '#' within the data is sent
            // escaped. The data is returned as sent, with any escapes still in it.
            const size_t hash = out.find('#', at);
            const std::string data = out.substr(at + 1, hash - at - 1);
            // The checksum of the bytes as sent, summed here.
            unsigned sum = 0;
            for (const char c : data) sum += static_cast<uint8_t>(c);
            char check[3];
            std::snprintf(check, sizeof check, "%02x", sum & 0xFF);
            EXPECT_EQ(out.substr(hash + 1, 2), check) << data;
            items.push_back(data);
            // Steps over the '#' and the two checksum digits to the next reply.
            at = hash + 3;
        }
        // Emptying the buffer makes each call return only what was sent since the one before.
        out.clear();
        return items;
    }
    // Sends one well-formed packet and returns the replies after its ack.
    std::vector<std::string> ask(std::string_view data) {
        // framePacket does the escaping, so data passed here must be plain. Tests that write the
        // escapes by hand send rawFrame output to the session instead.
        session.receive(boardsim::gdb::framePacket(data));
        auto items = take();
        EXPECT_FALSE(items.empty());
        // The ack is removed only if it is there, so this also works once acknowledgements are
        // off. A command that starts a run leaves an empty list: it is acked, and its reply comes
        // with the stop.
        if (!items.empty() && items.front() == "+") items.erase(items.begin());
        return items;
    }
    std::string askOne(std::string_view data) {
        const auto items = ask(data);
        // Any other count becomes a text such as "<0 replies>", which keeps silence apart from an
        // empty packet, returned as "". The comparison in the test then fails with the count in
        // view.
        return items.size() == 1 ? items.front() : "<" + std::to_string(items.size()) + " replies>";
    }
};

std::string hex(std::string_view text) { return boardsim::gdb::toHex(text); }

// A frame as sent, with no escaping.
std::string rawFrame(std::string_view data) {
    // Room for '#', two hex digits and the terminating NUL.
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", boardsim::gdb::checksum(data));
    return "$" + std::string(data) + tail;
}

// The same for a literal that holds a NUL.
template <size_t N>
std::string rawFrame(const char (&data)[N]) {
    // N counts the terminator, so N - 1 drops it and keeps any NUL inside the literal. Converting
    // the literal straight to a string_view would stop at the first NUL.
    return rawFrame(std::string_view(data, N - 1));
}

TEST(GdbFraming, AcksChecksumsAndMalformedFrames) {
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> replies;
    };
    // One byte over the limit. The 4097 bytes of 'm' (0x6d) sum to 0x6d modulo 256, so the 00
    // given here is wrong too; the expected replies are still an ack and E02, not the "-" that
    // asks for the frame again.
    const std::string tooLong = "$" + std::string(boardsim::gdb::kPacketSize + 1, 'm') + "#00";
    const Case cases[] = {
        {"good packet", "$qC#b4", {"+", "QC1"}},
        {"noise and acks before it", "+-xyz\x03$qC#b4", {"+", "QC1"}},
        {"bad checksum", "$qC#00", {"-"}},
        {"checksum not hex", "$qC#zz", {"-"}},
        {"checksum with a sign", "$qC#+4", {"-"}},
        {"longer than PacketSize", tooLong, {"+", "E02"}},
        {"escape cut off", rawFrame("X1000,1:}"), {"+", "E03"}},
        {"two packets in one read", "$qC#b4$qAttached#8f", {"+", "QC1", "+", "1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case, so a rejected or cut frame cannot affect the next one.
        Fixture f;
        f.session.receive(c.bytes);
        EXPECT_EQ(f.take(), c.replies);
    }
}

TEST(GdbFraming, ByteByByteIsTheSameAsWhole) {
    Fixture f;
    // Each receive call carries a single character, so the session has to keep a partial frame
    // between calls and reply just once, when the checksum is complete.
    for (char c : boardsim::gdb::framePacket("m1000,4")) f.session.receive(std::string_view(&c, 1));
    EXPECT_EQ(f.take(), (std::vector<std::string>{"+", "00010203"}));
}

TEST(GdbFraming, NoAckModeDropsAcknowledgements) {
    Fixture f;
    EXPECT_EQ(f.ask("QStartNoAckMode"), std::vector<std::string>{"OK"});
    f.session.receive(boardsim::gdb::framePacket("qC"));
    // take is used here because ask would strip a leading "+" and hide the very acknowledgement
    // that must be absent.
    EXPECT_EQ(f.take(), std::vector<std::string>{"QC1"});
}

// Replies as they go out, each written out by hand from the protocol's
// rules: '#', '$', '}' and '*' are sent as '}' and the byte xor 0x20, and
// the checksum is the sum of the bytes as sent, modulo 256.
TEST(GdbFraming, RepliesAreEscapedAndSummedAsSent) {
    struct Case {
        const char *name;
        std::string data;
        std::string frame;
    };
    // In the hash case, '#' is 0x23 and goes out as '}' and 0x03; 0x61 + 0x7d + 0x03 + 0x62 is
    // 0x143, hence 43. Its literal is split after \x03 because the hex escape would otherwise take
    // in the 'b' that follows.
    const Case cases[] = {
        {"plain", "OK", "$OK#9a"},
        {"empty", "", "$#00"},
        {"hash", "a#b", "$a}\x03" "b#43"},
        {"dollar", "$", "$}\x04#81"},
        {"brace", "}", "$}]#da"},
        {"star (not a run length)", "*", "$}\x0a#87"},
        {"all four", "#$}*", "$}\x03}\x04}]}\x0a#62"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(boardsim::gdb::framePacket(c.data), c.frame);
    }
}

TEST(GdbFraming, EscapedBytesInBinaryWrites) {
    Fixture f;
    // '#', '$', '}' and '*' arrive escaped as '}' and the byte xor 0x20.
    f.session.receive(rawFrame("X1000,4:}\x03}\x04}]}\x0a"));
    // The length 4 in the packet counts bytes after unescaping, although eight were sent; reading
    // the memory back shows the decoded values.
    EXPECT_EQ(f.take(), (std::vector<std::string>{"+", "OK"}));
    EXPECT_EQ(f.askOne("m1000,4"), hex("#$}*"));
}

TEST(GdbCommands, RepliesToGoodAndMalformedRequests) {
    struct Case {
        const char *packet;
        const char *reply;  // a regular expression
    };
    // An empty reply means the request is not supported, E01 that it is malformed or names
    // something that does not exist, and E14 that the memory could not be reached. The limit on m
    // comes from the hex reply: 0x801 bytes need 4098 digits, more than the 4096 of PacketSize.
    const Case cases[] = {
        {"qSupported:multiprocess+;swbreak+",
         "PacketSize=1000;qXfer:features:read\\+;qXfer:memory-map:read\\+;QStartNoAckMode\\+;"
         "vContSupported\\+"},
        {"vMustReplyEmpty", ""},
        {"qTStatus", ""},
        {"qfThreadInfo", "m1"},
        {"qsThreadInfo", "l"},
        {"qC", "QC1"},
        {"qAttached:1", "1"},
        {"Hg0", "OK"},
        {"Hc-1", "OK"},
        {"Hx", ""},
        {"vCont?", "vCont;c;C;s;S"},
        {"?", "T05(0f:ff000000;)thread:1;"},
        {"p0", "00000000"},
        {"pf", "ff000000"},
        {"p19", "a9010000"},          // xpsr, number 25
        {"p20", "efcdab8967452301"},  // d0
        {"p10", "E01"},               // 16-24 are no registers
        {"p31", "E01"},
        {"pzz", "E01"},
        {"P1=78563412", "OK"},
        {"P1=7856", "E01"},
        {"P1=zz563412", "E01"},
        {"P10=00000000", "E01"},
        {"P1", "E01"},
        {"G00", "E01"},
        {"m1000,4", "00010203"},
        {"m103e,2", "3e3f"},
        {"m103e,4", "E14"},  // runs past the memory
        {"m0,4", "E14"},
        {"mzz,4", "E01"},
        {"m1000", "E01"},
        {"m1000,0", "E01"},
        {"m1000,801", "E01"},  // more than a reply can carry
        {"M1000,2:aabb", "OK"},
        {"M1000,2:aa", "E01"},
        {"M1000,2:zzzz", "E01"},
        {"M0,1:00", "E14"},
        {"M1000,2", "E01"},
        {"X1000,0:", "OK"},
        {"X1000,2:a", "E01"},
        {"Z0,800,2", "OK"},
        {"Z1,802,3", "OK"},
        {"Z0,800,4", "E01"},
        {"z0,900,2", "E01"},
        {"Z0,zz,2", "E01"},
        {"Z2,1000,4", "OK"},
        {"Z3,1000,4", "OK"},
        {"Z4,1000,4", "OK"},
        {"Z2,1000,0", "E01"},
        {"Z5,1000,4", ""},
        {"Z22,1000,4", "E01"},
        {"qXfer:features:read:other.xml:0,100", "E00"},
        {"qXfer:features:read:target.xml:zz", "E01"},
        {"qXfer:memory-map:read::0,1000", "l<\\?xml(.|\\n)*type=\"flash\"(.|\\n)*</memory-map>\\n"},
        {"qXfer:bogus:read::0,10", ""},
        {"qRcmd,zz", "E01"},
        {"vCont;x", "E01"},
        {"vCont;c:2", "E01"},
        {"vCont;C", "E01"},
        {"cxyz", "E01"},
        {"qBogus", ""},
        {"!", ""},
    };
    // All rows share one session and one target, so their order matters: m1000,4 must come before
    // the M row that changes those bytes, and the checks after the loop see the sum of all rows.
    Fixture f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.packet);
        const std::string reply = f.askOne(c.packet);
        // regex_match must cover the whole reply, so an empty pattern accepts only an empty reply.
        EXPECT_TRUE(std::regex_match(reply, std::regex(c.reply))) << reply;
        // Holds after every row, so a malformed c or vCont must not start the target.
        EXPECT_FALSE(f.session.running());
    }
    // Register values travel low byte first, so 78563412 is stored as 0x12345678. The bad P1,
    // M1000 and X1000 rows follow the good ones, so these values also show that a refused request
    // wrote nothing.
    EXPECT_EQ(f.target.registers[1], 0x12345678u);
    EXPECT_EQ(f.target.memory[0], 0xAA);
    EXPECT_EQ(f.target.memory[1], 0xBB);
    // Z0 and Z1 both end up in setBreakpoint, and the Z0 with length 4 added nothing.
    EXPECT_EQ(f.target.breakpoints, (std::set<uint32_t>{0x800, 0x802}));
    // One each for Z2, Z3 and Z4 on the same address; the zero length and the unknown types left
    // no entry.
    EXPECT_EQ(f.target.watchpoints.size(), 3u);
}

// gdb's `load`: whole erase blocks of the memory map, binary writes escaped
// as in `X`, then done.
TEST(GdbCommands, FlashEraseWriteAndDone) {
    struct Case {
        const char *name;
        std::string bytes;  // the frame as gdb sends it
        const char *reply;
    };
    // a, '#', '}', NUL, b
    static constexpr char kEscapedWrite[] = "vFlashWrite:10:a}\x03}]\0b";
    // With blocks of 0x400, a start of 0x200 or a length of 0x300 is malformed and gets E01. The
    // erase at 0x40000 is well aligned, so only the target can refuse it, which gives E14.
    const Case cases[] = {
        {"erase a block", rawFrame("vFlashErase:400,400"), "OK"},
        {"erase two", rawFrame("vFlashErase:0,800"), "OK"},
        {"erase from mid-block", rawFrame("vFlashErase:200,400"), "E01"},
        {"erase part of a block", rawFrame("vFlashErase:0,300"), "E01"},
        {"erase nothing", rawFrame("vFlashErase:0,0"), "E01"},
        {"erase past flash", rawFrame("vFlashErase:40000,400"), "E14"},
        {"write with escapes", rawFrame(kEscapedWrite), "OK"},
        {"write past flash", rawFrame("vFlashWrite:3ffff:ab"), "E14"},
        {"write without an address", rawFrame("vFlashWrite:zz:ab"), "E01"},
        {"write without data's colon", rawFrame("vFlashWrite:10"), "E01"},
        {"done", rawFrame("vFlashDone"), "OK"},
    };
    Fixture f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        f.session.receive(c.bytes);
        EXPECT_EQ(f.take(), (std::vector<std::string>{"+", c.reply}));
    }
    // The misaligned and empty erases are missing because the session turned them down before
    // calling the target. The last entry is the erase the target itself refused, since FakeTarget
    // logs before it checks.
    EXPECT_EQ(f.target.erased, (std::vector<std::pair<uint32_t, uint32_t>>{{0x400, 0x400}, {0, 0x800}, {0x40000, 0x400}}));
    ASSERT_EQ(f.target.programmed.size(), 1u);
    // The length 5 is given because the expected bytes hold a NUL, at which a plain literal would
    // end.
    EXPECT_EQ(f.target.programmed[0], std::make_pair(uint32_t{0x10}, std::string("a#}\0b", 5)));
    // The memory map gives flash its erase block.
    EXPECT_NE(boardsim::gdb::memoryMap().find(R"(<property name="blocksize">0x400</property>)"), std::string::npos);
}

TEST(GdbCommands, AllRegistersReadAndWriteInDescriptionOrder) {
    Fixture f;
    const std::string all = f.askOne("g");
    // r0-r15, xpsr, six system registers, d0-d15, fpscr.
    ASSERT_EQ(all.size(), 2u * (16 * 4 + 4 + 6 * 4 + 16 * 8 + 4));
    EXPECT_EQ(all.substr(15 * 8, 8), "ff000000");       // pc
    EXPECT_EQ(all.substr(16 * 8, 8), "a9010000");       // xpsr follows pc
    EXPECT_EQ(all.substr(23 * 8, 16), "efcdab8967452301");  // d0 after control
    std::string changed = all;
    changed.replace(0, 8, "04030201");
    EXPECT_EQ(f.askOne("G" + changed), "OK");
    EXPECT_EQ(f.target.registers[0], 0x01020304u);
    // The length must match exactly: one byte too many is refused here, and one too few on the
    // next line.
    EXPECT_EQ(f.askOne("G" + changed + "00"), "E01");
    EXPECT_EQ(f.askOne("G" + changed.substr(2)), "E01");
}

TEST(GdbCommands, TargetDescriptionReadInPieces) {
    Fixture f;
    std::string document;
    // The step of 100 has to equal the 64 in the request, which is hexadecimal, as is the offset;
    // otherwise the pieces would overlap or leave gaps.
    for (size_t offset = 0;; offset += 100) {
        char request[64];
        std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%zx,64", offset);
        const std::string reply = f.askOne(request);
        ASSERT_FALSE(reply.empty());
        // The first character is not part of the document: 'm' says that more follows and 'l'
        // marks the last piece.
        document += reply.substr(1);
        if (reply.front() == 'l') break;
        // An error reply stops the test here; without this check the loop would go on asking.
        ASSERT_EQ(reply.front(), 'm');
    }
    EXPECT_EQ(document, boardsim::gdb::targetDescription());
    for (const char *feature : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.m-system", "org.gnu.gdb.arm.vfp"}) {
        EXPECT_NE(document.find(feature), std::string::npos) << feature;
    }
    EXPECT_NE(document.find(R"(<reg name="xpsr" bitsize="32" regnum="25"/>)"), std::string::npos);
}

TEST(GdbCommands, MonitorCommandsAnswerThroughConsolePackets) {
    struct Case {
        const char *command;
        const char *output;  // part of what it prints
    };
    const Case cases[] = {
        {"help", "reset halt"},
        {"time", "simulated time 0.000000000 s, 0 cycles"},
        {"reset halt", "maintenance flush register-cache"},
        {"  reset  ", "maintenance flush register-cache"},
        {"trace on", "trace on"},
        {"frobnicate", "unknown monitor command 'frobnicate'"},
    };
    Fixture f;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // The command is sent as hex and its output comes back as 'O' packets, also in hex, before
        // the final OK. The text is joined first because it may be spread over several packets.
        const auto replies = f.ask("qRcmd," + hex(c.command));
        ASSERT_GE(replies.size(), 2u);
        EXPECT_EQ(replies.back(), "OK");
        std::string text;
        for (size_t i = 0; i + 1 < replies.size(); ++i) {
            ASSERT_EQ(replies[i].front(), 'O');
            text += *boardsim::gdb::fromHex(replies[i].substr(1));
        }
        EXPECT_NE(text.find(c.output), std::string::npos) << text;
    }
    // "reset halt" and the padded "reset" each reset the target once; "help" only mentions it.
    EXPECT_EQ(f.target.resets, 2);
    EXPECT_TRUE(f.target.trace);
}

TEST(GdbRunning, ContinueStepInterruptAndStops) {
    // The events differ from a default StopEvent, which is reported as T05, only in the fields set
    // here. An Access watch is named awatch in the reply, with its address in hex.
    StopEvent watch;
    watch.watchAddress = 0x1004;
    watch.watch = WatchKind::Access;
    StopEvent fault;
    fault.signal = boardsim::gdb::kSigSegv;
    fault.message = "boardsim: fault\n";
    StopEvent exited;
    exited.exited = true;
    exited.exitCode = 3;
    struct Case {
        const char *name;
        const char *packet;
        std::vector<std::optional<StopEvent>> stops;
        bool interrupt;            // 0x03 after the first slice
        std::vector<bool> slices;  // the slices run, by step flag
        std::vector<std::string> replies;
    };
    // Replies start with the signal in hex: 05 for a plain stop, 02 for an interrupt and 0b, which
    // is 11, for the fault. A message goes out as an 'O' packet ahead of its stop reply, and an
    // exit gives W and the code in place of a T packet.
    const Case cases[] = {
        {"step", "vCont;s:1;c", {StopEvent{}}, false, {true}, {"T050f:ff000000;thread:1;"}},
        {"step of all threads", "vCont;s", {StopEvent{}}, false, {true}, {"T050f:ff000000;thread:1;"}},
        {"step with a signal", "vCont;S05", {StopEvent{}}, false, {true}, {"T050f:ff000000;thread:1;"}},
        {"plain step", "s", {StopEvent{}}, false, {true}, {"T050f:ff000000;thread:1;"}},
        {"continue to a breakpoint", "vCont;c", {std::nullopt, std::nullopt, StopEvent{}}, false,
         {false, false, false}, {"T050f:ff000000;thread:1;"}},
        {"continue to a watchpoint", "c", {watch}, false, {false},
         {"T050f:ff000000;awatch:1004;thread:1;"}},
        {"interrupted", "vCont;c", {std::nullopt}, true, {false}, {"T020f:ff000000;thread:1;"}},
        {"fault", "vCont;c", {fault}, false, {false},
         {"O" + hex("boardsim: fault\n"), "T0b0f:ff000000;thread:1;"}},
        {"end of the run", "vCont;c", {exited}, false, {false}, {"W03"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.target.stops = c.stops;
        // Resuming is only acknowledged. The stop reply comes later, out of runSlice, and take
        // picks it up at the end.
        EXPECT_EQ(f.ask(c.packet), std::vector<std::string>{});
        EXPECT_TRUE(f.session.running());
        // The bound of 10 keeps a session that fails to stop from hanging the test.
        for (size_t i = 0; f.session.running() && i < 10; ++i) {
            f.session.runSlice();
            if (c.interrupt) f.session.receive("\x03");
        }
        EXPECT_FALSE(f.session.running());
        // For the interrupted case this also shows that the target is not resumed again once the
        // 0x03 has arrived.
        EXPECT_EQ(f.target.slices, c.slices);
        EXPECT_EQ(f.take(), c.replies);
    }
}

// While the target runs gdb sends only an interrupt. Anything else is read
// and dropped, unanswered and not kept: a flood leaves nothing to replay
// after the stop, and the run goes on meanwhile.
TEST(GdbRunning, PacketsDuringARunAreDroppedNotKept) {
    Fixture f;
    // Three slices are needed to reach the stop: one before the flood and two after it, so the
    // packets arrive in mid-run.
    f.target.stops = {std::nullopt, std::nullopt, StopEvent{}};
    f.ask("c");
    f.session.runSlice();
    std::string flood;
    for (int i = 0; i < 20000; ++i) flood += boardsim::gdb::framePacket("?");
    f.session.receive(flood);
    f.session.receive(boardsim::gdb::framePacket("m1000,4"));
    // Not even a "+" goes out for the dropped packets.
    EXPECT_EQ(f.take(), std::vector<std::string>{});
    EXPECT_TRUE(f.session.running());
    f.session.runSlice();
    f.session.runSlice();
    EXPECT_EQ(f.take(), (std::vector<std::string>{"T050f:ff000000;thread:1;"}));
    // The 20000 '?' packets of the flood and the single memory read.
    EXPECT_EQ(f.session.droppedWhileRunning(), 20001u);
    // Halted again, the same packets get their answers.
    EXPECT_EQ(f.askOne("m1000,4"), "00010203");
}

// vCtrlC, the interrupt as a packet, stops the run like the 0x03 byte.
TEST(GdbRunning, VCtrlCInterruptsARun) {
    Fixture f;
    // No stops are scripted, so nothing but the interrupt can end this run.
    f.ask("vCont;c");
    f.session.runSlice();
    f.session.receive(boardsim::gdb::framePacket("vCtrlC"));
    f.session.runSlice();
    // Unlike the bare 0x03 byte, the packet gets an ack and an OK of its own before the stop
    // reply.
    EXPECT_EQ(f.take(), (std::vector<std::string>{"+", "OK", "T020f:ff000000;thread:1;"}));
    EXPECT_FALSE(f.session.running());
    // The second runSlice reports the stop without resuming the target, so only the first slice is
    // recorded.
    EXPECT_EQ(f.target.slices, std::vector<bool>{false});
}

TEST(GdbRunning, AfterTheRunEndsOnlyQueriesAnswer) {
    Fixture f;
    StopEvent exited;
    exited.exited = true;
    f.target.stops = {exited};
    f.ask("c");
    f.session.runSlice();
    EXPECT_EQ(f.take(), std::vector<std::string>{"W00"});
    // The exit status can be asked for again, while resuming or reading memory gives E04, as there
    // is no target left to act on.
    EXPECT_EQ(f.askOne("?"), "W00");
    EXPECT_EQ(f.askOne("c"), "E04");
    EXPECT_EQ(f.askOne("m1000,1"), "E04");
    EXPECT_EQ(f.session.state(), Session::State::Exited);
}

TEST(GdbRunning, DetachAndKillEndTheSession) {
    Fixture f;
    EXPECT_EQ(f.askOne("D"), "OK");
    EXPECT_EQ(f.session.state(), Session::State::Detached);
    // A second fixture is needed because the first session is already detached. Unlike D, k gets
    // only its ack and no reply packet.
    Fixture g;
    g.session.receive(boardsim::gdb::framePacket("k"));
    EXPECT_EQ(g.take(), std::vector<std::string>{"+"});
    EXPECT_EQ(g.session.state(), Session::State::Killed);
}

// A target that runs backwards: bs and bc offered and answered, the start
// of its history in the stop reply; one that does not gets neither.
class ReversibleTarget : public FakeTarget {
public:
    bool reversible() const override { return true; }
    // Always answers with a stop, never with "still running", so a single runSlice finishes a
    // reverse command.
    StopEvent reverse(bool step) override {
        backwards.push_back(step);
        return backStop;
    }
    std::string history() override { return "history: 3 snapshots\n"; }
    StopEvent backStop;
    std::vector<bool> backwards;
};

TEST(GdbReverse, BsAndBcOnATargetThatRunsBackwards) {
    StopEvent begin;
    begin.historyBegin = true;
    StopEvent watch;
    watch.watchAddress = 0x1004;
    struct Case {
        const char *name;
        const char *packet;
        StopEvent stop;
        std::vector<bool> backwards;
        std::string reply;
    };
    const Case cases[] = {
        {"step back", "bs", StopEvent{}, {true}, "T050f:ff000000;thread:1;"},
        {"back to a watchpoint", "bc", watch, {false}, "T050f:ff000000;watch:1004;thread:1;"},
        {"back to the start", "bc", begin, {false}, "T050f:ff000000;replaylog:begin;thread:1;"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built by hand because Fixture holds a plain FakeTarget, which does not offer reverse
        // execution.
        ReversibleTarget target;
        target.backStop = c.stop;
        std::string out;
        Session session(target, [&out](std::string_view data) { out += data; });
        session.receive(boardsim::gdb::framePacket(c.packet));
        // bs and bc start a run as c and s do: the packet is only acknowledged here, and the
        // target moves when runSlice is called.
        EXPECT_TRUE(session.running());
        session.runSlice();
        EXPECT_FALSE(session.running());
        EXPECT_EQ(target.backwards, c.backwards);
        EXPECT_TRUE(target.slices.empty());  // nothing ran forward
        // Compares the raw output whole, so an extra packet or a second ack would fail as well.
        EXPECT_EQ(out, "+" + boardsim::gdb::framePacket(c.reply));
    }
    ReversibleTarget target;
    std::string out;
    Session session(target, [&out](std::string_view data) { out += data; });
    session.receive(boardsim::gdb::framePacket("qSupported:multiprocess+"));
    EXPECT_NE(out.find("ReverseStep+;ReverseContinue+"), std::string::npos) << out;
    out.clear();
    session.receive(boardsim::gdb::framePacket("bx"));
    // An unknown letter after b gets the empty "not supported" reply even on a target that can run
    // backwards.
    EXPECT_EQ(out, "+" + boardsim::gdb::framePacket(""));
}

TEST(GdbReverse, ATargetWithoutHistoryOffersNoReverse) {
    Fixture f;
    EXPECT_EQ(f.askOne("qSupported:multiprocess+").find("Reverse"), std::string::npos);
    // The empty reply tells gdb that the packet is not supported, and the session must stay halted
    // afterwards.
    EXPECT_EQ(f.askOne("bs"), "");
    EXPECT_EQ(f.askOne("bc"), "");
    EXPECT_FALSE(f.session.running());
}

}  // namespace
