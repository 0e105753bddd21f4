// Demo host: drives the robot device HumanoidRobot<DOF> on simulated drives,
// the way a host application would. It starts one simulated CiA 402 drive per
// configured motor on the configuration's virtual CAN buses, brings the motor
// inventory up, builds the device from the Robot element (14 or 20 joints,
// from the number of configured joints), and runs it through a scripted
// sequence: joint moves of both arms at once, forward kinematics and a
// straight-line move of the right tool, a joint trajectory of the left arm, a
// rotation jog of the right tool ended by interrupt(), joint moves of the
// waist and the head (when configured), and an emergency stop. Each step
// prints one line beginning "[demo] step N:" with a figure that shows it
// worked; the planning tables of the Cartesian commands go to standard output
// between them.
//
// Usage: humanoid_demo [config.xml]   (default config/humanoid_demo.xml,
// relative to the working directory). Exits 0 when every step worked, and 1
// with "[demo] step N (...) failed: <why>" on standard error otherwise.
#include <glog/logging.h>

#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/include/xml_parser.h"
#include "data_center/include/motors_info.h"
#include "devices/motor/ti5_motor/ti5_motor_canopen_protocol.h"
#include "devices/robot/humanoid_robot/include/humanoid_robot.h"
#include "devices/robot/humanoid_robot/include/joint_group.h"
#include "planner/joint_space_planner/include/joint_space_planner.h"
#include "planner/joint_space_planner/include/joint_space_planner_creator.h"
#include "sim/include/sim_drive.h"
#include "utils/base/include/os.h"
#include "utils/dynamics/include/robot.h"
#include "utils/dynamics/include/robot_configuration.h"

namespace {

using Clock = std::chrono::steady_clock;
using zuvo::device::JointGroup;
using zuvo::device::JointPoint;

constexpr const char* kDefaultConfig = "config/humanoid_demo.xml";
constexpr const char* kLeftTool = "L_TOOL";
constexpr const char* kRightTool = "R_TOOL";
// The base of the straight-line move: the torso, above the waist, so that
// only the right arm moves the tool (from PELVIS_S the waist would join in
// on the upper body).
constexpr const char* kArmBase = "TORSO_S";
// The reference link of Cartesian jogging.
constexpr const char* kJogBase = "PELVIS_S";

// How close a joint must come to its goal, and how long the drives get to
// settle there after a command has streamed its last set-point.
constexpr double kGoalTolerance = 0.005;  // rad
constexpr std::chrono::milliseconds kSettleTimeout{2000};
constexpr std::chrono::milliseconds kPollStep{5};

// The straight-line move: 5 cm along the x axis of kArmBase at 0.05 m/s, and
// how far the tool may stray from that line and end from its goal.
constexpr double kLineTravel = 0.05;       // m
constexpr double kLineSpeed = 0.05;        // m/s
constexpr double kLineAcceleration = 0.1;  // m/s^2
constexpr double kLineTolerance = 0.003;   // m
constexpr double kLineSampleStep = 0.02;   // s, the move's own sampling step
// The joint trajectory's sampling step.
constexpr double kTrajectoryStep = 0.005;  // s
// The rotation jog and when it is interrupted.
constexpr double kJogVelocity = 1.0;      // rad/s
constexpr double kJogAcceleration = 2.0;  // rad/s^2
constexpr std::chrono::milliseconds kJogRun{500};
// How long the drives must hold still after the emergency stop.
constexpr std::chrono::milliseconds kHoldCheck{100};

// ---- output ----

// One line of the demo's own account on standard output, "[demo] ..."; the
// stream is flushed, so that the lines keep their order against the
// device's tables and the log lines on standard error.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  std::fputs("[demo] ", stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// A failed step: its number and title, and why.
class StepFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs one step; any exception becomes a StepFailure naming the step.
template <typename Body>
void runStep(int number, const char* title, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    throw StepFailure("step " + std::to_string(number) + " (" + title + ") failed: " + e.what());
  }
}

