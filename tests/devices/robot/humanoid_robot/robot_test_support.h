#pragma once

// Unit-test support for the robot device: the test peer that reaches its
// private state, a fake motor protocol that records every call, and a set of
// fake motors for the joints of a fixture, bound to a device.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/include/xml_parser.h"
#include "devices/motor/abstract_motor.h"
#include "devices/motor/motor_manager.h"
#include "devices/motor/motor_protocol_interface.h"
#include "devices/robot/humanoid_robot/include/humanoid_robot.h"
#include "planner/joint_space_planner/include/joint_space_planner_creator.h"
#include "tests/support/fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/robot_config.h"
#include "tests/support/start_pose.h"

namespace zuvo {
namespace device {

// Reaches the device's private state in tests.
template <int DOF>
struct HumanoidRobotTestPeer {
  using Robot = HumanoidRobot<DOF>;

  static unsigned state(const Robot& r) { return r.rsm_.load(); }
  static bool interruptRequested(const Robot& r) { return r.flash_cmd_.load(); }
  static void setInterrupt(Robot& r, bool on) { r.flash_cmd_ = on; }
  static uint64_t stopEpoch(const Robot& r) { return r.stop_epoch_.load(); }
  static int updateFrequency(const Robot& r) { return r.upd_freq_; }
  static bool updateTimerRunning(const Robot& r) {
    return r.upd_timer_ && r.upd_timer_->is_running();
  }
  static const std::string& id(const Robot& r) { return r.id_; }

  // Binds a registry and a planner of the test's own (never compared with
  // the motor inventory's).
  static void bind(Robot& r, std::shared_ptr<MotorManager> registry,
                   std::shared_ptr<JointSpacePlanner> planner) {
    r.motor_manager_ = std::move(registry);
    r.joint_space_planner_ = std::move(planner);
    r.registry_from_inventory_ = false;
  }

  static zuvo::SPMCRingBuffer<JointPoint>& cspBuffer(Robot& r) { return *r.CSP_buffer_; }
  static zuvo::SPMCRingBuffer<JointVelocityCommand>& csvBuffer(Robot& r) { return *r.CSV_buffer_; }
  static zuvo::SPMCRingBuffer<JointCurrentCommand>& cscBuffer(Robot& r) { return *r.CSC_buffer_; }

  // Holds the groups of `joints` as a command would.
  static GroupClaim claim(Robot& r, const std::vector<std::string>& joints) {
    return r.claimGroupsOf(joints);
  }

  // ---- Kinematics helpers ----
  using VecD = typename Robot::VecD;
  static VecD currentJointVector(const Robot& r) { return r.currentJointVector(); }
  // The angles the kinematic state holds, in the configured joint order.
  static VecD stateQ(const Robot& r) { return r.m_state_->GetQ(); }
  static std::vector<JointPoint> rightArmJointPoints(const Robot& r, const VecD& q) {
    return r.rightArmJointPoints(q);
  }
  static std::vector<std::string> chainJoints(Robot& r, const std::string& base,
                                              const std::string& link) {
    return r.chainJoints(base, link);
  }

  // ---- Joint moves ----
  static void setJogDuration(Robot& r, std::chrono::nanoseconds d) { r.jog_duration_ = d; }
  static void setState(Robot& r, typename Robot::RobotStateMachine s) { r.rsm_ = s; }

  // ---- Joint trajectory ----
  static bool checkTrajectory(const Robot& r, const std::vector<std::vector<JointPoint>>& traj,
                              double dt) {
    return r.check_joint_traj_(traj, dt);
  }

