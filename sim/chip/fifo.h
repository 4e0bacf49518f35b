// A hardware FIFO of at most N entries, held in place: the devices' transmit,
// receive and result FIFOs. Pushing onto a full one is the caller's to
// prevent (the chip drops or flags such a write, each model as its chip does).
#pragma once

#include <array>
#include <cstddef>

namespace boardsim {

template <typename T, size_t N>
class Fifo {
public:
    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    const T &front() const { return items_[head_]; }
    void push_back(T item) {
        items_[(head_ + count_) % N] = item;
        ++count_;
    }
    void pop_front() {
        head_ = (head_ + 1) % N;
        --count_;
    }
    void clear() { head_ = count_ = 0; }

private:
    std::array<T, N> items_{};
    size_t head_ = 0;
    size_t count_ = 0;
};

}  // namespace boardsim
