// The host side of UART0: where the bytes that leave its transmit pin go
// (stdout, a file, a pseudo-terminal or a TCP client) and where the bytes
// for its receive pin come from.
//
// stdout and a file take every byte, in blocking writes: nothing is lost,
// and a slow reader slows the run down. A pseudo-terminal or a TCP port is a
// socket on the board: one client at a time, non-blocking. While nobody is
// attached the bytes are lost, as on a board with no terminal on its pins.
// A TCP client whose first bytes are an HTTP request line (a web page) is
// turned away before any of them reaches the board. A client that reads
// slowly loses nothing: while its buffer is full the port asks the board to
// hold its time, as flow control would. Only a client that has taken
// nothing for kStallSeconds while the board waited for it loses data, and
// then whole lines: from the next line that starts until it has read what
// was buffered for it, every line is dropped (counted); the line it was
// given the start of is completed first.
// The run loop services the port between its chunks and while it paces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace boardsim {

struct SerialTarget {
    enum class Kind { Stdio, File, Pty, Tcp };
    Kind kind = Kind::Stdio;
    std::string path;   // File
    std::string host = "127.0.0.1";  // Tcp: the IPv4 address it listens on
    uint16_t port = 0;  // Tcp; 0: a free port the system picks

    // A pty or TCP port: a client at the other end of a live line.
    bool live() const { return kind == Kind::Pty || kind == Kind::Tcp; }
};

// "stdio", "file:PATH", "pty", "tcp:PORT" or "tcp:HOST:PORT" (HOST an IPv4
// address or localhost). Throws std::invalid_argument.
SerialTarget parseSerialTarget(std::string_view text);

// The endpoint could not be set up (open, listen, link); what() says why.
struct SerialError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SerialCounts {
    uint64_t written = 0;       // bytes the host side took
    uint64_t unattached = 0;    // lost while no client was attached (and what a leaving client left unread)
    uint64_t holds = 0;         // times the board held its time for a full client
    double heldSeconds = 0;     // wall time it held, in all
    uint64_t stalls = 0;        // times a client took nothing for kStallSeconds
    uint64_t droppedLines = 0;  // whole lines dropped for a stalled client
    uint64_t dropped = 0;       // their bytes
    uint64_t cut = 0;           // bytes of lines cut short: longer than kClientLimit, or at the end of the run
    uint64_t received = 0;      // bytes from the client handed to the board
    uint64_t clients = 0;       // clients that attached
};

class SerialPort {
public:
    // What a client sends goes here one byte at a time; false: the board
    // cannot take it yet, offer it again later.
    using Receiver = std::function<bool(uint8_t)>;

    // Bytes buffered for a client beyond what its socket holds, before the
    // board is asked to hold its time.
    static constexpr size_t kClientBuffer = 4096;
    // How long a client may take nothing while the board holds for it
    // before whole lines are dropped for it instead.
    static constexpr double kStallSeconds = 2.0;
    // Most bytes ever buffered for a client: a line still longer than this
    // when it has to be dropped is cut.
    static constexpr size_t kClientLimit = size_t{64} * 1024;
    // A TCP client's first bytes are held while they could still be the
    // start of an HTTP request line (a web page posting to the port): such
    // a client is turned away with nothing it sent delivered. A start still
    // undecided past this many bytes is taken as one too (servers refuse a
    // request line that long).
    static constexpr size_t kRequestLineLimit = size_t{8} * 1024;

    // Opens the endpoint and says on stderr where a pty or TCP port is.
    // `link`: a symlink to the pty, kept for the life of the port.
    // Throws SerialError.
    static std::unique_ptr<SerialPort> open(const SerialTarget &target, const std::string &link = "");
    virtual ~SerialPort() = default;