  // ---- Cartesian jogging and pose trajectory ----
  // The execution lock the trajectory commands hold for their run.
  static std::mutex& executionLock(Robot& r) { return r.exec_mtx_; }
};

namespace test {

using Clock = std::chrono::steady_clock;
using zuvo::test::LogCapture;

// One call a fake motor received.
struct MotorCall {
  uint8_t node = 0;
  std::string op;
  double a = 0.0;
  double b = 0.0;
  Clock::time_point t;
};

// A motor protocol for unit tests: records every call with its steady-clock
// time, keeps a position per node that follows every set-point exactly,
// reports a configurable mode, and fails on demand.
class FakeProtocol : public MotorProtocolInterface {
 public:
  bool initNode(uint8_t) override { return true; }
  void setQ(uint8_t n, double q) override {
    record(n, "setQ", q);
    std::lock_guard<std::mutex> lock(mtx_);
    q_[n] = q;
  }
  void set(uint8_t n, double q, double qd) override {
    record(n, "set", q, qd);
    std::lock_guard<std::mutex> lock(mtx_);
    q_[n] = q;
  }
  void setMode(uint8_t n, zuvo::msgs::RunMode mode) override {
    record(n, "setMode", static_cast<double>(mode));
    std::lock_guard<std::mutex> lock(mtx_);
    mode_[n] = mode;
  }
  zuvo::msgs::RunMode getMode(uint8_t n) override {
    record(n, "getMode");
    std::lock_guard<std::mutex> lock(mtx_);
    const auto it = mode_.find(n);
    return it == mode_.end() ? default_mode_ : it->second;
  }
  void setLimitQdd(uint8_t n, double u, double l) override { record(n, "setLimitQdd", u, l); }
  void setLimitQd(uint8_t n, double qd) override { record(n, "setLimitQd", qd); }
  void setLimitQ(uint8_t n, double ub, double lb) override { record(n, "setLimitQ", ub, lb); }
  bool calibrateZeroQ(uint8_t n) override {
    record(n, "calibrateZeroQ");
    return calibrate_result_;
  }
  bool reachedTargetQ(uint8_t n) override {
    record(n, "reachedTargetQ");
    std::lock_guard<std::mutex> lock(mtx_);
    return never_arrives_.count(n) == 0;
  }
  void setQd(uint8_t n, double qd) override { record(n, "setQd", qd); }
  void setQdd(uint8_t n, double qdd) override { record(n, "setQdd", qdd); }
  void brake(uint8_t n) override { record(n, "brake"); }
  void torqueOff(uint8_t n) override { record(n, "torqueOff"); }
  double getQ(uint8_t n) override {
    record(n, "getQ");
    std::lock_guard<std::mutex> lock(mtx_);
    return q_[n];
  }
  double getQd(uint8_t n) override {
    record(n, "getQd");
    std::lock_guard<std::mutex> lock(mtx_);
    return qd_[n];
  }

  // Configuration.
  void setPosition(uint8_t n, double q) {
    std::lock_guard<std::mutex> lock(mtx_);
    q_[n] = q;
  }
  void setVelocity(uint8_t n, double qd) {
    std::lock_guard<std::mutex> lock(mtx_);
    qd_[n] = qd;
  }
  // The mode every node reports until it is set.
  void setDefaultMode(zuvo::msgs::RunMode mode) {
    std::lock_guard<std::mutex> lock(mtx_);
    default_mode_ = mode;
  }
  void setCalibrateResult(bool ok) { calibrate_result_ = ok; }
  // Node `n` never reports a target reached (a drive that cannot get there).
  void neverArrives(uint8_t n) {
    std::lock_guard<std::mutex> lock(mtx_);
    never_arrives_.insert(n);
  }
  // `op` on node `n` throws std::runtime_error(`text`) from its `after`-th
  // call on (0: the next one), until cleared.
  void failOn(uint8_t n, const std::string& op, const std::string& text, int after = 0) {
    std::lock_guard<std::mutex> lock(mtx_);
    failures_[{n, op}] = {after, text};
  }
  void clearFailures() {
    std::lock_guard<std::mutex> lock(mtx_);
    failures_.clear();
  }

  // What was called.
  std::vector<MotorCall> calls() const {
    std::lock_guard<std::mutex> lock(mtx_);
    return calls_;
  }
  std::vector<MotorCall> calls(uint8_t n, const std::string& op) const {
    std::vector<MotorCall> out;
    for (const auto& c : calls()) {
      if (c.node == n && c.op == op) out.push_back(c);
    }
    return out;
  }
  size_t count(uint8_t n, const std::string& op) const { return calls(n, op).size(); }
  // The set-points node `n` took after its last brake (all of them when it
  // was never braked).
  size_t setsAfterLastBrake(uint8_t n) const {
    size_t sets = 0;
    for (const auto& c : calls()) {
      if (c.node != n) continue;
      if (c.op == "brake") sets = 0;
      if (c.op == "set") ++sets;
    }
    return sets;
  }
  // Calls of operations that command a motor (not reads, not mode queries).
  size_t commandCount() const {
    static const std::set<std::string> kReads = {"getQ", "getQd", "getMode", "reachedTargetQ"};
    size_t n = 0;
    for (const auto& c : calls()) n += kReads.count(c.op) ? 0 : 1;
    return n;
  }
  void clearCalls() {
    std::lock_guard<std::mutex> lock(mtx_);
    calls_.clear();
  }
  // Called after every recorded call, on the caller's thread and before a
  // failure set with failOn is thrown: a test's way to act at a given point
  // of a command. Empty: none.
  void setHook(std::function<void(const MotorCall&)> hook) {
    std::lock_guard<std::mutex> lock(mtx_);
    hook_ = std::move(hook);
  }

