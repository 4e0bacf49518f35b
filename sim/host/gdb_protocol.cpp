/*
 * Serves one debugger connection in the gdb remote protocol: bytes enter through receive(),
 * replies leave through the send callback, and the Target does the work on the core. onByte() cuts
 * the stream into packets, onPacket() checks, acknowledges and unescapes them, and dispatch()
 * picks a handler whose returned string becomes the reply. A continue, step or reverse packet just
 * marks the session Running; the owner must then call runSlice() repeatedly until the target stops
 * and the stop reply goes out. Framing and session state are kept between calls, so a packet may
 * arrive split at any byte.
 */
#include "host/gdb_protocol.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <cstdio>
#include <vector>

#include "chip/memory_map.h"

namespace boardsim::gdb {

namespace {

// Data bytes of console text per 'O' packet: two hex digits each, and the 'O'.
constexpr size_t kConsoleChunk = (kPacketSize - 1) / 2;

// A register without regnum takes the number after the one before it: r0 to pc are 0 to 15, msp to
// control 26 to 31, d0 to d15 32 to 47, fpscr 48. Numbers and sizes must agree with
// registerSize(), because 'g' and 'G' packets carry bare values in number order, with no names to
// tell them apart.
constexpr const char kTargetXml[] = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32" regnum="25"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr" regnum="26"/>
    <reg name="psp" bitsize="32" type="data_ptr"/>
    <reg name="primask" bitsize="32" group="system"/>
    <reg name="basepri" bitsize="32" group="system"/>
    <reg name="faultmask" bitsize="32" group="system"/>
    <reg name="control" bitsize="32" group="system"/>
  </feature>
  <feature name="org.gnu.gdb.arm.vfp">
    <reg name="d0" bitsize="64" type="ieee_double" regnum="32"/>
    <reg name="d1" bitsize="64" type="ieee_double"/>
    <reg name="d2" bitsize="64" type="ieee_double"/>
    <reg name="d3" bitsize="64" type="ieee_double"/>
    <reg name="d4" bitsize="64" type="ieee_double"/>
    <reg name="d5" bitsize="64" type="ieee_double"/>
    <reg name="d6" bitsize="64" type="ieee_double"/>
    <reg name="d7" bitsize="64" type="ieee_double"/>
    <reg name="d8" bitsize="64" type="ieee_double"/>
    <reg name="d9" bitsize="64" type="ieee_double"/>
    <reg name="d10" bitsize="64" type="ieee_double"/>
    <reg name="d11" bitsize="64" type="ieee_double"/>
    <reg name="d12" bitsize="64" type="ieee_double"/>
    <reg name="d13" bitsize="64" type="ieee_double"/>
    <reg name="d14" bitsize="64" type="ieee_double"/>
    <reg name="d15" bitsize="64" type="ieee_double"/>
    <reg name="fpscr" bitsize="32" type="int" group="float"/>
  </feature>
</target>
)";

// Sent for "help" and for an empty command; the names here have to be kept in step with the
// comparisons in monitor().
constexpr const char kMonitorHelp[] =
    "monitor commands:\n"
    "  help           this list\n"
    "  reset          the board back to its reset state, devices included; the core\n"
    "                 holds at the reset vector until gdb resumes it\n"
    "  reset halt     the same (the core only runs when gdb resumes it)\n"
    "  time           simulated time and cycle count\n"
    "  trace on|off   the trace of ROM operations (to the --trace file, else stderr)\n"
    "  history        how far back reverse-stepi/reverse-continue can go, and what it costs\n";

// Hex without a prefix, and the whole text must be digits: "1f" gives 31, while "1g" and "0x1f"
// stop early and give nothing. Sixteen digits are the most that fit 64 bits.
std::optional<uint64_t> parseNumber(std::string_view text) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A value above 32 bits is refused, not cut: "100000000" would otherwise turn into address 0.
std::optional<uint32_t> parseAddress(std::string_view text) {
    const auto value = parseNumber(text);
    if (!value || *value > 0xFFFFFFFF) return std::nullopt;
    return static_cast<uint32_t>(*value);
}

// "addr,length" with optional ":data" after it.
struct Range {
    uint32_t address = 0;
    uint32_t length = 0;
    // Points into the packet text it was parsed from, so it must not outlive that.
    std::string_view data;
};

// Splits at the first comma and, with data, at the first colon after it, so binary data may itself
// hold commas and colons: "20000000,4:deadbeef" gives address 0x20000000, length 4 and eight
// digits of data. The length is passed on as sent; the callers decide about zero and compare it
// with the data.
std::optional<Range> parseRange(std::string_view args, bool withData) {
    const size_t comma = args.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view lengthText = args.substr(comma + 1);
    Range range;
    if (withData) {
        const size_t colon = lengthText.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        range.data = lengthText.substr(colon + 1);
        lengthText = lengthText.substr(0, colon);
    }
    const auto address = parseAddress(args.substr(0, comma));
    const auto length = parseAddress(lengthText);
    if (!address || !length) return std::nullopt;
    range.address = *address;
    range.length = *length;
    return range;
}

// A register's value, little-endian, as hex.
std::string littleEndianHex(uint64_t value, size_t size) {
    std::string out;
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
        // The shift takes the lowest byte first: 0x08000123 in 4 bytes becomes "23010008".
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>((value >> (8 * i)) & 0xFF));
        out += pair;
    }
    return out;
}

