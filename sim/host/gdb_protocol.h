// The GDB remote serial protocol as gdb speaks it to a Cortex-M4F target:
// packet framing and acknowledgement, the commands, the target description
// and the memory map. The transport and the target are the caller's: bytes
// from the debugger go into receive(), replies leave through the send
// function, the board sits behind gdb::Target.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace boardsim::gdb {

// Signal numbers as gdb numbers them.
constexpr int kSigInt = 2;
constexpr int kSigIll = 4;
constexpr int kSigTrap = 5;
constexpr int kSigSegv = 11;

// Largest packet we accept (and offer in qSupported), data bytes.
constexpr size_t kPacketSize = 4096;

// Register numbers of the target description.
constexpr unsigned kRegPc = 15;
constexpr unsigned kRegXpsr = 25;
constexpr unsigned kRegMsp = 26;   // then psp, primask, basepri, faultmask, control
constexpr unsigned kRegD0 = 32;    // d0-d15, 64 bits each
constexpr unsigned kRegFpscr = 48;
constexpr unsigned kRegisterCount = 49;  // numbers 0..48; 16-24 do not exist

// Bytes a register takes in a 'g' packet; 0 for a number with no register.
size_t registerSize(unsigned number);

enum class WatchKind { Write, Read, Access };

// Why the target stopped (or that the run ended).
struct StopEvent {
    int signal = kSigTrap;
    std::optional<uint32_t> watchAddress;  // a watchpoint's data address
    WatchKind watch = WatchKind::Write;
    bool exited = false;                   // the run is over; exitCode is its code
    int exitCode = 0;
    std::string message;                   // console text for the debugger, sent first
    bool historyBegin = false;             // backwards at the start of the history
};

class Target {
public:
    virtual ~Target() = default;
    virtual std::optional<uint64_t> readRegister(unsigned number) = 0;
    virtual bool writeRegister(unsigned number, uint64_t value) = 0;
    virtual bool readMemory(uint32_t address, std::span<uint8_t> out) = 0;
    virtual bool writeMemory(uint32_t address, std::span<const uint8_t> bytes) = 0;
    virtual bool setBreakpoint(uint32_t address, bool on) = 0;
    virtual bool setWatchpoint(WatchKind kind, uint32_t address, uint32_t length, bool on) = 0;
    // One bounded slice of execution (one instruction when stepping): the
    // stop if it came, nothing if the core is still running.
    virtual std::optional<StopEvent> resume(bool step) = 0;
    // Back to the reset state, devices included; the core holds at the
    // reset vector.
    virtual void reset() = 0;
    // Simulated time and cycle count, one line.
    virtual std::string time() = 0;
    // Switches the trace of ROM operations; false when there is none to switch.
    virtual bool setTrace(bool on) = 0;
    // Running backwards (`bs`, `bc`): a target that can offers it in
    // qSupported and answers reverse() with where it stopped.
    virtual bool reversible() const { return false; }
    virtual StopEvent reverse(bool step) {
        (void)step;
        return StopEvent{};
    }
    // `monitor history`: how far back the target can go.
    virtual std::string history() { return "no history on this target"; }
    // Flash programming (gdb's `load`): erase whole erase blocks to all
    // ones, then program bytes into them (a 1 can become 0, never back).
    // False for a range outside flash. The flash keeps what was programmed
    // over a reset.
    virtual bool eraseFlash(uint32_t address, uint32_t length) = 0;
    virtual bool programFlash(uint32_t address, std::span<const uint8_t> bytes) = 0;
};

// Hex helpers, exposed for tests and for clients.
std::string toHex(std::span<const uint8_t> bytes);
std::string toHex(std::string_view text);
std::optional<std::string> fromHex(std::string_view hex);
uint8_t checksum(std::string_view data);
// "$data#cs", with '#', '$', '}' and '*' escaped.
std::string framePacket(std::string_view data);

std::string targetDescription();
std::string memoryMap();

class Session {
public:
    enum class State { Halted, Running, Detached, Killed, Exited };
    using Send = std::function<void(std::string_view)>;

    Session(Target &target, Send send);

    // Bytes from the debugger, as they come (any split).
    void receive(std::string_view bytes);
    // While Running: one slice of the target; reports the stop when it comes.
    void runSlice();

    State state() const { return state_; }
    bool running() const { return state_ == State::Running; }
    // Packets that came while the target ran, read and dropped.
    uint64_t droppedWhileRunning() const { return droppedWhileRunning_; }

private:
    enum class Frame { Idle, Data, Check1, Check2, Skip, SkipCheck1, SkipCheck2 };

    void onByte(char c);
    void onPacket(const std::string &raw, bool checksumOk);
    void reply(std::string_view data);
    void console(std::string_view text);
    void dispatch(std::string_view packet);
    std::string stopReply(const StopEvent &stop) const;
    void reportStop(const StopEvent &stop);
    std::string readRegisters();
    std::string writeRegisters(std::string_view hex);
    std::string readOneRegister(std::string_view args);
    std::string writeOneRegister(std::string_view args);
    std::string readMemory(std::string_view args);
    std::string writeMemory(std::string_view args, bool binary);
    std::string point(std::string_view args, bool insert);
    std::string transfer(std::string_view args);
    std::string monitor(std::string_view hex);
    std::string resume(std::string_view packet);
    std::string vcont(std::string_view actions);
    std::string flash(std::string_view packet);

    Target &target_;
    Send send_;
    State state_ = State::Halted;
    bool ackMode_ = true;
    bool stepping_ = false;
    bool backwards_ = false;  // the resume is a bs or bc
    bool interruptPending_ = false;
    Frame frame_ = Frame::Idle;
    std::string data_;
    std::string check_;
    uint64_t droppedWhileRunning_ = 0;  // packets other than an interrupt, while running
    StopEvent lastStop_;
};

}  // namespace boardsim::gdb