 private:
  struct Failure {
    int after = 0;
    std::string text;
  };

  void record(uint8_t n, const char* op, double a = 0.0, double b = 0.0) {
    std::function<void(const MotorCall&)> hook;
    MotorCall call{n, op, a, b, Clock::now()};
    {
      std::lock_guard<std::mutex> lock(mtx_);
      calls_.push_back(call);
      hook = hook_;
    }
    // Outside the lock: the hook may call the protocol or wait for a test.
    if (hook) hook(call);
    std::lock_guard<std::mutex> lock(mtx_);
    const auto it = failures_.find({n, op});
    if (it == failures_.end()) return;
    if (it->second.after > 0) {
      --it->second.after;
      return;
    }
    throw std::runtime_error(it->second.text);
  }

  mutable std::mutex mtx_;
  std::vector<MotorCall> calls_;
  std::map<uint8_t, double> q_;
  std::map<uint8_t, double> qd_;
  std::map<uint8_t, zuvo::msgs::RunMode> mode_;
  zuvo::msgs::RunMode default_mode_ = zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION;
  std::map<std::pair<uint8_t, std::string>, Failure> failures_;
  std::function<void(const MotorCall&)> hook_;
  std::atomic<bool> calibrate_result_{true};
  std::set<uint8_t> never_arrives_;
};

// A motor with a joint name, as the configuration gives one.
class NamedMotor : public AbstractMotor {
 public:
  NamedMotor(const std::string& name, uint8_t node) : AbstractMotor(XmlNode(), node) {
    info_.joint_name = name;
  }
};

// Fake motors for a list of joints (node ids 1.. in list order) on one fake
// protocol, in a registry of their own.
struct FakeMotors {
  explicit FakeMotors(const std::vector<std::string>& joints)
      : protocol(std::make_shared<FakeProtocol>()), registry(std::make_shared<MotorManager>()) {
    for (const auto& joint : joints) add(joint);
  }

  // Registers one more motor, optionally without protocol.
  std::shared_ptr<NamedMotor> add(const std::string& joint, bool with_protocol = true) {
    const auto node = static_cast<uint8_t>(nodes.size() + 1);
    auto motor = std::make_shared<NamedMotor>(joint, node);
    if (with_protocol) motor->setProtocol(protocol);
    registry->addMotor(motor);
    nodes[joint] = node;
    return motor;
  }
  uint8_t node(const std::string& joint) const { return nodes.at(joint); }
  size_t count(const std::string& joint, const std::string& op) const {
    return protocol->count(node(joint), op);
  }
  // Puts every motor at its joint's angle of the tests' start pose.
  void placeAtStartPose() {
    for (const auto& n : nodes) {
      protocol->setPosition(n.second, zuvo::test::defaultStartAngle(n.first));
    }
  }

  std::shared_ptr<FakeProtocol> protocol;
  std::shared_ptr<MotorManager> registry;
  std::map<std::string, uint8_t> nodes;
};

// A device on the DOF-joint fixture bound to fake motors for every joint of
// the fixture and to the process's shared planner.
template <int DOF>
struct FakeRobot {
  using Robot = HumanoidRobot<DOF>;
  using Peer = HumanoidRobotTestPeer<DOF>;

  FakeRobot() : FakeRobot(zuvo::test::FixtureJointNames<DOF>()) {}
  explicit FakeRobot(const std::vector<std::string>& joints)
      : motors(joints), robot(std::make_unique<Robot>(zuvo::test::robotNode<DOF>())) {
    Peer::bind(*robot, motors.registry, JointSpacePlannerCreator::create(TOPPRA_BSPLINE));
  }

  FakeMotors motors;
  std::unique_ptr<Robot> robot;
};

}  // namespace test
}  // namespace device
}  // namespace zuvo
