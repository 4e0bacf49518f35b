// The host side of UART0: where the bytes that leave its transmit pin go
// (stdout, a file, a pseudo-terminal or a TCP client) and where the bytes
// for its receive pin come from.
//
// stdout and a file take every byte, in blocking writes: nothing is lost,
// and a slow reader slows the run down. A pseudo-terminal or a TCP port is a
// socket on the board: one client at a time, non-blocking. While nobody is
// attached the bytes are lost, as on a board with no terminal on its pins; a
// client that does not keep up loses what does not fit a bounded buffer.
// The run loop services the port between its chunks and while it paces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace boardsim {

struct SerialTarget {
    enum class Kind { Stdio, File, Pty, Tcp };
    Kind kind = Kind::Stdio;
    std::string path;   // File
    uint16_t port = 0;  // Tcp; 0: a free port the system picks

    // A pty or TCP port: a client at the other end of a live line.
    bool live() const { return kind == Kind::Pty || kind == Kind::Tcp; }
};

// "stdio", "file:PATH", "pty" or "tcp:PORT". Throws std::invalid_argument.
SerialTarget parseSerialTarget(std::string_view text);

// The endpoint could not be set up (open, listen, link); what() says why.
struct SerialError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SerialCounts {
    uint64_t written = 0;     // bytes the host side took
    uint64_t unattached = 0;  // lost while no client was attached
    uint64_t overflow = 0;    // lost because the client did not keep up
    uint64_t received = 0;    // bytes from the client handed to the board
    uint64_t clients = 0;     // clients that attached
};

class SerialPort {
public:
    // What a client sends goes here one byte at a time; false: the board
    // cannot take it yet, offer it again later.
    using Receiver = std::function<bool(uint8_t)>;

    // Most bytes a client may be behind before new ones are lost.
    static constexpr size_t kClientBuffer = 4096;

    // Opens the endpoint and says on stderr where a pty or TCP port is.
    // `link`: a symlink to the pty, kept for the life of the port.
    // Throws SerialError.
    static std::unique_ptr<SerialPort> open(const SerialTarget &target, const std::string &link = "");
    virtual ~SerialPort() = default;

    // A byte whose frame has left UART0's transmit pin.
    void send(uint8_t byte);
    // Writes what is buffered, looks after the client and hands received
    // bytes to the receiver; waits up to `seconds` for the host's I/O (and
    // sleeps that long when there is none).
    virtual void service(double seconds) = 0;
    // Holds until a client attaches; false if `stopRequested` came first.
    virtual bool waitForClient(const std::function<bool()> &stopRequested);
    // The end of the run: writes what is buffered; a client's share that
    // it does not take within kDrainSeconds is lost.
    void finish();
    static constexpr double kDrainSeconds = 0.5;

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
    virtual bool bounded() const = 0;  // drops past kClientBuffer instead of blocking
    // Waits, up to kDrainSeconds, for the client to take what is buffered
    // for it, before the port closes.
    virtual void drain() {}
    void fail(const std::string &what, int error);
    // Reads what `fd` has for the receiver (only once the last read is
    // taken, so a client that floods is held back by its own buffers).
    // False when the other end has gone.
    bool receiveFrom(int fd);
    // Nothing received is waiting for the board: time to read more.
    bool readyToReceive() const { return inTaken_ >= in_.size(); }
    void offerReceived();

    std::string where_;
    std::string out_;  // bytes not written yet
    SerialCounts counts_;
    bool failedOnce_ = false;

private:
    Receiver receiver_;
    std::function<void()> failed_;
    std::string error_;
    std::string in_;  // received bytes the board has not taken yet
    size_t inTaken_ = 0;
};

}  // namespace boardsim
