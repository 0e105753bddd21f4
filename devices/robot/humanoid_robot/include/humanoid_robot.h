#pragma once

#include <Eigen/Core>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/include/xml_parser.h"
#include "devices/motor/abstract_motor.h"
#include "devices/motor/motor_manager.h"
#include "devices/robot/abstract_robot.h"
#include "devices/robot/humanoid_robot/include/joint_group.h"
#include "devices/state_define.h"
#include "planner/joint_space_planner/include/joint_space_planner.h"
#include "utils/base/include/ring_buffer.h"
#include "utils/base/include/timer.h"
#include "utils/controller/include/cartesian_controller.h"
#include "utils/dynamics/include/robot.h"
#include "utils/dynamics/include/state.h"

namespace zuvo {
namespace device {

template <int DOF>
struct HumanoidRobotTestPeer;

// The robot device of the upper body: DOF actuated joints (built for 7, 14
// and 20), each a motor of the shared motor registry.
//
// Life of a device: the host brings the motor inventory up
// (MotorsInfo::getInstance()->init), constructs the device from its `Robot`
// configuration node, calls init(), drives it through its commands, destroys
// it, and only then shuts the inventory down (MotorsInfo::shutdown). A device
// whose inventory was shut down refuses every command that reaches a motor
// ("HumanoidRobot: the motor inventory was shut down, call init() again"),
// and so does a device before init() ("HumanoidRobot is not initialised: call
// init() first"); getDOF, getJointNames and getLinkNames work at any time.
//
// Configuration node attributes: `id`, `urdf` (path of the URDF file),
// `baseLink`, `jointNames` and `linkNames` (comma-separated; exactly DOF
// joint names), `updFreq` (default 500) and `bufferSize` (0..65536, default
// 50).
//
// Threads: commands run on the calling thread (some stream from a thread of
// their own while the caller waits). Commands of different joint groups may
// run on different threads at once; a command for a group that another
// command is moving is refused. init() must not overlap any command of the
// same device, and the host must not destroy a device while one of its
// commands runs on another thread.
template <int DOF>
class HumanoidRobot : public AbstractRobot {
 public:
  using Model = zuvo::dyn::Robot<DOF>;
  using State = zuvo::dyn::State<DOF>;
  using Controller = zuvo::ctrl::CartesianController<DOF>;

  typedef enum : unsigned int {
    ROBOT_DISABLED = 0,
    ROBOT_READY = 1,
    ROBOT_RUNNING = 2,
    ROBOT_ESTOP = 3,
    ROBOT_TOROFF = 4,
    ROBOT_ERROR = 5,
  } RobotStateMachine;

  struct ControlPoint {
    ControlPoint() = default;
    ControlPoint(const Eigen::Matrix<double, DOF, 1>& positions,
                 const Eigen::Matrix<double, DOF, 1>& velocities, double time)
        : joint_positions(positions), joint_velocities(velocities), timestamp(time) {}

    Eigen::Matrix<double, DOF, 1> joint_positions;
    Eigen::Matrix<double, DOF, 1> joint_velocities;
    double timestamp = 0.0;
  };

  // Builds the model, state and controller from the URDF the node names and
  // starts the update timer. Throws std::runtime_error (after an ERROR line
  // "HumanoidRobot init failed, id=<id>") on any failure.
  explicit HumanoidRobot(const XmlNode& cfg);
  ~HumanoidRobot() override;
  HumanoidRobot(const HumanoidRobot&) = delete;
  HumanoidRobot& operator=(const HumanoidRobot&) = delete;

  // Binds the motor registry of the inventory and the shared joint-space
  // planner. Throws, changing nothing, when the inventory is not initialised
  // or no planner can be built. Must not overlap a command of this device.
  void init() override;

  // The base's other overloads stay reachable through a HumanoidRobot&.
  using AbstractRobot::followJointTrajectory;
  using AbstractRobot::followPoseTrajectory;
  using AbstractRobot::getJointQ;
  using AbstractRobot::getState;
  using AbstractRobot::moveJ;
  using AbstractRobot::moveJ_IK;
  using AbstractRobot::moveL;
  using AbstractRobot::servoJ;
  using AbstractRobot::servoL;
  using AbstractRobot::torqueOff;
  using AbstractRobot::torqueOn;

  // ---- Joint reads and state queries ----
  int getDOF() override;
  std::vector<std::string> getJointNames() override;
  std::vector<std::string> getLinkNames() override;
  // One entry per motor of the registry.
  std::unordered_map<std::string, double> getJointQ() const override;
  // Fills the angle of every name already in the map; a name without a motor
  // reads 0.0 (so a misspelt joint reads as an angle of 0). Adds and removes
  // nothing.
  void getJointQ(std::unordered_map<std::string, double>& joint_qs) const override;
  // One record per motor (name, position, velocity; the other fields zero).
  // Waits for a running trajectory command to end.
  void getJointsState(std::vector<JointState>& states) override;
  // Waits for a running trajectory command to end; `state` is left as it is.
  void getState(RobotState& state) override;