// ---- configuration ----

std::vector<double> parseNumbers(const std::string& text, const std::string& what) {
  std::vector<double> values;
  for (const std::string& field : zuvo::splitString(text, ",")) {
    size_t used = 0;
    double value = 0.0;
    try {
      value = std::stod(field, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != field.size() || !std::isfinite(value)) {
      throw std::runtime_error(what + ": \"" + field + "\" is not a finite number");
    }
    values.push_back(value);
  }
  return values;
}

double positiveAttribute(const XmlNode& node, const char* key, float def) {
  const double value = node.getAttrDefault(key, def);
  if (!std::isfinite(value) || value <= 0.0) {
    throw std::runtime_error(std::string("Demo attribute ") + key + " must be a positive number");
  }
  return value;
}

const char* groupTitle(JointGroup group) {
  switch (group) {
    case JointGroup::LeftArm:
      return "left arm";
    case JointGroup::RightArm:
      return "right arm";
    case JointGroup::Head:
      return "head";
    case JointGroup::Waist:
      return "waist";
    case JointGroup::None:
      break;
  }
  return "ungrouped joints";
}

// The configured joints of one group, in the configured order.
std::vector<std::string> groupJoints(const std::vector<std::string>& joint_names,
                                     JointGroup group) {
  std::vector<std::string> names;
  for (const auto& name : joint_names) {
    if (zuvo::device::jointGroupOf(name) == group) names.push_back(name);
  }
  return names;
}

// The points of the Demo attribute `key`: one angle per joint of `names`.
std::vector<JointPoint> goalPoints(const XmlNode& demo, const char* key,
                                   const std::vector<std::string>& names) {
  const std::vector<double> rad = parseNumbers(demo.getAttrString(key), key);
  if (rad.size() != names.size()) {
    throw std::runtime_error(std::string("Demo attribute ") + key + " must hold " +
                             std::to_string(names.size()) + " angles, one per joint of its group");
  }
  std::vector<JointPoint> points;
  for (size_t i = 0; i < names.size(); ++i) points.emplace_back(names[i], rad[i]);
  return points;
}

// The device reads its URDF by the path the Robot element gives, from the
// working directory. When that path does not exist from here, the demo runs
// from the parent of the configuration file's directory instead (the path
// is written relative to examples/).
void enterUrdfDirectory(const std::string& urdf, const std::string& config_path) {
  if (urdf.empty()) {
    throw std::runtime_error("the Robot element names no urdf");
  }
  if (zuvo::pathExists(urdf) || urdf.front() == '/') return;
  const std::filesystem::path base =
      std::filesystem::absolute(config_path).parent_path().parent_path();
  if (!zuvo::pathExists((base / urdf).string())) {
    throw std::runtime_error("the URDF " + urdf +
                             " exists neither from the working directory nor from " +
                             base.string());
  }
  std::filesystem::current_path(base);
}

// ---- the drives and the inventory ----

// The angles the motors report now, one per name.
std::vector<double> readAngles(const std::vector<std::string>& names) {
  std::vector<double> q;
  if (!zuvo::MotorsInfo::getInstance()->getJointsQ(names, q)) {
    throw std::runtime_error("a joint has no motor in the inventory");
  }
  return q;
}

double largestError(const std::vector<double>& q, const std::vector<double>& goals) {
  double error = 0.0;
  for (size_t i = 0; i < q.size(); ++i) error = std::max(error, std::abs(q[i] - goals[i]));
  return error;
}

// The angles of `names` once the drives have come within kGoalTolerance of
// `goals` (or after kSettleTimeout).
std::vector<double> settleOn(const std::vector<std::string>& names,
                             const std::vector<double>& goals) {
  const Clock::time_point deadline = Clock::now() + kSettleTimeout;
  std::vector<double> q = readAngles(names);
  for (;;) {
    if (largestError(q, goals) <= kGoalTolerance || Clock::now() >= deadline) return q;
    std::this_thread::sleep_for(kPollStep);
    q = readAngles(names);
  }
}

// The angles of `names` once three reads in a row agree (or after
// kSettleTimeout).
std::vector<double> settledAngles(const std::vector<std::string>& names) {
  const Clock::time_point deadline = Clock::now() + kSettleTimeout;
  std::vector<double> q = readAngles(names);
  int same = 0;
  while (same < 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPollStep);
    const std::vector<double> next = readAngles(names);
    same = next == q ? same + 1 : 0;
    q = next;
  }
  return q;
}

