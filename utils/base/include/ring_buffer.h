#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace zuvo {

/// Fixed-capacity FIFO for one producer thread and any number of consumer threads,
/// without locks. Each slot carries a sequence number that tells whether it is free
/// for the producer or filled for the consumers, so an element is only ever read by
/// the one consumer that claimed it and never while the producer rewrites it.
///
/// `head_` counts the elements ever pushed and `tail_` those ever popped (both since
/// the last `clear`); slot i holds positions i, i + capacity, ...
template <typename T>
class SPMCRingBuffer {
 public:
  explicit SPMCRingBuffer(size_t capacity)
      : buffer_(capacity),
        capacity_(capacity),
        sequence_(new std::atomic<size_t>[capacity == 0 ? 1 : capacity]),
        head_(0),
        tail_(0) {
    resetSequences();
  }
  ~SPMCRingBuffer() = default;
  SPMCRingBuffer(const SPMCRingBuffer&) = delete;
  SPMCRingBuffer& operator=(const SPMCRingBuffer&) = delete;

  /// Empties the buffer; the elements themselves are left as they are. Not to be
  /// called while another thread pushes or pops.
  void clear() {
    resetSequences();
    head_.store(0, std::memory_order_release);
    tail_.store(0, std::memory_order_release);
  }

  /// Appends a copy of `item` (producer thread only). Returns false, storing
  /// nothing, when the buffer is full.
  bool push(const T& item) {
    if (capacity_ == 0) return false;
    const size_t pos = head_.load(std::memory_order_relaxed);
    const size_t slot = pos % capacity_;
    if (sequence_[slot].load(std::memory_order_acquire) != pos) return false;  // full
    buffer_[slot] = item;
    sequence_[slot].store(pos + 1, std::memory_order_release);
    head_.store(pos + 1, std::memory_order_release);
    return true;
  }

  /// Removes and returns the oldest element; empty when there is none.
  std::optional<T> pop() {
    size_t index = 0;
    return pop(index);
  }

  /// As pop(), and writes the position (count since the last clear) of the element.
  std::optional<T> pop(size_t& index) {
    if (capacity_ == 0) return std::nullopt;
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      const size_t slot = pos % capacity_;
      const size_t seq = sequence_[slot].load(std::memory_order_acquire);
      if (seq == pos + 1) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
          std::optional<T> out(std::move(buffer_[slot]));
          sequence_[slot].store(pos + capacity_, std::memory_order_release);
          index = pos;
          return out;
        }
        // pos now holds the current tail: retry.
      } else if (seq < pos + 1) {
        return std::nullopt;  // not yet filled: empty
      } else {
        pos = tail_.load(std::memory_order_relaxed);  // another consumer took it
      }
    }
  }

  /// A copy of the newest element still in the buffer; empty when there is none.
  /// Producer thread only (it alone rewrites slots).
  std::optional<T> getLast() {
    const size_t head = head_.load(std::memory_order_acquire);
    if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
    return buffer_[(head - 1) % capacity_];
  }

  /// Number of elements; a snapshot when other threads use the buffer.
  size_t size() {
    const size_t tail = tail_.load(std::memory_order_acquire);
    const size_t head = head_.load(std::memory_order_acquire);
    return head >= tail ? head - tail : 0;
  }
  size_t getHead() { return head_.load(std::memory_order_acquire); }
  size_t getTail() { return tail_.load(std::memory_order_acquire); }
  bool empty() { return size() == 0; }
  bool full() { return size() >= capacity_; }

 private:
  void resetSequences() {
    for (size_t i = 0; i < capacity_; ++i) sequence_[i].store(i, std::memory_order_release);
  }

  std::vector<T> buffer_;
  const size_t capacity_;
  std::unique_ptr<std::atomic<size_t>[]> sequence_;
  std::atomic<size_t> head_;
  std::atomic<size_t> tail_;
};

}  // namespace zuvo
