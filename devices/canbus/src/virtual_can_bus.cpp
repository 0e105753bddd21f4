/*
 * Keeps a process-wide table of named buses and moves frames between their endpoints through one
 * bounded queue per endpoint. A send runs the whole fan-out on the sending thread: validation,
 * fault hook, timestamp, then a copy into the queue of each endpoint except the sender. A receive
 * touches only its own queue, sleeping on that queue's condition variable until the front frame is
 * due. Where both locks are needed, the bus lock is taken before a queue lock; code that holds a
 * queue lock must not ask for the bus lock.
 */
#include "devices/canbus/include/virtual_can_bus.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <utility>
#include <vector>

#include "devices/canbus/include/socketcan_frame.h"

namespace zuvo {
namespace device {

using Clock = std::chrono::steady_clock;

namespace {

struct Entry {
  CanFrame frame;
  // Steady-clock time from which a receiver may take the frame, so wall-clock changes do not
  // affect delivery.
  Clock::time_point ready;
};

// The frames queued for one endpoint, oldest first: a ring that grows (by
// doubling, up to the queue's capacity) and never shrinks, so a bus that
// carries a steady stream of frames allocates nothing per frame.
class EntryRing {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Entry& front() { return slots_[head_]; }
  // Needs a non-empty ring. With 16 slots, head_ 14 and size_ 4, the newest entry is in slot (14 +
  // 4 - 1) % 16 = 1.
  const Entry& back() const { return slots_[(head_ + size_ - 1) % slots_.size()]; }
  void pop_front() {
    head_ = (head_ + 1) % slots_.size();
    --size_;
  }
  // The caller must ensure size_ < capacity, otherwise grow() could not add a slot. With capacity
  // 20 the ring goes from 0 to 16 to 20 slots.
  void push_back(const Entry& entry, size_t capacity) {
    if (size_ == slots_.size()) {
      grow(std::min(std::max<size_t>(2 * slots_.size(), 16), capacity));
    }
    slots_[(head_ + size_) % slots_.size()] = entry;
    ++size_;
  }

 private:
  void grow(size_t slots) {
    std::vector<Entry> larger(slots);
    for (size_t i = 0; i < size_; ++i) {
      // Unwraps the entries so the oldest lands in slot 0, which is why head_ can be reset
      // afterwards.
      larger[i] = slots_[(head_ + i) % slots_.size()];
    }
    slots_.swap(larger);
    head_ = 0;
  }

  std::vector<Entry> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace

// One endpoint's receive queue, shared by the bus's list and the endpoint. Its mutex guards
// everything but the constant capacity.
struct VirtualCanBus::Queue {
  explicit Queue(size_t cap) : capacity(std::max<size_t>(cap, 1)) {}

  const size_t capacity;
  mutable std::mutex mtx;
  std::condition_variable cv;
  EntryRing entries;
  // Receivers now blocked on cv; changed and read under mtx, so a sender can skip the notification
  // when it is 0 without missing a sleeper.
  int waiters = 0;
  uint64_t dropped = 0;
};

namespace {

// The process-wide table of buses by name. Never destroyed: buses held by
// objects with static storage may go away at exit after any other static.
struct Registry {
  std::mutex mtx;
  // Weak references, so the table itself keeps no bus alive.
  std::map<std::string, std::weak_ptr<VirtualCanBus>> buses;
};

Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

timeval toTimeval(std::chrono::system_clock::time_point t) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

}  // namespace

std::shared_ptr<VirtualCanBus> VirtualCanBus::get(const std::string& name) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mtx);
  auto& slot = reg.buses[name];
  auto bus = slot.lock();
  if (!bus) {
    // The constructor is private, which rules out make_shared. Creating the bus under the registry
    // lock keeps two simultaneous callers from making two buses of one name.
    bus.reset(new VirtualCanBus(name));
    slot = bus;
  }
  return bus;
}

VirtualCanBus::VirtualCanBus(std::string name) : name_(std::move(name)) {}

VirtualCanBus::~VirtualCanBus() {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mtx);
  auto it = reg.buses.find(name_);
  // A newer bus of the same name may already sit in the slot.
  if (it != reg.buses.end() && it->second.expired()) {
    reg.buses.erase(it);
  }
}

std::shared_ptr<VirtualCanEndpoint> VirtualCanBus::join(size_t queue_capacity) {
  auto queue = std::make_shared<Queue>(queue_capacity);
  {
    std::lock_guard<std::mutex> lock(mtx_);
    queues_.push_back(queue);
  }
  // The endpoint holds a strong reference to the bus, so the bus outlives its endpoints.
  return std::shared_ptr<VirtualCanEndpoint>(new VirtualCanEndpoint(shared_from_this(), queue));
}

void VirtualCanBus::setFaultHook(FaultHook hook) {
  auto shared = hook ? std::make_shared<FaultHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> lock(mtx_);
  // Taking the bus lock means a running fan-out finishes first; once this returns, the previous
  // hook is no longer called.
  hook_ = std::move(shared);
}

void VirtualCanBus::clearFaultHook() { setFaultHook(nullptr); }

size_t VirtualCanBus::endpointCount() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return queues_.size();
}