  // ---- Torque, emergency stop, zero calibration ----
  // The same as eStop().
  void torqueOn() override;
  // Enables and holds one joint ("Motor not found for joint: <name>" for a
  // name without a motor).
  void torqueOn(const std::string& joint_name) override;
  // Switches off every motor of the registry except WAIST_Y and WAIST_P, which
  // keep holding the torso. Every motor is visited even when one fails; each
  // failure is logged, and the first one is thrown after the last motor.
  void torqueOff() override;
  void torqueOff(const std::string& joint_name) override;
  // Emergency stop: every command streaming on this device stops sending
  // (each brakes its motors once more and returns), the command buffers are
  // cleared, and every motor of the registry is braked (enabled and holding
  // its present position; a drive that torqueOff switched off is powered up
  // again). The brakes run at once, one thread per motor, so a silent or
  // faulted drive delays none of the others; eStop returns when all have
  // answered, which for a drive that does not answer is its brake's own
  // time-out (a few hundred milliseconds). Every motor is visited even when
  // one fails; each failure is logged and the first one (in registry order)
  // is rethrown after the last motor. Acts on the whole shared registry,
  // other devices' joints included.
  void eStop() override;
  // Calibrates the joint's zero at its present position. Refused while a
  // command moves the joint's group ("calibrateZeroQ: motor group <marker>
  // is busy"). The motor's result is not reported.
  void calibrateZeroQ(const std::string& joint_name) override;

  // ---- Kinematics ----
  zuvo::msgs::Pose3d fk(const std::string& base_link, const std::string& ee_link) override;
  std::vector<double> ik(const std::string& base_link, const std::string& ee_link,
                         zuvo::msgs::Pose3d pose) override;

  // Asks the running interruptible command (and the next one that polls the
  // request before it is cleared) to end early. A command that polls the
  // request clears it when it starts.
  void interrupt();

  // ---- Joint moves ----
  // Moves the joints of one group (all points in the group of the first
  // point) from their present angles to the points' `rad` on a time-optimal
  // plan under `vel` (rad/s) and `acc` (rad/s^2) for every joint, streamed
  // at 1 ms in cyclic synchronous position on the calling thread; the
  // points' `vel` are not used. Refusals and its own failures are ERROR
  // lines after which it returns: a name without a group, points of two
  // groups, a joint named twice, a joint without a motor, a goal outside a
  // configured joint's model limits, a `vel` above the smallest model
  // velocity limit of the configured joints, a busy group, a failed plan, a
  // plan longer than 600 s, a plan of one sample. A zero or non-finite
  // `vel` or `acc` fails the plan; a negative one makes the planner throw
  // std::invalid_argument. Exceptions of the motors, the planner and
  // getJointQ pass unchanged. eStop() ends a running move (its motors are
  // braked once more); interrupt() does not.
  void moveJ(std::vector<JointPoint>& cmd, double vel, double acc) override;
  // One set-point per point, at once and without planning: angle `rad` with
  // the point's `vel` as velocity feed-forward; then the robot state becomes
  // ROBOT_READY. `dt` is not used. A point whose joint has no motor is
  // skipped (one WARNING per joint name for the device's life). Refused
  // with an ERROR line, nothing sent, when a goal is outside a configured
  // joint's model limits or a group of the points is busy. A motor's
  // exception passes unchanged (the points before it were sent, the state
  // is not written). No step is bounded: a far target runs the drive at its
  // speed limit.
  void servoJ(std::vector<JointPoint>& joints, double dt) override;
  // As servoJ(joints, dt), with a held set-point (velocity 0) for every
  // point and without writing the robot state: `vel` and `dt` have no
  // effect.
  void servoJ(std::vector<JointPoint>& joints, double vel, double dt) override;
  // Runs one joint in profile velocity at `vel` rad/s for 10 s, then sets
  // its velocity to 0. The sign of `vel` sets the direction; `dir` is not
  // used and `acc` is only logged. The run ends early on eStop(), on
  // interrupt(), and when the joint passes its model limit in the direction
  // of motion (a joint outside the configured joints has none). Refused
  // while the joint's group is busy. Every failure is an ERROR line and a
  // std::runtime_error, both "speedJ 控制失败: <text>"; a failure once the
  // joint runs brakes it first.
  void speedJ(std::string& joint_name, RobotJointIndexDirection dir, double vel,
              double acc) override;

  // ---- Joint trajectory ----
  // Plays `traj`, one waypoint every `dt` seconds (at least 1 ms; zero and
  // negative values give 1 ms) from a timer of its own, waypoint i about
  // (i + 1) periods after the start; the calling thread holds the execution
  // lock (getJointsState and getState wait) and the groups of the named
  // joints (moves of those groups are refused) until the run ends. Each
  // point is a set-point of its `rad` with its signed `vel` as velocity
  // offset (a non-finite `vel` is sent as 0); a point whose joint has no
  // motor is skipped. Only the named joints' motors are switched to cyclic
  // synchronous position. The robot state is ROBOT_RUNNING during the run
  // and ROBOT_ESTOP after it. The trajectory is copied: the host may change
  // its vector meanwhile.
  // Ends early, returning normally, on eStop() (the named motors braked
  // once more) and on interrupt() (the named joints hold their last
  // targets). Fails with an ERROR line "followJointTrajectory failed: <text>"
  // and std::runtime_error "followJointTrajectory error: <text>" for an
  // invalid trajectory (see check_joint_traj_), a busy group, a joint that
  // would move faster than its URDF velocity limit (from its present angle
  // to its first waypoint, or between waypoints), a waypoint whose motor
  // fails three ticks in a row, and a run that does not end in time.
  void followJointTrajectory(std::vector<std::vector<JointPoint>>& traj, double dt) override;

