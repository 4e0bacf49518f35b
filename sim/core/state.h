// Saving and restoring a model's own state for the board's snapshots (the
// history a debugger runs backwards through, board/history.h).
//
// A model lists the members that make up its state once, in one function
// that serves both directions:
//
//   void keepState(StateArchive &state) override { state(fifo_, shifting_, shiftEnd_, rxLine_); }
//
// Saving appends their bytes to the archive; restoring reads them back in
// the same order. A member is a value the compiler can copy as bytes
// (numbers, enums, std::array and the FIFOs of chip/fifo.h, plain structs of
// those) or a std::vector or std::string of such values. Wiring (sinks,
// listeners, the clock reference) and warnings already given are not state.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace boardsim {

class StateArchive {
public:
    // Saving appends to `bytes`.
    static StateArchive saving(std::vector<uint8_t> &bytes) { return StateArchive(bytes, false); }
    // Restoring reads `bytes` from the start.
    static StateArchive restoring(const std::vector<uint8_t> &bytes) {
        return StateArchive(const_cast<std::vector<uint8_t> &>(bytes), true);  // read only
    }

    template <typename... Items>
    void operator()(Items &...items) {
        (item(items), ...);
    }
    bool restoring() const { return restoring_; }
    // Restoring: whether every byte was read back.
    bool consumed() const { return at_ == bytes_.size(); }

private:
    StateArchive(std::vector<uint8_t> &bytes, bool restoring) : bytes_(bytes), restoring_(restoring) {}

    void raw(void *data, size_t size) {
        if (!size) return;
        if (!restoring_) {
            const auto *from = static_cast<const uint8_t *>(data);
            bytes_.insert(bytes_.end(), from, from + size);
            return;
        }
        if (at_ + size > bytes_.size()) throw std::logic_error("a model's state is shorter than it saved");
        std::memcpy(data, bytes_.data() + at_, size);
        at_ += size;
    }

    template <typename T>
    void item(T &value) {
        static_assert(std::is_trivially_copyable_v<T>,
                      "a model's state member must be copyable as bytes, or a vector or string of such");
        raw(&value, sizeof value);
    }
    template <typename T>
    void item(std::vector<T> &values) {
        static_assert(std::is_trivially_copyable_v<T>);
        uint64_t size = values.size();
        raw(&size, sizeof size);
        if (restoring_) values.resize(static_cast<size_t>(size));
        raw(values.data(), values.size() * sizeof(T));
    }
    void item(std::string &text) {
        uint64_t size = text.size();
        raw(&size, sizeof size);
        if (restoring_) text.resize(static_cast<size_t>(size));
        raw(text.data(), text.size());
    }

    std::vector<uint8_t> &bytes_;
    bool restoring_;
    size_t at_ = 0;
};

}  // namespace boardsim