uint64_t VirtualCanBus::framesSent() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return frames_sent_;
}

uint64_t VirtualCanBus::framesDropped() const {
  std::lock_guard<std::mutex> lock(mtx_);
  return frames_dropped_;
}

zuvo::msgs::ErrorCode VirtualCanBus::deliver(const Queue* sender, CanFrame frame) {
  if (!isValidCanFrame(frame)) {
    return zuvo::msgs::CAN_CLIENT_ERROR_INVALID_FRAME;
  }
  // The bus lock is held for the whole fan-out, so every endpoint sees the
  // frames of all senders in one and the same order.
  std::lock_guard<std::mutex> lock(mtx_);
  ++frames_sent_;
  FaultAction action;
  if (hook_) {
    action = (*hook_)(frame);
    if (action.drop) {
      return zuvo::msgs::OK;
    }
  }
  const auto steady_now = Clock::now();
  const auto delay = std::max(action.delay, std::chrono::microseconds(0));
  // Receivers see wall-clock time including the hook's delay, while the queue schedules by the
  // steady clock.
  frame.timestamp = toTimeval(std::chrono::system_clock::now() + delay);
  const auto ready = steady_now + delay;
  for (const auto& queue : queues_) {
    if (queue.get() == sender) {
      continue;
    }
    std::lock_guard<std::mutex> qlock(queue->mtx);
    if (queue->entries.size() >= queue->capacity) {
      ++queue->dropped;
      ++frames_dropped_;
      continue;
    }
    // Delivery keeps the bus order: a frame never overtakes a delayed one.
    const auto at = queue->entries.empty() ? ready : std::max(ready, queue->entries.back().ready);
    queue->entries.push_back({frame, at}, queue->capacity);
    if (queue->waiters > 0) {
      queue->cv.notify_all();
    }
  }
  return zuvo::msgs::OK;
}

void VirtualCanBus::remove(const Queue* queue) {
  std::lock_guard<std::mutex> lock(mtx_);
  queues_.erase(
      std::remove_if(queues_.begin(), queues_.end(),
                     [queue](const std::shared_ptr<Queue>& q) { return q.get() == queue; }),
      queues_.end());
}

VirtualCanEndpoint::VirtualCanEndpoint(std::shared_ptr<VirtualCanBus> bus,
                                       std::shared_ptr<VirtualCanBus::Queue> queue)
    : bus_(std::move(bus)), queue_(std::move(queue)) {}

VirtualCanEndpoint::~VirtualCanEndpoint() { bus_->remove(queue_.get()); }

zuvo::msgs::ErrorCode VirtualCanEndpoint::send(const CanFrame& frame) {
  return bus_->deliver(queue_.get(), frame);
}

int32_t VirtualCanEndpoint::receive(std::vector<CanFrame>* out, int32_t max_frames,
                                    std::chrono::microseconds timeout) {
  if (out == nullptr) {
    return 0;
  }
  // A max_frames of zero or less still asks for one frame.
  const int32_t wanted = std::max<int32_t>(max_frames, 1);
  auto& q = *queue_;
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::microseconds(0));
  std::unique_lock<std::mutex> lock(q.mtx);
  for (;;) {
    const auto now = Clock::now();
    if (!q.entries.empty() && q.entries.front().ready <= now) {
      break;
    }
    // Checked after the queue, so a zero or negative timeout polls: it takes frames already due
    // and otherwise returns 0 at once.
    if (now >= deadline) {
      return 0;
    }
    // A delayed front frame needs no notification when it falls due, so the sleep ends at its
    // ready time if that precedes the deadline. The loop then rechecks, which also covers spurious
    // wake-ups.
    const auto wake = q.entries.empty() ? deadline : std::min(deadline, q.entries.front().ready);
    ++q.waiters;
    q.cv.wait_until(lock, wake);
    --q.waiters;
  }
  const auto now = Clock::now();
  int32_t taken = 0;
  while (taken < wanted && !q.entries.empty() && q.entries.front().ready <= now) {
    out->push_back(q.entries.front().frame);
    q.entries.pop_front();
    ++taken;
  }
  return taken;
}

size_t VirtualCanEndpoint::pending() const {
  std::lock_guard<std::mutex> lock(queue_->mtx);
  return queue_->entries.size();
}

uint64_t VirtualCanEndpoint::dropped() const {
  std::lock_guard<std::mutex> lock(queue_->mtx);
  return queue_->dropped;
}

}  // namespace device
}  // namespace zuvo
