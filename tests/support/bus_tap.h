#pragma once

// Taps on a virtual CAN bus for tests and benchmarks: BusTap records every
// frame with the steady-clock time it was received at; SetPointTap decodes the
// motion RPDOs of the CANopen protocol into joint set-points.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "devices/canbus/include/virtual_can_bus.h"
#include "devices/motor/ti5_motor/ti5_motor_canopen_protocol.h"

namespace zuvo {
namespace test {

using zuvo::device::CanFrame;

// A bus name no other test of the process uses.
inline std::string uniqueBusName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// A frame with the steady-clock time the tap received it at (the frame's own
// timestamp is the bus's wall-clock time).
struct StampedFrame {
  CanFrame frame;
  std::chrono::steady_clock::time_point received;
};

// Records every frame on a bus (from a separate endpoint).
class BusTap {
 public:
  explicit BusTap(const std::string& bus)
      : endpoint_(zuvo::device::VirtualCanBus::get(bus)->join(65536)) {
    thread_ = std::thread([this] {
      std::vector<CanFrame> frames;
      while (running_) {
        frames.clear();
        endpoint_->receive(&frames, 256, std::chrono::milliseconds(2));
        const auto now = std::chrono::steady_clock::now();
        const bool drained = endpoint_->pending() == 0;
        {
          std::lock_guard<std::mutex> lock(mtx_);
          for (const auto& f : frames) {
            frames_.push_back({f, now});
            if (f.id == zuvo::device::canopen::kSyncId && f.len == 0) ++syncs_;
          }
          if (drained) ++drains_;
        }
        cv_.notify_all();
      }
    });
  }
  ~BusTap() {
    running_ = false;
    thread_.join();
  }
  BusTap(const BusTap&) = delete;
  BusTap& operator=(const BusTap&) = delete;

  std::vector<CanFrame> frames() const {
    std::lock_guard<std::mutex> lock(mtx_);
    std::vector<CanFrame> out;
    out.reserve(frames_.size());
    for (const auto& f : frames_) out.push_back(f.frame);
    return out;
  }
  std::vector<StampedFrame> stampedFrames() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return frames_;
  }
  // Forgets the frames so far, those still queued for the tap included.
  void clear() {
    std::unique_lock<std::mutex> lock(mtx_);
    waitDrained(lock, std::chrono::steady_clock::now() + kSettleBound);
    frames_.clear();
  }
  // Frames for which `keep` holds, in bus order.
  std::vector<CanFrame> frames(const std::function<bool(const CanFrame&)>& keep) const {
    std::vector<CanFrame> out;
    for (const auto& f : frames()) {
      if (keep(f)) out.push_back(f);
    }
    return out;
  }
  // Waits until the tap holds every frame sent so far, and every frame the
  // bus's sender had been handed so far: the sender has run full cycles since
  // (its SYNC of every cycle shows them), however late a loaded machine runs
  // its threads. Bounded by kSettleBound.
  void settle() const {
    std::unique_lock<std::mutex> lock(mtx_);
    const auto deadline = std::chrono::steady_clock::now() + kSettleBound;
    waitDrained(lock, deadline);
    // The first SYNC counted now comes from a cycle that may have begun
    // before this call, the second from one that began after it; a frame
    // handed over before the call goes out in that cycle at the latest, and
    // the third SYNC comes after that cycle has ended.
    const uint64_t syncs = syncs_;
    cv_.wait_until(lock, deadline, [&] { return syncs_ >= syncs + 3; });
    waitDrained(lock, deadline);
  }

 private:
  static constexpr std::chrono::seconds kSettleBound{5};

  // Waits until the tap thread has found its queue empty after a receive
  // that began after this call (the second drain from now).
  void waitDrained(std::unique_lock<std::mutex>& lock,
                   std::chrono::steady_clock::time_point deadline) const {
    const uint64_t drains = drains_;
    cv_.wait_until(lock, deadline, [&] { return drains_ >= drains + 2; });
  }

  std::shared_ptr<zuvo::device::VirtualCanEndpoint> endpoint_;
  std::atomic<bool> running_{true};
  mutable std::mutex mtx_;
  mutable std::condition_variable cv_;
  std::vector<StampedFrame> frames_;
  uint64_t syncs_ = 0;
  uint64_t drains_ = 0;
  std::thread thread_;
};

// One motion set-point as it went on the bus.
struct SetPoint {
  enum Kind {
    kProfile,   // RPDO1: controlword and target position (profile position)
    kCsp,       // RPDO2: target position and velocity offset (cyclic synchronous position)
    kVelocity,  // RPDO3: target velocity (profile velocity)
  };
  uint8_t node = 0;
  Kind kind = kCsp;
  uint16_t controlword = 0;  // kProfile only
  int32_t q_counts = 0;      // kProfile, kCsp
  int32_t qd_counts = 0;     // kCsp: velocity offset; kVelocity: target velocity
  double q = 0.0;            // rad
  double qd = 0.0;           // rad/s
  std::chrono::steady_clock::time_point received;
};

// Decodes the motion RPDOs on a bus into set-points, stamped on receipt.
class SetPointTap {
 public:
  explicit SetPointTap(const std::string& bus) : tap_(bus) {}

  // Every set-point so far, in bus order; of one node only when `node` is not 0.
  std::vector<SetPoint> setPoints(uint8_t node = 0) const {
    namespace co = zuvo::device::canopen;
    std::vector<SetPoint> out;
    for (const auto& stamped : tap_.stampedFrames()) {
      const CanFrame& f = stamped.frame;
      SetPoint p;
      p.received = stamped.received;
      if (f.id > co::kRpdo1Base && f.id <= co::kRpdo1Base + 127 && f.len >= 6) {
        p.kind = SetPoint::kProfile;
        p.node = static_cast<uint8_t>(f.id - co::kRpdo1Base);
        p.controlword = static_cast<uint16_t>(le(f, 0, 2));
        p.q_counts = static_cast<int32_t>(le(f, 2, 4));
      } else if (f.id > co::kRpdo2Base && f.id <= co::kRpdo2Base + 127 && f.len >= 8) {
        p.kind = SetPoint::kCsp;
        p.node = static_cast<uint8_t>(f.id - co::kRpdo2Base);
        p.q_counts = static_cast<int32_t>(le(f, 0, 4));
        p.qd_counts = static_cast<int32_t>(le(f, 4, 4));
      } else if (f.id > co::kRpdo3Base && f.id <= co::kRpdo3Base + 127 && f.len >= 4) {
        p.kind = SetPoint::kVelocity;
        p.node = static_cast<uint8_t>(f.id - co::kRpdo3Base);
        p.qd_counts = static_cast<int32_t>(le(f, 0, 4));
      } else {
        continue;
      }
      if (node != 0 && p.node != node) continue;
      p.q = Protocol::countsToRad(p.q_counts);
      p.qd = Protocol::countsToRad(p.qd_counts);
      out.push_back(p);
    }
    return out;
  }
  // See BusTap.
  void clear() { tap_.clear(); }
  void settle() const { tap_.settle(); }
  const BusTap& tap() const { return tap_; }

 private:
  using Protocol = zuvo::device::Ti5MotorCanopenProtocol;

  static uint32_t le(const CanFrame& f, int offset, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(f.data[offset + i]) << (8 * i);
    return v;
  }

  BusTap tap_;
};

}  // namespace test
}  // namespace zuvo