    // A byte whose frame has left UART0's transmit pin.
    void send(uint8_t byte) {
        // The case of every byte to a stream (standard output, a file) that
        // has not failed, inline: the byte is buffered. The rest is for a
        // client that may come, go or stall, and for a full buffer.
        if (buffersAll_ && out_.size() + 1 < kStreamChunk) {
            atLineStart_ = byte == '\n';
            out_.push_back(static_cast<char>(byte));
            return;
        }
        sendOther(byte);
    }
    // A stream is written out once this much is buffered, and at every
    // service.
    static constexpr size_t kStreamChunk = size_t{64} * 1024;
    // Writes what is buffered, looks after the client and hands received
    // bytes to the receiver; waits up to `seconds` for the host's I/O (and
    // sleeps that long when there is none). False while the client's buffer
    // is full: the board should hold its time and call again.
    virtual bool service(double seconds) = 0;
    // Says where on stderr and holds until a client attaches, calling
    // `stopRequested` about every 0.1 s (a caller may do its own work there);
    // false if it said stop first.
    virtual bool waitForClient(const std::function<bool()> &stopRequested);
    // The end of the run: writes what is buffered. A client is waited for
    // while it takes bytes, up to `seconds` in all; what it has not taken
    // then (or after kStallSeconds without taking any) is lost.
    void finish(double seconds);
    static constexpr double kDrainSeconds = 0.5;  // after a stop signal
    static constexpr double kDrainLimit = 10.0;   // at the end of a run

    // A pty or TCP port (SerialTarget::live).
    virtual bool interactive() const { return false; }
    // "/dev/pts/3" or "127.0.0.1:4321"; the path of a file; "stdout".
    const std::string &where() const { return where_; }

    void setReceiver(Receiver receiver) { receiver_ = std::move(receiver); }
    // Called once when a write fails; the run should end.
    void onFailure(std::function<void()> failed) { failed_ = std::move(failed); }
    // Empty unless a write failed: then one line saying why.
    const std::string &error() const { return error_; }
    const SerialCounts &counts() const { return counts_; }

protected:
    explicit SerialPort(std::string where) : where_(std::move(where)) {}
    virtual bool attached() const = 0;
    virtual bool bounded() const = 0;  // a client's buffer: holds the board, drops for a stalled client
    // Waits, up to `seconds`, for the client to take what is buffered for
    // it, before the port closes.
    virtual void drain(double /*seconds*/) {}
    void fail(const std::string &what, int error);
    // A client came or went: its buffer and drop state start afresh.
    void clientAttached();
    void clientLeft();
    // After a service of a bounded port: false while the client's buffer
    // is full and it has not stalled (the board holds); starts and ends
    // the dropping of lines.
    bool readyForMore();
    // Seconds on a monotonic clock.
    static double now();
    // Reads what `fd` has for the receiver (only once the last read is
    // taken, so a client that floods is held back by its own buffers).
    // False when the other end has gone.
    bool receiveFrom(int fd);
    // Nothing received is waiting for the board: time to read more.
    bool readyToReceive() const { return inTaken_ >= in_.size(); }
    // What receiveFrom read; by default all of it goes to the board.
    virtual void received(std::string_view bytes) { deliver(bytes); }
    // Bytes for the receiver, after any it has not taken yet.
    void deliver(std::string_view bytes);
    void offerReceived();

    std::string where_;
    std::vector<char> out_;  // bytes not written yet (a vector: the cheapest push of a byte)
    SerialCounts counts_;
    bool failedOnce_ = false;
    // Attached, unbounded and not failed for good (a stream port): send()
    // only buffers.
    bool buffersAll_ = false;
    double lastProgress_ = 0;  // when the client last took bytes

private:
    void sendOther(uint8_t byte);

    Receiver receiver_;
    std::function<void()> failed_;
    std::string error_;
    std::string in_;  // received bytes the board has not taken yet
    size_t inTaken_ = 0;
    bool atLineStart_ = true;         // the board's last byte ended a line
    bool dropping_ = false;           // the client stalled: lines that start now are dropped
    bool dropLine_ = false;           // the board's current line is dropped
    bool cutLine_ = false;            // ... and it had begun to go out
    std::optional<double> heldSince_;  // the board holds for the client since then
};

}  // namespace boardsim
