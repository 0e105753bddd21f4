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

  // ---- Kinematics queries, pose conventions and motion profiles ----
  // Euler angles (rad) describe R = Rx(rx) * Ry(ry) * Rz(rz) in every pose of
  // the device.
  static Eigen::Matrix3d eulerZYXToRotationMatrix(double rx, double ry, double rz);
  // The angles (rx, ry, rz) of R, ry in [-pi/2, pi/2]. Within about 1e-6 rad
  // of ry = +-pi/2, rx is 0 and the whole turn about the common axis goes
  // into rz. An R(0, 2) that rounding put beyond +-1 counts as +-1.
  static Eigen::Vector3d rotationMatrixToEulerZYX(const Eigen::Matrix3d& R);
  // The pose of `ee_link` in the frame of `base_link` at the angles the
  // motors report now (a configured joint without a motor counts as 0). Sets
  // position and euler only: the message's quaternion stays unset. Throws
  // std::runtime_error "FK计算失败: <cause>". Leaves the kinematic state at
  // the angles read.
  zuvo::msgs::Pose3d fk(const std::string& base_link, const std::string& ee_link) override;
  // Joint angles, in the configured joint order, that place `ee_link` at the
  // position and euler of `pose` in the frame of `base_link`, solved from the
  // angles the motors report now. Nothing moves. Throws std::runtime_error
  // "IK solve failed" when no solution is found, and the cause's own text for
  // any other failure.
  std::vector<double> ik(const std::string& base_link, const std::string& ee_link,
                         zuvo::msgs::Pose3d pose) override;
  // fk() as a plain record; its quaternion is the unit quaternion (w >= 0) of
  // the Euler angles' rotation. Throws what fk() throws.
  zuvo::math::Pose3d getTransform(std::string& base_link, std::string& target_link) override;
  // Duration (s) of a trapezoidal profile over `distance` with top speed
  // `vel` and acceleration `acc` (a triangle when the distance is too short
  // to reach `vel`); 0 for a distance of 0. Throws std::invalid_argument for
  // a negative or non-finite distance and for a vel or acc that is not
  // finite and > 0.
  double calculateMoveTime(double distance, double vel, double acc);
  // Samples that profile at num_points + 1 equal time steps of `total_time`
  // (0 .. total_time): the times, and the fraction of `total_distance` done
  // at each (not clamped; 0 to 1 when total_time is calculateMoveTime's
  // duration). Both vectors are cleared first. Throws std::invalid_argument,
  // leaving them empty, for num_points 0 and for a distance, vel, acc or
  // total_time that is not finite and > 0.
  void generateSTrapezoidalProfile(double total_distance, double max_vel, double max_acc,
                                   double total_time, size_t num_points,
                                   std::vector<double>& time_points,
                                   std::vector<double>& distance_ratios);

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
  // joint's model limits or a group of the points is busy. An eStop() during
  // the writes ends it with the ERROR line "servoJ: stopped by eStop" (its
  // motors are braked once more). A motor's exception passes
  // unchanged (the points before it were sent, the state is not written).
  // No step is bounded: a far target runs the drive at its speed limit.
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

  // ---- Inverse-kinematics joint moves and Cartesian servo ----
  // The right arm to the joint angles that place `ee_link` at `pose` (its
  // position and euler, in the frame of `base_link`), solved once from the
  // present angles: each right-arm motor in profile position with profile
  // velocity `vel`, then a wait until every one reports arrival. `acc` is
  // not used. The right arm's group is claimed for the writes and the wait.
  // Everything is a std::runtime_error: "moveJ: vel must be positive" (a
  // `vel` that is not finite and > 0), "moveJ: motor group R_ is busy",
  // "moveJ: target link <name> is moved by joints outside the right arm"
  // (the right arm alone cannot place it: a left-arm link, a base below the
  // waist on 20 joints), "solve IK failed", "moveJ: a step of <d> rad at
  // vel <vel> would take longer than 600 s", all before any motor is
  // addressed; then "moveJ: stopped by eStop" and "moveJ: joints did not
  // reach the target within <T> s" (T = 2 * the largest joint step / vel +
  // 10 s; the motors keep their targets), and the motors' own texts.
  // interrupt() ends the wait early (the motors keep their targets).
  void moveJ(const std::string& base_link, const std::string& ee_link, zuvo::msgs::Pose3d pose,
             double vel, double acc) override;
  // As moveJ to a pose, for the caller's targets solved together (INFO
  // "q_init: " with the present angles); texts begin "moveJ_IK: ".
  void moveJ_IK(const std::string& base_link, const std::vector<zuvo::ctrl::PoseTarget>& targets,
                double vel, double acc) override;
  // moveJ to the pose fk(base_link, ee_link) gives now, with `delta_pose`'s
  // position and Euler angles added axis by axis and angle by angle (the goal
  // rotation is that of the summed angles, not the present rotation turned
  // by the delta). Throws "moveDeltaJ: vel must be positive" first, then
  // fk()'s "FK计算失败: <cause>", then what moveJ throws.
  void moveDeltaJ(const std::string& base_link, const std::string& ee_link,
                  zuvo::msgs::Pose3d delta_pose, double vel, double acc) override;
  // The solution of moveJ to a pose sent at once as one held set-point per
  // right-arm joint (cyclic synchronous position, velocity 0), without
  // waiting; INFO "q_init: " with the present angles. `vel` and `acc` have
  // no effect. Throws what moveJ to a pose throws before it addresses a
  // motor (texts "servoJ: ..."), "servoJ: goal <rad> of <name> outside its
  // limits [<lower>, <upper>]" and "servoJ: stopped by eStop".
  void servoJ(const std::string& base_link, const std::string& ee_link, zuvo::msgs::Pose3d pose,
              double vel, double acc) override;
  // servoJ to the present pose plus `delta_pose`, as moveDeltaJ builds it.
  void servoDeltaJ(const std::string& base_link, const std::string& ee_link,
                   zuvo::msgs::Pose3d delta_pose, double vel, double acc) override;
  // One Cartesian servo step: a short solve (60 iterations, tolerance 1e-4)
  // of `targets` from the angles the last kinematic command left, and one
  // held set-point (velocity 0) for each configured joint that moves a
  // target link; then the robot state becomes ROBOT_READY. `dt` is not used.
  // When a motor's angle differs from the kinematic state by more than
  // 0.01 rad (after construction, a joint-space move, a failed solve), the
  // solve starts from the present angles instead. Joints outside the
  // targets' chains get nothing, and only their groups are claimed. A failed
  // solve writes WARNING "[HumanoidRobot] (servoL): solve IK failed, id=<id>"
  // and throws "IK failed"; a busy group throws "servoL: motor group
  // <marker> is busy" and an eStop() during the writes "servoL: stopped by
  // eStop". Other failures throw their own texts.
  void servoL(std::string& base_link, std::vector<zuvo::ctrl::PoseTarget>& targets,
              double dt) override;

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

  // ---- Linear Cartesian moves ----
  // Moves `ee_link` along the straight line from where it is to the position
  // of `target_pose` in the frame of `base_link`, keeping the orientation it
  // has at the start (the pose's euler is not used), on a trapezoidal speed
  // profile of top speed `vel` (m/s) and acceleration `acc` (m/s^2). Every
  // 20 ms sample of the line is solved before anything moves, and a planning
  // table goes to standard output (std::cout stays in fixed notation with six
  // decimals). The samples are then streamed on the calling thread, on
  // steady-clock deadlines, in cyclic synchronous position to every
  // configured joint that has a motor (a joint without one is skipped), each
  // with its signed planned velocity and the last with velocity 0. The groups
  // of those joints are claimed for the whole command.
  //
  // A vel or acc that is not finite and > 0 throws "moveL: vel and acc must
  // be positive" with nothing logged and the robot state unchanged. Every
  // other failure is an ERROR line "moveL failed: <cause>", the robot state
  // ROBOT_ERROR and std::runtime_error "moveL error: <cause>": a target not
  // reachable at the start orientation, a sample that does not solve
  // ("Pre-computation IK failed"), a plan of more than 10^6 intervals
  // ("moveL: move too long"), a plan that asks a joint for more than its
  // model velocity limit, a busy group, eStop() during the command ("moveL:
  // stopped by eStop"; the joints are braked once more), a motor's failure
  // (the other joints then hold their last set-point). A target within 1e-6 m
  // of the start moves nothing. interrupt() ends the stream after the point
  // being written, which is then held, and the command returns normally.
  // Completion makes the robot state ROBOT_READY.
  void moveL(const std::string& base_link, const std::string& ee_link,
             zuvo::msgs::Pose3d target_pose, double vel, double acc) override;
  // moveL to the present pose of `ee_link` plus `delta_pose` (positions and
  // euler angles added; the euler part has no effect, since moveL keeps the
  // orientation). Any failure is an ERROR line "moveDeltaL failed: <cause>"
  // and std::runtime_error "moveDeltaL error: <cause>". Takes no claim of
  // its own.
  void moveDeltaL(const std::string& base_link, const std::string& ee_link,
                  zuvo::msgs::Pose3d delta_pose, double vel, double acc) override;
  // Moves the link of every target along its own straight line, from where it
  // is to the translation of the target's T_target in the frame of
  // `base_link` (each link keeps its start orientation: the targets'
  // rotations are not used), all in the time the longest line takes at the
  // constant speed `vel` (m/s); `acc` is not used. Plans 100 points per
  // second, solving all targets together, then sends them on 10 ms
  // steady-clock deadlines in cyclic synchronous position to the right arm's
  // joints only (signed velocities, the last point with velocity 0), and
  // waits up to 2 s for those joints to report the last point reached. The
  // right arm's group is claimed for the whole command.
  //
  // Refusals and failures are std::runtime_error, with nothing logged and the
  // robot state unwritten: "moveL: vel must be positive", "moveL: no
  // targets", "moveL: target is not finite", "moveL: target link <name> is
  // moved by joints outside the right arm", "moveL: move too long" (more than
  // 10^6 intervals), "moveL: motor group R_ is busy", "moveL: IK failed at
  // point <i>", "moveL: joint <name> would exceed its velocity limit at point
  // <i>" (these before anything is sent), "moveL: stopped by eStop" (the
  // joints are braked once more), "moveL: joints did not reach the target
  // within 2 s", and otherwise the cause's own text (an unknown link: "Link
  // name not found: <name>"). Targets within 1e-6 m of their links move
  // nothing. interrupt() while planning ends the command with nothing sent
  // and the robot state ROBOT_READY; while sending, it drops the points not
  // yet sent and waits for the ones sent.
  void moveL(std::string& base_link, std::vector<zuvo::ctrl::PoseTarget>& targets, double vel,
             double acc) override;

  // ---- Cartesian jogging ----
  // Jogs the tool link (setToolFrame) by 1 m along, or 1 rad about, an axis
  // of PELVIS_S on a trapezoidal profile with top speed `vel` and
  // acceleration `acc` (m/s and m/s^2, or rad/s and rad/s^2). `dir` names
  // the axis (X_POSITIVE .. Z_NEGATIVE; ROTATE_X .. ROTATE_Z, always the
  // positive turn), or FORWARD / BACKWARD along the axis `cart` names (X, Y
  // or Z); `cart` is read for those two only. The calling thread solves one
  // profile point after another, each from the one before, and queues it
  // (at most 10 ahead) for a thread of the call that streams every
  // configured joint with a motor at one point per 10 ms in cyclic
  // synchronous position, each set-point with its signed velocity (0 for
  // the first point, the present angles, and for the last one). The groups
  // of those joints are claimed for the jog. Returns normally after the
  // last point (robot state ROBOT_READY) and on interrupt() (INFO "speedL:
  // Interrupted by external command", ROBOT_READY; the joints hold their
  // last targets). A translation of 1 m is beyond an arm's reach: it ends
  // where the solver gives up, with "speedL error: speedL execution
  // failed", the joints holding the last point streamed.
  // Throws "speedL: vel and acc must be positive" (a vel or acc that is not
  // finite and > 0) before anything else. Every other failure is an ERROR
  // line "speedL失败: <text>", the robot state ROBOT_ERROR and
  // std::runtime_error "speedL error: <text>": "speedL: unknown direction"
  // (also FORWARD / BACKWARD with RX, RY or RZ), "speedL: jog too long"
  // (more than 10^6 points), "speedL: motor group <marker> is busy",
  // "FK计算失败: <cause>" (an unset or unknown tool link), "speedL: stopped
  // by eStop" (its motors braked once more), and "speedL execution failed"
  // for a point that does not solve, a joint that would exceed its URDF
  // velocity limit, a drive that fails, and a point not planned within
  // 500 ms. The kinematic state ends at the last point streamed.
  void speedL(RobotCartesian cart, RobotJointIndexDirection dir, double vel, double acc) override;

  // ---- Pose trajectory ----
  // Follows `targets`: one waypoint (pose targets in the frame of
  // `base_link`, solved together) every `dt` seconds, 0 < dt <= 0.1 (under
  // 1 ms the waypoints go out every 1 ms). The first waypoint is solved from
  // the present angles (up to 10000 iterations, tolerance 1e-6); every
  // configured joint with a motor then ramps there along the joint-space
  // line at 0.5 rad/s and waits until its drive reports arrival; then a
  // timer of its own solves each waypoint (up to 5000 iterations, tolerance
  // 5e-4) from the configuration sent before it and sends it in cyclic
  // synchronous position with the signed velocity since that configuration
  // (0 with the last waypoint). The calling thread holds the execution lock
  // (getJointsState and getState wait) and the groups of those joints for
  // the whole run; the robot state is ROBOT_RUNNING from the first solve on
  // and ROBOT_ESTOP at every end. The waypoints are copied: the host may
  // change its vector meanwhile. Returns normally after the last waypoint
  // and when eStop() (its motors braked once more) or interrupt() ends the
  // timer phase (INFO "followPoseTrajectory: trajectory interrupted by
  // external command"; after an interrupt the joints hold their last
  // targets). Every failure is an ERROR line "followPoseTrajectory failed:
  // <text>" and std::runtime_error "followPoseTrajectory error: <text>":
  // an empty trajectory, a `dt` outside (0, 0.1] or NaN, an unknown link, a
  // busy group, an unreachable first waypoint, an interrupt or a stop during
  // the ramp ("followPoseTrajectory: transition to first waypoint
  // interrupted"), a ramp not arrived within its length at 0.5 rad/s + 5 s,
  // a waypoint that does not solve ("followPoseTrajectory: IK failed at
  // waypoint <k>"; the joints hold the configuration sent last), a joint
  // that would exceed its URDF velocity limit, a waypoint whose sending
  // fails three ticks in a row (that failure's text), and a waypoint not
  // sent within three periods + 10 s.
  void followPoseTrajectory(std::string& base_link,
                            std::vector<std::vector<zuvo::ctrl::PoseTarget>>& targets,
                            double dt) override;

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

  // ---- Kinematics: helpers that every Cartesian command shares ----
  // A joint vector in the configured joint order (element i belongs to
  // joint_names_[i]), which is also the caller order of m_state_.
  using VecD = typename Controller::VecD;

  // The numbers each caller hands to the inverse-kinematics solve. The
  // defaults are those of ik(), moveJ/servoJ to a pose, moveJ_IK, the
  // multi-target moveL and moveL's reachability check; the other callers set
  // theirs (moveL's samples dt 0.02, speedL dt 0.01, followPoseTrajectory
  // its dt and, after the first waypoint, 5000 iterations and tol 5e-4,
  // servoL dt 1.0, 60 iterations, tol 1e-4). dt and alpha_h have no effect in
  // Position mode and are passed all the same.
  struct IkSettings {
    double dt = 0.002;
    int max_iters = 10000;
    double tol = 1e-6;
    double alpha_h = 10.0;
  };

  // The current joint vector: one getJointQ() snapshot of the motors, taken
  // in joint_names_ order; a configured joint without a motor reads 0.0.
  // Throws what getJointQ() throws (the unbound refusal, a motor's failure).
  VecD currentJointVector() const;
  // Stores `q` in m_state_ and runs forward kinematics on it, so that poses
  // and Jacobians describe `q`. Throws std::runtime_error, changing nothing,
  // for a non-finite entry.
  void setKinematicState(const VecD& q);
  // The pose of `link` in the frame of `base_link` at the angles of
  // m_state_'s last forward kinematics. Throws std::runtime_error "Link name
  // not found: <name>" (the base link is looked up first).
  Eigen::Matrix4d stateTransform(const std::string& base_link, const std::string& link) const;
  // The target transform of a pose message: rotation of its euler, translation
  // of its position (its quaternion is not read).
  static Eigen::Matrix4d targetTransform(const zuvo::msgs::Pose3d& pose);
  // The pose message of a transform: position and euler (rotationMatrixToEulerZYX);
  // the quaternion stays unset.
  static zuvo::msgs::Pose3d poseMessage(const Eigen::Matrix4d& T);
  // The inverse-kinematics target the device builds for one link:
  // w_posrot 0.5, weight 1.0.
  static zuvo::ctrl::PoseTarget ikTarget(const std::string& link, const Eigen::Matrix4d& T_target);
  // The device's inverse-kinematics solve: one compute() of m_cctrl_ on
  // m_state_ in Mode::Position, starting from the angles m_state_ holds (its
  // forward kinematics must be current: setKinematicState first, unless the
  // caller seeds from what the state already holds). True: `q_cmd` and
  // m_state_ hold the solution. False: `q_cmd` is untouched and m_state_
  // holds the last iterate (or is untouched when the controller refused the
  // input, for example a non-finite target). Throws std::runtime_error "Link
  // name not found: <name>" for an unknown link, changing nothing.
  bool solveIk(const std::string& base_link, const std::vector<zuvo::ctrl::PoseTarget>& targets,
               const IkSettings& settings, VecD& q_cmd);
  // One JointPoint (velocity 0) for each of R_SHOULDER_P, R_SHOULDER_R,
  // R_SHOULDER_Y, R_ELBOW_R, R_WRIST_P, R_WRIST_Y, R_WRIST_R, in that order,
  // with that joint's entry of `q`, looked up by name in joint_names_ (on 20
  // joints they are not entries 7 to 13). A name the configuration lacks
  // gives no point: a device configured as the left arm gets none.
  std::vector<JointPoint> rightArmJointPoints(const VecD& q) const;
  // The configured joints that move `link` relative to `base_link`, in
  // joint_names_ order: the non-zero columns of the body Jacobian. Runs
  // forward kinematics on the angles m_state_ holds first (no angle
  // changes), so the answer never comes from a stale state. Throws
  // std::runtime_error "Link name not found: <name>".
  std::vector<std::string> chainJoints(const std::string& base_link, const std::string& link);

  // ---- Joint moves ----
  // The model limits of a configured joint; null for any other name.
  const JointLimit* modelLimit(const std::string& joint_name) const;
  // An ERROR line "<command>: goal <rad> of <name> outside its limits
  // [<lower>, <upper>], skipping command." and true for the first point
  // outside its configured joint's model limits (a NaN goal included).
  bool refuseGoalsOutsideLimits(const char* command, const std::vector<JointPoint>& points) const;
  // The first point outside its configured joint's model limits (a NaN goal
  // included), or null.
  const JointPoint* goalOutsideLimits(const std::vector<JointPoint>& points) const;
  // The servo core of servoJ and of the commands that end in it: claims the
  // points' groups for the call and sends each point that has a motor as a
  // set-point in cyclic synchronous position, with its `vel` as velocity
  // feed-forward or, when `held`, velocity 0. `command` names it in its
  // texts; `entry_epoch` is the stop counter at the command's start. Throws
  // humanoid_robot_detail::ServoEnd "<command>: goal <rad> of <name> outside
  // its limits [<lower>, <upper>]" or "<command>: motor group <marker> is
  // busy" (nothing sent) and "<command>: stopped by eStop" (its motors are
  // braked once more); a motor's exception and the unbound refusal pass as
  // they are.
  void servoCore(const std::string& command, const std::vector<JointPoint>& joints, bool held,
                 uint64_t entry_epoch);
  // Both public servoJ forms on the servo core: false after an ERROR line
  // for the core's own ends; `held` sends velocity 0.
  bool servoPoints(const std::vector<JointPoint>& joints, bool held);

  // The longest run of speedJ (only the test peer changes it).
  std::chrono::nanoseconds jog_duration_ = std::chrono::seconds(10);
  // The joints servoJ found without a motor and warned about once.
  std::mutex servo_unknown_mtx_;
  std::set<std::string> servo_unknown_;

  // ---- Inverse-kinematics joint moves and Cartesian servo ----
  // Throws std::runtime_error "<command>: target link <name> is moved by
  // joints outside the right arm" for the first target whose link a
  // configured joint other than the seven right-arm joints moves relative
  // to `base_link`, and "Link name not found: <name>" for an unknown link.
  void requireRightArmTargets(const std::string& command, const std::string& base_link,
                              const std::vector<zuvo::ctrl::PoseTarget>& targets);
  // The right-arm joint points of the solution of `targets` from the present
  // angles, which it leaves in `q_init` (and logs as INFO "q_init: " when
  // `log_q_init`). Throws the right-arm refusal, "solve IK failed", and what
  // reading the motors throws; addresses no motor.
  std::vector<JointPoint> solveRightArm(const std::string& command, const std::string& base_link,
                                        const std::vector<zuvo::ctrl::PoseTarget>& targets,
                                        bool log_q_init, VecD& q_init);
  // moveJ to a pose and moveJ_IK after their vel check: claims the right
  // arm, solves, writes each point in profile position and waits for
  // arrival (see moveJ to a pose).
  void moveRightArmInProfilePosition(const std::string& command, const std::string& base_link,
                                     const std::vector<zuvo::ctrl::PoseTarget>& targets, double vel,
                                     bool log_q_init, uint64_t entry_epoch);
  // Writes the kinematic state with the present angles when a joint with a
  // motor differs from it by more than servoL's margin.
  void seedStateFromMotorsIfDrifted();
  // The target of a delta command: `current`'s position and Euler angles
  // plus `delta`'s, without quaternion.
  static zuvo::msgs::Pose3d deltaTarget(const zuvo::msgs::Pose3d& current,
                                        const zuvo::msgs::Pose3d& delta);

  // ---- Linear Cartesian moves ----
  // Those of `joint_names` that are configured and have a motor, in the order
  // given, with their motors and their entries in joint_names_ (the index a
  // CspStream takes).
  struct StreamJoints {
    std::vector<std::string> names;
    std::vector<std::shared_ptr<AbstractMotor>> motors;
    std::vector<Eigen::Index> index;
  };
  StreamJoints streamJoints(const std::vector<std::string>& joint_names) const;
  // Throws std::runtime_error "<command>: joint <name> would exceed its
  // velocity limit at point <i>" for the first point i (and its first joint)
  // whose planned velocity exceeds the joint's model velocity limit in
  // magnitude or is not a number.
  void requireWithinVelocityLimits(const char* command, const std::vector<VecD>& velocities) const;
  // The first joint whose velocity in `qd` exceeds its limit in `limits` in
  // magnitude or is not a number; -1 when none does.
  static int jointOverVelocityLimit(const VecD& qd, const VecD& limits);

  // ---- Cartesian jogging and pose trajectory ----
  // The model velocity limit of every configured joint, in joint_names_
  // order.
  VecD velocityLimits() const;
};

extern template class HumanoidRobot<7>;
extern template class HumanoidRobot<14>;
extern template class HumanoidRobot<20>;

}  // namespace device
}  // namespace zuvo

// Prints a sampled Cartesian trajectory as a table on standard output: a
// summary (total distance, the last of `times`, the number of transforms),
// then one row per index that `trajectory`, `times` and `velocities` all hold
// (time, position, speed, distance from the first position). The total time
// reads 0.000 when `times` is empty. Leaves std::cout in fixed notation with
// six decimals.
void printTrajectoryInfo(const std::vector<Eigen::Matrix4d>& trajectory,
                         const std::vector<double>& times, const std::vector<double>& velocities,
                         double total_distance);