 protected:
  // Called by the update timer once a millisecond; takes and releases the
  // state lock.
  void update_state_();

  // ---- Joint trajectory ----
  // The admission check of followJointTrajectory: false for a non-finite
  // `dt`, a run longer than 600 s (waypoints x max(dt, 1 ms), or a single
  // period that long), a non-finite `rad`, a `rad` outside a configured
  // joint's URDF limits, and a joint named twice in one waypoint.
  bool check_joint_traj_(const std::vector<std::vector<JointPoint>>& traj, double dt) const;

 private:
  template <int>
  friend struct HumanoidRobotTestPeer;

  // Position and velocity limits of a configured joint in the model.
  struct JointLimit {
    double lower = 0.0;
    double upper = 0.0;
    double velocity = 0.0;
  };

  // Null when the device may reach its motors and planner, else the reason
  // why not (before init(), or after the inventory shut down).
  const char* unboundReason() const;
  // Throws std::runtime_error with unboundReason() when there is one.
  void requireBound() const;
  // The locks of the four joint groups, indexed like JointGroup.
  std::array<GroupLock, kJointGroupCount> groupLocks();
  // Claims the groups of `joint_names` (names without a group need none).
  GroupClaim claimGroupsOf(const std::vector<std::string>& joint_names);
  // Every motor of the registry, in registry order.
  std::vector<std::shared_ptr<AbstractMotor>> registryMotors() const;
  // The motor of `joint_name`; throws "Motor not found for joint: <name>".
  std::shared_ptr<AbstractMotor> motorOrThrow(const std::string& joint_name) const;

  std::string id_;
  int upd_freq_ = 500;
  std::shared_ptr<zuvo::FDTimer> upd_timer_;
  std::atomic<RobotStateMachine> rsm_{ROBOT_DISABLED};
  std::shared_ptr<State> m_state_;
  std::shared_ptr<Model> m_robot_;
  std::shared_ptr<Controller> m_cctrl_;
  std::vector<std::string> joint_names_;
  std::vector<std::string> link_names_;
  std::atomic<bool> flash_cmd_{false};
  std::mutex state_mtx_;
  std::mutex exec_mtx_;
  std::shared_ptr<zuvo::SPMCRingBuffer<JointPoint>> CSP_buffer_;
  std::shared_ptr<zuvo::SPMCRingBuffer<JointVelocityCommand>> CSV_buffer_;
  std::shared_ptr<zuvo::SPMCRingBuffer<JointCurrentCommand>> CSC_buffer_;
  std::shared_ptr<MotorManager> motor_manager_;
  std::shared_ptr<zuvo::JointSpacePlanner> joint_space_planner_;
  std::mutex left_arm_mutex_;
  std::mutex right_arm_mutex_;
  std::mutex head_mutex_;
  std::mutex waist_mutex_;
  std::atomic<bool> is_left_arm_busy_{false};
  std::atomic<bool> is_right_arm_busy_{false};
  std::atomic<bool> is_head_busy_{false};
  std::atomic<bool> is_waist_busy_{false};

  // Raised by eStop() before it brakes; every streaming command compares it
  // with its value at the command's start before each set-point.
  std::atomic<uint64_t> stop_epoch_{0};
  // True when motor_manager_ came from the motor inventory (init()), whose
  // shutdown then unbinds the device.
  bool registry_from_inventory_ = false;
  // Model limits of the configured joints, read once at construction.
  std::unordered_map<std::string, JointLimit> joint_limits_;

  // ---- Joint moves ----
  // The model limits of a configured joint; null for any other name.
  const JointLimit* modelLimit(const std::string& joint_name) const;
  // An ERROR line "<command>: goal <rad> of <name> outside its limits
  // [<lower>, <upper>], skipping command." and true for the first point
  // outside its configured joint's model limits (a NaN goal included).
  bool refuseGoalsOutsideLimits(const char* command, const std::vector<JointPoint>& points) const;
  // The body of both servoJ forms: false, after an ERROR line and with
  // nothing sent, when the points are refused; `held` sends velocity 0.
  bool servoPoints(const std::vector<JointPoint>& joints, bool held);

  // The longest run of speedJ (only the test peer changes it).
  std::chrono::nanoseconds jog_duration_ = std::chrono::seconds(10);
  // The joints servoJ found without a motor and warned about once.
  std::mutex servo_unknown_mtx_;
  std::set<std::string> servo_unknown_;
};

extern template class HumanoidRobot<7>;
extern template class HumanoidRobot<14>;
extern template class HumanoidRobot<20>;

}  // namespace device
}  // namespace zuvo
