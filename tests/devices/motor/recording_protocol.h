/*
 * Stands in for a bus protocol: an operation called on it becomes a text such as
 * "setLimitQ(7,1,-1)", and queries return fixed values without a bus. The overrides hand their
 * arguments to record(), which appends the text under a mutex, so calls from several threads stay
 * whole and keep the order in which they got the lock. Tests read the list through calls() and
 * compare it with expected texts.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "devices/motor/motor_protocol_interface.h"
#include "msgs/canopen.pb.h"

namespace zuvo {
namespace device {
namespace test {

// A motor protocol that records every call as "name(node,args...)" and
// answers with fixed values.
class RecordingProtocol : public MotorProtocolInterface {
 public:
  // Both constants are exact in binary, so tests may compare them with ==.
  static constexpr double kQ = 0.25;
  static constexpr double kQd = -0.5;

  explicit RecordingProtocol(CommProto proto = CUSTOM) { comm_proto = proto; }

  // Returns a copy, so the caller can go through it while other threads keep recording.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mtx_);
    calls_.clear();
  }

  // The comma operator records first and then yields the value to return.
  bool initNode(uint8_t n) override { return record("initNode", n), true; }
  void setQ(uint8_t n, double q) override { record("setQ", n, q); }
  void set(uint8_t n, double q, double qd) override { record("set", n, q, qd); }
  void setMode(uint8_t n, zuvo::msgs::RunMode mode) override {
    record("setMode", n, static_cast<int>(mode));
  }
  zuvo::msgs::RunMode getMode(uint8_t n) override {
    record("getMode", n);
    return zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION;
  }
  void setLimitQdd(uint8_t n, double u, double l) override { record("setLimitQdd", n, u, l); }
  void setLimitQd(uint8_t n, double qd) override { record("setLimitQd", n, qd); }
  void setLimitQ(uint8_t n, double ub, double lb) override { record("setLimitQ", n, ub, lb); }
  bool calibrateZeroQ(uint8_t n) override { return record("calibrateZeroQ", n), true; }
  bool reachedTargetQ(uint8_t n) override { return record("reachedTargetQ", n), true; }
  void setQd(uint8_t n, double qd) override { record("setQd", n, qd); }
  void setQdd(uint8_t n, double qdd) override { record("setQdd", n, qdd); }
  void brake(uint8_t n) override { record("brake", n); }
  void torqueOff(uint8_t n) override { record("torqueOff", n); }
  double getQ(uint8_t n) override { return record("getQ", n), kQ; }
  double getQd(uint8_t n) override { return record("getQd", n), kQd; }

 protected:
  template <typename... Args>
  void record(const char* name, uint8_t node, Args... args) {
    std::ostringstream out;
    // Without the cast the uint8_t node would be printed as a character.
    out << name << "(" << static_cast<int>(node);
    ((out << "," << args), ...);
    out << ")";
    std::lock_guard<std::mutex> lock(mtx_);
    calls_.push_back(out.str());
  }

 private:
  mutable std::mutex mtx_;
  std::vector<std::string> calls_;
};

}  // namespace test
}  // namespace device
}  // namespace zuvo