// The reverse of littleEndianHex(). The digit count must match the register's size exactly, so a
// short value is refused and not padded with zeros.
std::optional<uint64_t> fromLittleEndianHex(std::string_view hex, size_t size) {
    if (hex.size() != 2 * size) return std::nullopt;
    const auto bytes = fromHex(hex);
    if (!bytes) return std::nullopt;
    uint64_t value = 0;
    // The inner cast to uint8_t matters where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and set the bits of the bytes above it.
    for (size_t i = 0; i < size; ++i) value |= static_cast<uint64_t>(static_cast<uint8_t>((*bytes)[i])) << (8 * i);
    return value;
}

// Removes the '}' escapes of binary data; nothing when one is cut off.
std::optional<std::string> unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '}') {
            out += raw[i];
        } else if (++i < raw.size()) {
            // The condition has already moved i on to the escaped byte, so that byte is not looked
            // at again. '#' (0x23) travels as '}' and 0x03, and 0x03 ^ 0x20 gives 0x23 back.
            out += static_cast<char>(raw[i] ^ 0x20);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The thread a vCont action names is ours: none, all (-1), any (0) or 1.
bool forOurThread(std::string_view thread) {
    if (thread.empty()) return true;
    if (thread.front() == 'p') {
        // The multiprocess form names a process and a thread; the thread part alone counts, and a
        // process by itself stands for all its threads: "p1.1" gives "1", "p1" gives "-1".
        const size_t dot = thread.find('.');
        thread = dot == std::string_view::npos ? std::string_view("-1") : thread.substr(dot + 1);
    }
    return thread == "-1" || thread == "0" || thread == "1";
}

// Text of nothing but spaces and tabs gives an empty string, which monitor() takes as a request
// for help.
std::string trimmed(std::string_view text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(" \t");
    return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

// Size in bytes. 0 marks a number with no register behind it, such as the gap between pc and xpsr
// (16 to 24); the register packets skip or refuse those.
size_t registerSize(unsigned number) {
    if (number <= kRegPc || (number >= kRegXpsr && number < kRegD0) || number == kRegFpscr) return 4;
    if (number >= kRegD0 && number < kRegFpscr) return 8;
    return 0;
}

std::string toHex(std::span<const uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::string toHex(std::string_view text) {
    return toHex(std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

// Empty input is valid and gives an empty string; an odd digit count or a character that is not
// hex gives nothing.
std::optional<std::string> fromHex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        uint8_t value = 0;
        const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        // The end check catches a bad second digit: "1g" parses as 1 without an error, but stops
        // one character early.
        if (error != std::errc() || end != hex.data() + i + 2) return std::nullopt;
        out += static_cast<char>(value);
    }
    return out;
}

// The sum modulo 256 of the bytes as they travel, escapes included: "OK" is 0x4f + 0x4b = 0x9a, so
// it goes out as "$OK#9a".
uint8_t checksum(std::string_view data) {
    return static_cast<uint8_t>(std::accumulate(data.begin(), data.end(), 0u, [](unsigned sum, char c) {
        return sum + static_cast<uint8_t>(c);
    }));
}

// Empty data gives "$#00", which gdb reads as "not supported"; dispatch() relies on that for
// packets it does not know.
std::string framePacket(std::string_view data) {
    std::string body;
    body.reserve(data.size() + 4);
    for (char c : data) {
        // These bytes have a meaning of their own in a reply: '$' and '#' frame it, '}' escapes,
        // and '*' would be read as a run-length repeat.
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            body += '}';
            body += static_cast<char>(c ^ 0x20);
        } else {
            body += c;
        }
    }
    char tail[4];
    // Taken over the escaped body, since the receiver sums what it gets before it removes the
    // escapes.
    std::snprintf(tail, sizeof tail, "#%02x", checksum(body));
    return "$" + body + tail;
}

std::string targetDescription() { return kTargetXml; }

// The flash entry makes gdb load a program there with vFlash packets instead of plain memory
// writes, and its blocksize is the unit flash() then insists on. By default gdb refuses addresses
// outside the map, so a range it should reach has to be listed.
std::string memoryMap() {
    // snprintf cuts what does not fit, so another region may need a larger buffer.
    char text[640];
    std::snprintf(text, sizeof text,
                  "<?xml version=\"1.0\"?>\n"
                  "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                  "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
                  "<memory-map>\n"
                  "  <memory type=\"flash\" start=\"0x%x\" length=\"0x%x\">\n"
                  "    <property name=\"blocksize\">0x%x</property>\n"
                  "  </memory>\n"
                  "  <memory type=\"rom\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "  <memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "  <memory type=\"ram\" start=\"0x40000000\" length=\"0x20000000\"/>\n"
                  "  <memory type=\"ram\" start=\"0xe0000000\" length=\"0x100000\"/>\n"
                  "</memory-map>\n",
                  kFlashBase, kFlashSize, kFlashEraseBlock, kRomBase, kRomSize, kSramBase, kSramSize);
    return text;
}

Session::Session(Target &target, Send send) : target_(target), send_(std::move(send)) {}

void Session::receive(std::string_view bytes) {
    for (char c : bytes) {
        // Tested before each byte, because a detach or kill packet may be followed by more bytes
        // in the same chunk; those are dropped.
        if (state_ == State::Detached || state_ == State::Killed) return;
        onByte(c);
    }
}

void Session::onByte(char c) {
    switch (frame_) {
        case Frame::Idle:
            if (c == '$') {
                frame_ = Frame::Data;
                data_.clear();
            } else if (c == 0x03) {
                // Kept for the next runSlice(). While the core is halted there is nothing to
                // interrupt, and a flag left set would stop the next run before it began.
                if (state_ == State::Running) interruptPending_ = true;
            }
            // '+' and '-' acknowledge our replies; anything else is noise
            // between packets.
            return;
        case Frame::Data:
            // Tested before the size limit, so a packet of exactly kPacketSize bytes is still
            // taken; one byte more moves to Skip and the rest is no longer stored.
            if (c == '#') {
                frame_ = Frame::Check1;
                check_.clear();
            } else if (data_.size() == kPacketSize) {
                frame_ = Frame::Skip;
            } else {
                data_ += c;
            }
            return;
        case Frame::Check1:
            check_ += c;
            frame_ = Frame::Check2;
            return;
        case Frame::Check2: {
            check_ += c;
            frame_ = Frame::Idle;
            // Two characters are in by now. The sum is compared over data_ with its escapes still
            // in place, the same way framePacket() computes it.
            const auto sum = parseNumber(check_);
            const bool ok = check_.find_first_of("+-") == std::string::npos && sum &&
                            *sum == checksum(data_);
            onPacket(data_, ok);
            return;
        }
        case Frame::Skip:
            // An oversized packet is read through its '#' and both checksum digits before the one
            // error reply. It is acknowledged as well, or gdb would send the same packet again.
            if (c == '#') frame_ = Frame::SkipCheck1;
            return;
        case Frame::SkipCheck1:
            frame_ = Frame::SkipCheck2;
            return;
        case Frame::SkipCheck2:
            frame_ = Frame::Idle;
            if (ackMode_) send_("+");
            reply("E02");  // longer than the PacketSize we offered
            return;
    }
}

void Session::onPacket(const std::string &raw, bool checksumOk) {
    if (state_ == State::Running) {
        // gdb sends nothing but the interrupt while the target runs (or,
        // in its newer form, vCtrlC). Anything else is read and dropped,
        // unanswered: kept, a client's flood would grow without limit.
        if (checksumOk && raw == "vCtrlC") {
            if (ackMode_) send_("+");
            reply("OK");
            // Set after the OK, which answers the vCtrlC packet itself; the stop reply follows
            // separately from the next runSlice().
            interruptPending_ = true;
        } else {
            ++droppedWhileRunning_;
        }
        return;
    }
    // Without acknowledgements there is no way to ask for the packet again;
    // it is taken as it came, as gdb's own server does.
    if (ackMode_) {
        if (!checksumOk) {
            // Asks gdb to send the packet again; nothing has been carried out yet, so the repeat
            // has no double effect.
            send_("-");
            return;
        }
        send_("+");
    }
    // Undone once for the whole packet, after the checksum. The handlers of 'X' and vFlashWrite
    // therefore get plain bytes and must not unescape again.
    const auto packet = unescape(raw);
    if (!packet) {
        reply("E03");
        return;
    }
    dispatch(*packet);
}

void Session::reply(std::string_view data) { send_(framePacket(data)); }

// Cuts the text into 'O' packets that fit the packet size; hex digits need no escapes, so they do
// not grow in framePacket(). Empty text sends nothing, which lets reportStop() pass on an empty
// message.
void Session::console(std::string_view text) {
    for (size_t at = 0; at < text.size(); at += kConsoleChunk) {
        reply("O" + toHex(text.substr(at, kConsoleChunk)));
    }
}

// Builds "Wxx" for an ended run and "Txx" with details for a halt. Signal 5 with pc at 0x08000123,
// for example, gives "T050f:23010008;thread:1;". Both numbers are cut to their low 8 bits, so exit
// code 257 shows as "W01".
std::string Session::stopReply(const StopEvent &stop) const {
    char head[8];
    if (stop.exited) {
        std::snprintf(head, sizeof head, "W%02x", static_cast<unsigned>(stop.exitCode & 0xFF));
        return head;
    }
    std::snprintf(head, sizeof head, "T%02x", static_cast<unsigned>(stop.signal & 0xFF));
    std::string out = head;
    if (const auto pc = target_.readRegister(kRegPc)) {
        // "0f" is the pc's number, 15, in hex. With the pc in the reply gdb need not ask for it
        // after each stop; if it cannot be read, the field is left out.
        out += "0f:" + littleEndianHex(*pc, 4) + ";";
    }
    // Tells gdb that the start of the recorded history was reached, so it reports that and not an
    // ordinary stop.
    if (stop.historyBegin) out += "replaylog:begin;";
    if (stop.watchAddress) {
        // The longest text, "rwatch:ffffffff;", is 16 characters and the terminating zero.
        char watch[24];
        const char *kind = stop.watch == WatchKind::Write  ? "watch"
                           : stop.watch == WatchKind::Read ? "rwatch"
                                                           : "awatch";
        std::snprintf(watch, sizeof watch, "%s:%x;", kind, *stop.watchAddress);
        out += watch;
    }
    return out + "thread:1;";
}

void Session::reportStop(const StopEvent &stop) {
    // Must come before the stop reply: gdb takes console packets while it waits for the stop, and
    // the stop reply ends that wait.
    console(stop.message);
    // Kept so that '?' can repeat the stop later; the message has been shown by now and is
    // dropped.
    lastStop_ = stop;
    lastStop_.message.clear();
    state_ = stop.exited ? State::Exited : State::Halted;
    reply(stopReply(stop));
}

// Advances a running session by one step of work and returns, so the owner can read from the
// connection between calls; it does nothing unless the state is Running.
void Session::runSlice() {
    if (state_ != State::Running) return;
    // Looked at first, so an interrupt also stops a reverse run that has not begun. The backwards_
    // flag it leaves behind is overwritten by the next resume.
    if (interruptPending_) {
        interruptPending_ = false;
        StopEvent stop;
        stop.signal = kSigInt;
        reportStop(stop);
        return;
    }
    if (backwards_) {
        // Going backwards takes a single call, because reverse() returns a stop in every case; the
        // flag is used up here.
        backwards_ = false;
        reportStop(target_.reverse(stepping_));
        return;
    }
    // No stop means the slice ended with the core still going: the state stays Running and the
    // next call carries on.
    if (auto stop = target_.resume(stepping_)) reportStop(*stop);
}

void Session::dispatch(std::string_view packet) {
    // After the run has ended gdb may still ask for the stop reason, query, detach or kill. The
    // empty test comes first because front() needs at least one character.
    if (state_ == State::Exited && !packet.empty() && packet != "?" && packet.front() != 'q' &&
        packet.front() != 'D' && packet != "k") {
        reply("E04");  // the run is over
        return;
    }
    // Left empty, this goes out as the "not supported" reply.
    std::string out;
    const char kind = packet.empty() ? '\0' : packet.front();
    const std::string_view args = packet.empty() ? packet : packet.substr(1);
    switch (kind) {
        case '?': out = stopReply(lastStop_); break;
        case 'g': out = readRegisters(); break;
        case 'G': out = writeRegisters(args); break;
        case 'p': out = readOneRegister(args); break;
        case 'P': out = writeOneRegister(args); break;
        case 'm': out = readMemory(args); break;
        case 'M': out = writeMemory(args, false); break;
        case 'X': out = writeMemory(args, true); break;
        case 'Z': out = point(args, true); break;
        case 'z': out = point(args, false); break;
        case 'c':
        case 's':
            out = resume(packet);
            // From resume() and vcont() an empty string means that the core now runs, not "not
            // supported"; replying here would be taken for an answer to the continue.
            if (out.empty()) return;  // the stop reply comes when the target stops
            break;
        case 'b':
            // bs: one instruction backwards; bc: back to the previous hit.
            if (!target_.reversible() || (packet != "bs" && packet != "bc")) break;
            // The move itself is left to the next runSlice(), which also sends the stop reply.
            // Without history the packet gets the empty reply.
            stepping_ = packet == "bs";
            backwards_ = true;
            state_ = State::Running;
            return;
        case 'D':
            reply("OK");
            // Set after the OK has gone out; from here on receive() ignores what still arrives.
            state_ = State::Detached;
            return;
        case 'k':
            // The protocol expects no reply to 'k'.
            state_ = State::Killed;
            return;
        case 'H':
            // There is one thread, so the choice has no effect and any thread is accepted.
            if (!args.empty() && (args.front() == 'g' || args.front() == 'c')) out = "OK";
            break;
        case 'q':
            if (packet.starts_with("qSupported")) {
                char supported[160];
                std::snprintf(supported, sizeof supported,
                              "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;"
                              "QStartNoAckMode+;vContSupported+",
                              kPacketSize);
                out = supported;
                // gdb sends bs and bc when these are announced, so they depend on the same
                // reversible() that the 'b' case tests.
                if (target_.reversible()) out += ";ReverseStep+;ReverseContinue+";
            } else if (packet.starts_with("qXfer:")) {
                out = transfer(packet.substr(6));
            } else if (packet.starts_with("qRcmd,")) {
                out = monitor(packet.substr(6));
            } else if (packet == "qfThreadInfo") {
                // One thread with id 1, matching "thread:1" in the stop reply; the "l" below ends
                // the list.
                out = "m1";
            } else if (packet == "qsThreadInfo") {
                out = "l";
            } else if (packet == "qC") {
                out = "QC1";
            } else if (packet.starts_with("qAttached")) {
                // Says that gdb attached to something already there, so on quitting it detaches
                // instead of killing.
                out = "1";
            }
            break;
        case 'Q':
            if (packet == "QStartNoAckMode") {
                // gdb still acknowledges this reply with a '+', which onByte() ignores between
                // packets.
                reply("OK");
                ackMode_ = false;
                return;
            }
            break;
        case 'v':
            if (packet == "vCont?") {
                // gdb uses vCont if all four actions are listed, and falls back to the plain 'c'
                // and 's' packets otherwise.
                out = "vCont;c;C;s;S";
            } else if (packet.starts_with("vCont;")) {
                out = vcont(packet.substr(6));
                if (out.empty()) return;
            } else if (packet.starts_with("vFlash")) {
                out = flash(packet);
            }
            break;
        default: break;
    }
    reply(out);
}

std::string Session::readRegisters() {
    std::string out;
    for (unsigned n = 0; n < kRegisterCount; ++n) {
        const size_t size = registerSize(n);
        if (!size) continue;
        const auto value = target_.readRegister(n);
        // A register that cannot be read is sent as 'x' digits of its full width, since gdb finds
        // the later ones by position.
        out += value ? littleEndianHex(*value, size) : std::string(2 * size, 'x');
    }
    return out;
}

// Parses the whole packet before it writes a register, so a malformed one changes nothing. The
// length must match exactly: the registers in the target description make 224 bytes, hence 448
// digits.
std::string Session::writeRegisters(std::string_view hex) {
    std::vector<std::pair<unsigned, uint64_t>> values;
    size_t at = 0;
    for (unsigned n = 0; n < kRegisterCount; ++n) {
        const size_t size = registerSize(n);
        if (!size) continue;
        if (at + 2 * size > hex.size()) return "E01";
        const auto value = fromLittleEndianHex(hex.substr(at, 2 * size), size);
        if (!value) return "E01";
        values.emplace_back(n, *value);
        at += 2 * size;
    }
    if (at != hex.size()) return "E01";
    for (const auto &[n, value] : values) target_.writeRegister(n, value);
    return "OK";
}

std::string Session::readOneRegister(std::string_view args) {
    const auto number = parseNumber(args);
    // Compared as 64 bits, before the cast: narrowed first, 100000000 hex would pass as register
    // 0.
    if (!number || *number >= kRegisterCount || !registerSize(static_cast<unsigned>(*number))) {
        return "E01";
    }
    const auto n = static_cast<unsigned>(*number);
    const auto value = target_.readRegister(n);
    return value ? littleEndianHex(*value, registerSize(n)) : "E01";
}

std::string Session::writeOneRegister(std::string_view args) {
    const size_t equals = args.find('=');
    if (equals == std::string_view::npos) return "E01";
    const auto number = parseNumber(args.substr(0, equals));
    if (!number || *number >= kRegisterCount) return "E01";
    const auto n = static_cast<unsigned>(*number);
    const size_t size = registerSize(n);
    // A number in a gap has size 0 and ends in the same E01 as a malformed value.
    const auto value = size ? fromLittleEndianHex(args.substr(equals + 1), size) : std::nullopt;
    if (!value) return "E01";
    return target_.writeRegister(n, *value) ? "OK" : "E01";
}

std::string Session::readMemory(std::string_view args) {
    const auto range = parseRange(args, false);
    // Two digits go out per byte, so half the packet size is the most one reply can carry.
    if (!range || range->length == 0 || range->length > kPacketSize / 2) return "E01";
    std::vector<uint8_t> bytes(range->length);
    if (!target_.readMemory(range->address, bytes)) return "E14";  // EFAULT: nothing there
    return toHex(bytes);
}

std::string Session::writeMemory(std::string_view args, bool binary) {
    const auto range = parseRange(args, true);
    if (!range) return "E01";
    const auto data = binary ? std::optional<std::string>(range->data) : fromHex(range->data);
    // The stated length must equal the bytes that came, so a cut or overlong packet is refused
    // before the target is touched.
    if (!data || data->size() != range->length) return "E01";
    // gdb tests for the 'X' packet with an empty write and takes OK as support; the target is not
    // asked.
    if (range->length == 0) return "OK";
    const std::span bytes(reinterpret_cast<const uint8_t *>(data->data()), data->size());
    return target_.writeMemory(range->address, bytes) ? "OK" : "E14";
}

std::string Session::point(std::string_view args, bool insert) {
    // type,address,kind (the length of a watched range)
    const size_t comma = args.find(',');
    // The type is one character, so the comma must be at index 1. This also refuses an empty or
    // comma-less packet, and makes substr(2) and front() below valid.
    if (comma != 1) return "E01";
    const auto range = parseRange(args.substr(2), false);
    if (!range) return "E01";
    switch (args.front()) {
        case '0':
        case '1':
            // Thumb: 2 for a 16-bit instruction, 3 for a 32-bit one.
            if (range->length != 2 && range->length != 3) return "E01";
            // Software ('0') and hardware ('1') breakpoints are treated alike.
            return target_.setBreakpoint(range->address, insert) ? "OK" : "E01";
        case '2':
        case '3':
        case '4': {
            if (range->length == 0) return "E01";
            const WatchKind kind = args.front() == '2'   ? WatchKind::Write
                                   : args.front() == '3' ? WatchKind::Read
                                                         : WatchKind::Access;
            return target_.setWatchpoint(kind, range->address, range->length, insert) ? "OK" : "E01";
        }
        // The empty reply tells gdb that this type is not supported, unlike E01, which reports a
        // failed request.
        default: return "";
    }
}

// gdb fetches a document piece by piece, moving the offset on until a reply starts with 'l'. The
// text is built anew for each request, which works because it is the same each time.
std::string Session::transfer(std::string_view args) {
    // object:read:annex:offset,length
    std::string document;
    if (args.starts_with("features:read:target.xml:")) {
        document = targetDescription();
        // sizeof counts the terminating zero, hence the minus one.
        args.remove_prefix(sizeof "features:read:target.xml:" - 1);
    } else if (args.starts_with("memory-map:read::")) {
        document = memoryMap();
        args.remove_prefix(sizeof "memory-map:read::" - 1);
    } else if (args.starts_with("features:read:") || args.starts_with("memory-map:read:")) {
        return "E00";  // an annex we do not have
    } else {
        return "";
    }
    const auto range = parseRange(args, false);
    if (!range) return "E01";
    // An offset at or past the end is not an error: it answers "last piece, no data".
    if (range->address >= document.size()) return "l";
    // One byte is kept for the leading 'm' or 'l'. With a document of 1000 bytes, offset 900 and
    // length 256 give the remaining 100 bytes, marked 'l'.
    const size_t length = std::min<size_t>({range->length, document.size() - range->address, kPacketSize - 1});
    const bool last = range->address + length >= document.size();
    return (last ? "l" : "m") + document.substr(range->address, length);
}

// The command comes as hex and its output goes out as console text; the OK at the end tells gdb
// that it is complete. An unknown command also ends in OK, as the message already explains it.
std::string Session::monitor(std::string_view hex) {
    const auto decoded = fromHex(hex);
    if (!decoded) return "E01";
    const std::string command = trimmed(*decoded);
    if (command == "help" || command.empty()) {
        console(kMonitorHelp);
    } else if (command == "reset" || command == "reset halt") {
        target_.reset();
        // Otherwise '?' would go on reporting the stop from before the reset.
        lastStop_ = StopEvent{};
        console("boardsim: board reset, the core holds at the reset vector; gdb still shows the "
                "registers from before: maintenance flush register-cache reads them again\n");
    } else if (command == "history") {
        console(target_.history());
    } else if (command == "time") {
        console(target_.time() + "\n");
    } else if (command == "trace on" || command == "trace off") {
        const bool on = command == "trace on";
        console(target_.setTrace(on) ? (on ? "ROM operation trace on\n" : "ROM operation trace off\n")
                                     : "no trace to switch\n");
    } else {
        console("boardsim: unknown monitor command '" + command + "' (monitor help lists them)\n");
    }
    return "OK";
}

// 'c' or 's', with an optional address to go on from. A bad address is refused before the pc or
// the state changes; the empty return means running, as dispatch() expects.
std::string Session::resume(std::string_view packet) {
    if (packet.size() > 1) {
        const auto address = parseAddress(packet.substr(1));
        if (!address) return "E01";
        target_.writeRegister(kRegPc, *address);
    }
    stepping_ = packet.front() == 's';
    // Clears what a reverse request may have left when an interrupt came before it started.
    backwards_ = false;
    state_ = State::Running;
    return "";
}

std::string Session::flash(std::string_view packet) {
    if (packet == "vFlashDone") return "OK";  // each write is in place already
    if (packet.starts_with("vFlashErase:")) {
        const auto range = parseRange(packet.substr(12), false);
        if (!range || range->length == 0 || range->address % kFlashEraseBlock ||
            range->length % kFlashEraseBlock) {
            return "E01";  // gdb erases whole blocks, as the memory map gives them
        }
        return target_.eraseFlash(range->address, range->length) ? "OK" : "E14";
    }
    if (packet.starts_with("vFlashWrite:")) {
        const std::string_view args = packet.substr(12);
        const size_t colon = args.find(':');
        const auto address = colon == std::string_view::npos ? std::nullopt : parseAddress(args.substr(0, colon));
        if (!address) return "E01";
        // Raw bytes up to the end of the packet, colons included; there is no length field, so the
        // packet's end sets the size.
        const std::string_view data = args.substr(colon + 1);
        const std::span bytes(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        return target_.programFlash(*address, bytes) ? "OK" : "E14";
    }
    return "";
}

// The leftmost action that fits our thread decides and the rest is not looked at: "s:1;c" steps,
// and in "c:2;s:1" the first is passed over and the second steps.
std::string Session::vcont(std::string_view actions) {
    while (!actions.empty()) {
        const size_t end = actions.find(';');
        const std::string_view action = actions.substr(0, end);
        // Moved on before the action is examined, so that the continue below reaches the next one
        // and the loop ends.
        actions = end == std::string_view::npos ? std::string_view() : actions.substr(end + 1);
        const size_t colon = action.find(':');
        const std::string_view verb = action.substr(0, colon);
        const std::string_view thread =
            colon == std::string_view::npos ? std::string_view() : action.substr(colon + 1);
        if (verb.empty()) return "E01";
        const char letter = verb.front();
        // C and S carry a signal, which a bare-metal core has no use for.
        const bool withSignal = letter == 'C' || letter == 'S';
        // 'C' and 'S' need a hex number, as in "C05"; a bare "C" is refused because parseNumber()
        // rejects empty text. 'c' and 's' must stand alone.
        if (!(letter == 'c' || letter == 's' || withSignal) ||
            (withSignal ? !parseNumber(verb.substr(1)) : verb.size() != 1)) {
            return "E01";
        }
        if (!forOurThread(thread)) continue;
        stepping_ = letter == 's' || letter == 'S';
        backwards_ = false;
        state_ = State::Running;
        return "";
    }
    // No action was meant for our thread, or there were none, so nothing was started and gdb must
    // not wait for a stop.
    return "E01";
}

}  // namespace boardsim::gdb