std::string anglesText(const std::vector<double>& q) {
  std::string text;
  char number[32];
  for (double v : q) {
    std::snprintf(number, sizeof(number), "%s% .3f", text.empty() ? "" : " ", v);
    text += number;
  }
  return text;
}

// A thread joined when it goes out of scope; it keeps the first exception of
// its body for rethrow().
class Worker {
 public:
  template <typename Body>
  explicit Worker(Body body)
      : thread_([this, body]() mutable {
          try {
            body();
          } catch (...) {
            error_ = std::current_exception();
          }
        }) {}
  ~Worker() { join(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Joins, then rethrows what the body threw.
  void rethrow() {
    join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
  std::thread thread_;
};

// A stop request that a waiting thread can sleep on.
class StopSignal {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  // True when raised within `timeout`.
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// ---- the demo on a device of DOF joints ----

template <int DOF>
class Demo {
 public:
  using Robot = zuvo::device::HumanoidRobot<DOF>;
  using Model = zuvo::dyn::Robot<DOF>;
  using VecD = Eigen::Matrix<double, DOF, 1>;

  Demo(const XmlNode& root, const XmlNode& robot_cfg, const XmlNode& demo_cfg)
      : root_(root),
        robot_cfg_(robot_cfg),
        demo_cfg_(demo_cfg),
        joint_names_(zuvo::splitString(robot_cfg.getAttrString("jointNames"), ",")),
        base_(robot_cfg.getAttrString("baseLink")),
        max_vel_(positiveAttribute(demo_cfg, "maxVelocity", 1.0f)),
        max_acc_(positiveAttribute(demo_cfg, "maxAcceleration", 2.0f)),
        model_(std::make_shared<Model>(
            zuvo::dyn::LoadRobotFromURDF(robot_cfg.getAttrString("urdf"), base_))) {}

  void run() {
    // On every way out the device is destroyed first, then the inventory
    // shuts down, and the drives stop last.
    std::vector<std::unique_ptr<zuvo::sim::SimDriveGroup>> drives;
    struct Teardown {
      std::unique_ptr<Robot>& robot;
      ~Teardown() {
        robot.reset();
        zuvo::MotorsInfo::getInstance()->shutdown();
      }
    } teardown{robot_};
    runStep(1, "start-up", [&] { startUp(drives); });
    runStep(2, "moveJ of both arms", [&] { moveArms(); });
    runStep(3, "fk and moveL of the right tool", [&] { moveRightToolAlongX(); });
    runStep(4, "followJointTrajectory of the left arm", [&] { followLeftTrajectory(); });
    runStep(5, "speedL ROTATE_Z interrupted", [&] { jogRightToolAboutZ(); });
    runStep(6, "moveJ of the waist and the head", [&] { moveWaistAndHead(); });
    runStep(7, "eStop and shut-down", [&] { stopAndShutDown(drives); });
    say("done: every step worked");
  }

 private:
  // ---- step 1 ----
  void startUp(std::vector<std::unique_ptr<zuvo::sim::SimDriveGroup>>& drives) {
    drives = zuvo::sim::startSimDrivesForConfig(root_.getChild("CanManger"));
    size_t drive_count = 0;
    for (const auto& group : drives) drive_count += group->nodeIds().size();
    zuvo::MotorsInfo::getInstance()->init(root_);
    robot_ = std::make_unique<Robot>(robot_cfg_);
    robot_->init();
    std::vector<zuvo::device::JointState> states;
    robot_->getJointsState(states);
    std::unordered_map<std::string, const zuvo::device::JointState*> by_name;
    for (const auto& s : states) by_name[s.name] = &s;
    say("step 1: %zu simulated drives on %zu virtual buses, MotorsInfo::init, "
        "HumanoidRobot<%d> \"%s\" built and init(); getJointsState reports %zu joints:",
        drive_count, drives.size(), DOF, robot_cfg_.getAttrString("id").c_str(), states.size());
    for (const auto& name : joint_names_) {
      const auto it = by_name.find(name);
      if (it == by_name.end()) {
        throw std::runtime_error("getJointsState reports no state for " + name);
      }
      say("    %-14s % .4f rad  % .4f rad/s", name.c_str(), it->second->position,
          it->second->velocity);
    }
  }

  // ---- step 2 ----
  void moveArms() {
    std::vector<std::vector<JointPoint>> moves;
    for (const auto& entry : {std::make_pair(JointGroup::LeftArm, "leftArmGoal"),
                              std::make_pair(JointGroup::RightArm, "rightArmGoal")}) {
      const auto names = groupJoints(joint_names_, entry.first);
      if (names.empty()) throw std::runtime_error("the configuration has no joints of an arm");
      moves.push_back(goalPoints(demo_cfg_, entry.second, names));
    }
    const Clock::time_point start = Clock::now();
    const std::vector<double> errors = moveAtOnce(moves);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    say("step 2: moveJ of the left arm and, on a second thread, the right arm: %.2f s; largest "
        "end error %.5f rad",
        seconds, std::max(errors[0], errors[1]));
    say("    left arm  reached %s", anglesText(reached_[0]).c_str());
    say("    right arm reached %s", anglesText(reached_[1]).c_str());
  }

  // Runs moveJ of each move at the same time (the first on this thread, the
  // others on threads of their own), lets the drives settle, and gives each
  // move's largest end error; reached_ holds each move's reached angles.
  // moveJ reports its refusals as ERROR lines only: a move whose joints did
  // not reach their goals fails the step.
  std::vector<double> moveAtOnce(std::vector<std::vector<JointPoint>>& moves) {
    {
      std::vector<std::unique_ptr<Worker>> others;
      for (size_t m = 1; m < moves.size(); ++m) {
        others.push_back(std::make_unique<Worker>(
            [this, &moves, m] { robot_->moveJ(moves[m], max_vel_, max_acc_); }));
      }
      robot_->moveJ(moves[0], max_vel_, max_acc_);
      for (auto& worker : others) worker->rethrow();
    }
    std::vector<double> errors;
    reached_.clear();
    for (const auto& points : moves) {
      std::vector<std::string> names;
      std::vector<double> goals;
      for (const auto& p : points) {
        names.push_back(p.joint_name);
        goals.push_back(p.rad);
      }
      reached_.push_back(settleOn(names, goals));
      errors.push_back(largestError(reached_.back(), goals));
      if (errors.back() > kGoalTolerance) {
        throw std::runtime_error(std::string("the ") +
                                 groupTitle(zuvo::device::jointGroupOf(points.front().joint_name)) +
                                 " did not reach its goal: end error " +
                                 std::to_string(errors.back()) + " rad (see the ERROR lines)");
      }
    }
    return errors;
  }

  // ---- step 3 ----
  void moveRightToolAlongX() {
    const zuvo::msgs::Pose3d left = robot_->fk(base_, kLeftTool);
    const zuvo::msgs::Pose3d right = robot_->fk(base_, kRightTool);
    say("step 3: fk in %s: %s at (% .4f, % .4f, % .4f) m, %s at (% .4f, % .4f, % .4f) m",
        base_.c_str(), kLeftTool, left.position().x(), left.position().y(), left.position().z(),
        kRightTool, right.position().x(), right.position().y(), right.position().z());

    zuvo::msgs::Pose3d goal = robot_->fk(kArmBase, kRightTool);
    const Eigen::Vector3d start(goal.position().x(), goal.position().y(), goal.position().z());
    goal.mutable_position()->set_x(start.x() + kLineTravel);
    const double move_time = robot_->calculateMoveTime(kLineTravel, kLineSpeed, kLineAcceleration);
    const size_t intervals =
        std::max<size_t>(static_cast<size_t>(std::ceil(move_time / kLineSampleStep)), 2);

    // The tool's positions while it moves: FK of the drives' angles on the
    // demo's own model, sampled on a thread of its own.
    std::vector<Eigen::Vector3d> path;
    StopSignal moved;
    {
      Worker sampler([&] {
        const auto state = model_->MakeState(std::vector<std::string>{}, joint_names_);
        do {
          path.push_back(toolPosition(state, readAngles(joint_names_)));
        } while (!moved.waitFor(kPollStep));
      });
      try {
        robot_->moveL(kArmBase, kRightTool, goal, kLineSpeed, kLineAcceleration);
      } catch (...) {
        moved.raise();
        throw;
      }
      moved.raise();
      sampler.rethrow();
    }
    const auto state = model_->MakeState(std::vector<std::string>{}, joint_names_);
    path.push_back(toolPosition(state, settledAngles(joint_names_)));

    const Eigen::Vector3d axis = Eigen::Vector3d::UnitX();
    double off_line = 0.0;
    for (const auto& p : path) {
      const Eigen::Vector3d d = p - start;
      off_line = std::max(off_line, (d - d.dot(axis) * axis).norm());
    }
    const double travelled = (path.back() - start).dot(axis);
    say("step 3: moveL of %s 5 cm along the x axis of %s at %.2f m/s: %zu planned points over "
        "%.2f s; the tool moved %.4f m, at most %.5f m off the line (%zu positions sampled)",
        kRightTool, kArmBase, kLineSpeed, intervals + 1, move_time, travelled, off_line,
        path.size());
    if (std::abs(travelled - kLineTravel) > kLineTolerance || off_line > kLineTolerance) {
      throw std::runtime_error("the tool did not follow the line within " +
                               std::to_string(kLineTolerance) + " m");
    }
  }

  // The pose of `link` in the frame of `base` at the angles `q` (one per
  // configured joint), on the demo's own model.
  Eigen::Matrix4d transformAt(const typename Model::StatePtr& state, const std::vector<double>& q,
                              const char* base, const char* link) const {
    state->SetQ(Eigen::Map<const VecD>(q.data()));
    model_->ComputeForwardKinematics(state);
    return model_->GetTransformation(state, model_->GetLinkIdx(base), model_->GetLinkIdx(link));
  }
  // The position of the right tool in the frame of kArmBase at the angles `q`.
  Eigen::Vector3d toolPosition(const typename Model::StatePtr& state,
                               const std::vector<double>& q) const {
    const Eigen::Matrix4d T = transformAt(state, q, kArmBase, kRightTool);
    return T.block<3, 1>(0, 3);
  }

  // ---- step 4 ----
  void followLeftTrajectory() {
    const auto names = groupJoints(joint_names_, JointGroup::LeftArm);
    const std::vector<JointPoint> goal_points =
        goalPoints(demo_cfg_, "leftArmTrajectoryGoal", names);
    std::vector<double> goal;
    for (const auto& p : goal_points) goal.push_back(p.rad);

    // The planner is shared with the device; no command of the device runs
    // while the demo uses it.
    const auto planner = zuvo::JointSpacePlannerCreator::create(zuvo::TOPPRA_BSPLINE);
    if (!planner) throw std::runtime_error("the TOPP-RA joint-space planner is not available");
    planner->setPathType(zuvo::PathType::Quintic);
    planner->setSymmetricLimits(std::vector<double>(names.size(), max_vel_),
                                std::vector<double>(names.size(), max_acc_));
    zuvo::TrajPtr trajectory;
    if (!planner->plan(readAngles(names), goal, trajectory) || !trajectory) {
      throw std::runtime_error("planning the left-arm trajectory failed");
    }
    const auto samples = planner->sampleTrajectory(trajectory, kTrajectoryStep);
    if (samples.empty()) throw std::runtime_error("the planned trajectory gave no samples");

    std::vector<std::vector<JointPoint>> waypoints;
    for (const auto& sample : samples) {
      std::vector<JointPoint> waypoint;
      for (size_t j = 0; j < names.size(); ++j) {
        const auto i = static_cast<Eigen::Index>(j);
        waypoint.emplace_back(names[j], sample.q[i], sample.qd[i]);
      }
      waypoints.push_back(std::move(waypoint));
    }
    robot_->followJointTrajectory(waypoints, kTrajectoryStep);
    const std::vector<double> reached = settleOn(names, goal);
    const double error = largestError(reached, goal);
    say("step 4: followJointTrajectory of the left arm: %zu waypoints sampled from the planner "
        "at 5 ms (%.2f s); end error %.5f rad",
        waypoints.size(), samples.back().t - samples.front().t, error);
    if (error > kGoalTolerance) {
      throw std::runtime_error("the left arm did not reach the trajectory's end: error " +
                               std::to_string(error) + " rad");
    }
  }

  // ---- step 5 ----
  void jogRightToolAboutZ() {
    const auto state = model_->MakeState(std::vector<std::string>{}, joint_names_);
    const Eigen::Matrix4d T0 =
        transformAt(state, settledAngles(joint_names_), kJogBase, kRightTool);
    robot_->setToolFrame(kRightTool);
    StopSignal jog_ended;
    const Clock::time_point start = Clock::now();
    {
      Worker interrupter([&] {
        if (!jog_ended.waitFor(kJogRun)) robot_->interrupt();
      });
      try {
        robot_->speedL(zuvo::device::X, zuvo::device::ROTATE_Z, kJogVelocity, kJogAcceleration);
      } catch (...) {
        jog_ended.raise();
        throw;
      }
      jog_ended.raise();
      interrupter.rethrow();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Eigen::Matrix4d T1 =
        transformAt(state, settledAngles(joint_names_), kJogBase, kRightTool);
    const Eigen::Matrix3d turn = T1.topLeftCorner<3, 3>() * T0.topLeftCorner<3, 3>().transpose();
    const double angle = std::atan2(turn(1, 0), turn(0, 0));
    const double shift = (T1.block<3, 1>(0, 3) - T0.block<3, 1>(0, 3)).norm();
    say("step 5: speedL ROTATE_Z of %s at %.1f rad/s, interrupt() after %.1f s: returned after "
        "%.2f s; the tool turned %.4f rad about the z axis of %s and moved %.5f m",
        kRightTool, kJogVelocity, std::chrono::duration<double>(kJogRun).count(), seconds, angle,
        kJogBase, shift);
    // A whole jog turns 1 rad: an interrupted one turns less.
    if (!(angle > 0.01 && angle < 0.9) || shift > kLineTolerance) {
      throw std::runtime_error("the jog did not turn the tool in place, or did not end early");
    }
  }

  // ---- step 6 ----
  void moveWaistAndHead() {
    std::vector<std::vector<JointPoint>> moves;
    std::string what;
    for (const auto& entry : {std::make_pair(JointGroup::Waist, "waistGoal"),
                              std::make_pair(JointGroup::Head, "headGoal")}) {
      const auto names = groupJoints(joint_names_, entry.first);
      if (names.empty()) continue;
      moves.push_back(goalPoints(demo_cfg_, entry.second, names));
      what += std::string(what.empty() ? "the " : " and the ") + groupTitle(entry.first);
    }
    if (moves.empty()) {
      say("step 6: skipped, the configuration has no waist or head joints");
      return;
    }
    const std::vector<double> errors = moveAtOnce(moves);
    say("step 6: moveJ of %s at once: largest end error %.5f rad", what.c_str(),
        *std::max_element(errors.begin(), errors.end()));
    for (size_t m = 0; m < moves.size(); ++m) {
      say("    %-5s reached %s",
          groupTitle(zuvo::device::jointGroupOf(moves[m].front().joint_name)),
          anglesText(reached_[m]).c_str());
    }
  }

  // ---- step 7 ----
  void stopAndShutDown(std::vector<std::unique_ptr<zuvo::sim::SimDriveGroup>>& drives) {
    robot_->eStop();
    using zuvo::device::Ti5MotorCanopenProtocol;
    struct Seen {
      zuvo::sim::SimDrive* drive;
      double position;
    };
    std::vector<Seen> seen;
    for (const auto& group : drives) {
      for (uint8_t id : group->nodeIds()) {
        zuvo::sim::SimDrive& drive = group->drive(id);
        seen.push_back({&drive, drive.status().position_counts});
      }
    }
    std::this_thread::sleep_for(kHoldCheck);
    size_t holding = 0;
    double drift = 0.0;
    for (const auto& s : seen) {
      const zuvo::sim::SimDriveStatus status = s.drive->status();
      const double moved =
          std::abs(Ti5MotorCanopenProtocol::countsToRad(status.position_counts - s.position));
      drift = std::max(drift, moved);
      if (status.power_state == zuvo::sim::PowerState::OperationEnabled &&
          moved <= kGoalTolerance) {
        ++holding;
      }
    }
    robot_.reset();
    zuvo::MotorsInfo::getInstance()->shutdown();
    say("step 7: eStop(): %zu of %zu drives enabled and holding (largest drift %.5f rad over "
        "%lld ms); the device destroyed; MotorsInfo::shutdown()",
        holding, seen.size(), drift, static_cast<long long>(kHoldCheck.count()));
    if (holding != seen.size()) {
      throw std::runtime_error(std::to_string(seen.size() - holding) +
                               " drives are not holding after eStop");
    }
  }

  XmlNode root_;
  XmlNode robot_cfg_;
  XmlNode demo_cfg_;
  std::vector<std::string> joint_names_;
  std::string base_;
  double max_vel_;
  double max_acc_;
  std::shared_ptr<Model> model_;
  std::unique_ptr<Robot> robot_;
  // The reached angles of each move of the last moveAtOnce.
  std::vector<std::vector<double>> reached_;
};

void runDemo(const std::string& config_path) {
  XmlNode root;
  XmlNode robot_cfg;
  XmlNode demo_cfg;
  size_t joints = 0;
  runStep(1, "start-up", [&] {
    root = XmlNode::loadFile(config_path);
    for (const char* element : {"CanManger", "Robot", "Demo"}) {
      if (!root.hasChild(element)) {
        throw std::runtime_error(config_path + " has no " + element + " element");
      }
    }
    robot_cfg = root.getChild("Robot");
    demo_cfg = root.getChild("Demo");
    enterUrdfDirectory(robot_cfg.getAttrString("urdf"), config_path);
    joints = zuvo::splitString(robot_cfg.getAttrString("jointNames"), ",").size();
    if (joints != 14 && joints != 20) {
      throw std::runtime_error("the Robot element names " + std::to_string(joints) +
                               " joints; the demo drives 14 (two arms) or 20 (upper body)");
    }
  });
  if (joints == 14) {
    std::unique_ptr<Demo<14>> demo;
    runStep(1, "start-up", [&] { demo = std::make_unique<Demo<14>>(root, robot_cfg, demo_cfg); });
    demo->run();
  } else {
    std::unique_ptr<Demo<20>> demo;
    runStep(1, "start-up", [&] { demo = std::make_unique<Demo<20>>(root, robot_cfg, demo_cfg); });
    demo->run();
  }
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  // Errors only: the demo prints its own account of what it does.
  FLAGS_minloglevel = google::ERROR;
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [config.xml]\n", argv[0]);
    return 2;
  }
  const std::string config_path = argc > 1 ? argv[1] : kDefaultConfig;
  try {
    runDemo(config_path);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "[demo] %s\n", e.what());
    return 1;
  }
  return 0;
}
