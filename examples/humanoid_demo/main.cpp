// Demo host: brings the two arms up on virtual CAN buses with simulated
// drives, reads every joint, plans a move of the left arm with the joint-space
// planner and streams it to the drives at 1 ms in cyclic-synchronous-position
// mode, then reports how closely the drives followed and shuts down.
//
// Usage: humanoid_demo [config.xml]   (default config/humanoid_demo.xml,
// relative to the working directory). Exits non-zero on any failure.
#include <glog/logging.h>

#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/include/xml_parser.h"
#include "data_center/include/motors_info.h"
#include "devices/motor/abstract_motor.h"
#include "devices/motor/motor_manager.h"
#include "planner/joint_space_planner/include/joint_space_planner.h"
#include "planner/joint_space_planner/include/joint_space_planner_creator.h"
#include "sim/include/sim_drive.h"
#include "utils/base/include/os.h"
#include "utils/dynamics/include/robot.h"
#include "utils/dynamics/include/robot_configuration.h"

namespace {

constexpr int kDof = 14;
constexpr const char* kDefaultConfig = "config/humanoid_demo.xml";
constexpr const char* kLeftToolLink = "L_TOOL";
constexpr std::chrono::milliseconds kControlPeriod{1};
// After the stream, how long the drives get to settle on the goal, and how
// close they must come.
constexpr std::chrono::milliseconds kSettleTimeout{1000};
constexpr double kGoalTolerance = 0.005;  // rad

using Clock = std::chrono::steady_clock;
using Model = zuvo::dyn::Robot<kDof>;

std::vector<double> parseNumbers(const std::string& text, const char* what) {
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
      throw std::runtime_error(std::string(what) + ": \"" + field + "\" is not a finite number");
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

// The URDF path as given when it exists from the working directory, else
// relative to the parent of the configuration file's directory.
std::string resolveUrdf(const std::string& urdf, const std::string& config_path) {
  if (urdf.empty()) {
    throw std::runtime_error("the Robot element names no urdf");
  }
  if (zuvo::pathExists(urdf) || urdf.front() == '/') {
    return urdf;
  }
  const size_t slash = config_path.find_last_of('/');
  const std::string config_dir = slash == std::string::npos ? "." : config_path.substr(0, slash);
  return config_dir + "/../" + urdf;
}

std::vector<std::shared_ptr<zuvo::device::AbstractMotor>> motorsOf(
    const zuvo::device::MotorManager& registry, const std::vector<std::string>& names) {
  std::vector<std::shared_ptr<zuvo::device::AbstractMotor>> motors;
  for (const auto& name : names) {
    auto motor = registry.getMotor(name);
    if (!motor) {
      throw std::runtime_error("no motor is registered for joint " + name);
    }
    motors.push_back(motor);
  }
  return motors;
}

void printJoints(const char* title, const std::vector<std::string>& names,
                 const std::vector<double>& q) {
  std::printf("%s\n", title);
  for (size_t i = 0; i < names.size(); ++i) {
    std::printf("  %-14s % .4f rad\n", names[i].c_str(), q[i]);
  }
}

void printLeftTool(const Model& model, const Model::StatePtr& state,
                   const std::vector<double>& all_q, const char* when) {
  state->SetQ(Eigen::Map<const Eigen::Matrix<double, kDof, 1>>(all_q.data()));
  model.ComputeForwardKinematics(state);
  const auto T = model.GetLinkT(state, model.GetLinkIdx(kLeftToolLink));
  std::printf("%s: %s at x=% .4f y=% .4f z=% .4f m (base frame)\n", when, kLeftToolLink, T(0, 3),
              T(1, 3), T(2, 3));
}

// Streams the samples to the motors, one set-point per motor per period, and
// returns the largest difference seen between a set-point and the drive's
// position fed back at the same time.
double streamCsp(const std::vector<std::shared_ptr<zuvo::device::AbstractMotor>>& motors,
                 const std::vector<zuvo::TrajSample>& samples) {
  for (const auto& motor : motors) {
    if (motor->getMode() != zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION) {
      motor->setMode(zuvo::msgs::RUN_MODE_CYCLIC_SYNC_POSITION);
    }
  }
  double max_error = 0.0;
  const Clock::time_point start = Clock::now();
  for (size_t k = 0; k < samples.size(); ++k) {
    const auto& sample = samples[k];
    for (size_t j = 0; j < motors.size(); ++j) {
      motors[j]->setQd(sample.qd[static_cast<Eigen::Index>(j)]);
      motors[j]->setQ(sample.q[static_cast<Eigen::Index>(j)]);
      max_error =
          std::max(max_error, std::abs(motors[j]->getQ() - sample.q[static_cast<Eigen::Index>(j)]));
    }
    std::this_thread::sleep_until(start + kControlPeriod * static_cast<int>(k + 1));
  }
  return max_error;
}

int runDemo(const std::string& config_path) {
  const XmlNode root = XmlNode::loadFile(config_path);
  const XmlNode robot_cfg = root.getChild("Robot");
  const XmlNode demo_cfg = root.getChild("Demo");
  const std::vector<std::string> joint_names =
      zuvo::splitString(robot_cfg.getAttrString("jointNames"), ",");
  if (joint_names.size() != static_cast<size_t>(kDof)) {
    throw std::runtime_error("the Robot element must name " + std::to_string(kDof) + " joints");
  }
  const std::vector<std::string> left_names(joint_names.begin(), joint_names.begin() + 7);
  const std::vector<double> goal =
      parseNumbers(demo_cfg.getAttrString("leftArmGoal"), "leftArmGoal");
  if (goal.size() != left_names.size()) {
    throw std::runtime_error("leftArmGoal must hold one angle per left-arm joint");
  }
  const double max_vel = positiveAttribute(demo_cfg, "maxVelocity", 1.0f);
  const double max_acc = positiveAttribute(demo_cfg, "maxAcceleration", 2.0f);

  // Kinematic model of the two arms, for the joint limits and the tool pose.
  const std::string urdf = resolveUrdf(robot_cfg.getAttrString("urdf"), config_path);
  const auto description = zuvo::dyn::LoadRobotFromURDF(urdf, robot_cfg.getAttrString("baseLink"));
  const Model model(description);
  const auto state = model.MakeState(std::vector<std::string>{}, joint_names);
  const auto lower = model.GetLimitQLower(state);
  const auto upper = model.GetLimitQUpper(state);
  for (size_t j = 0; j < goal.size(); ++j) {
    const auto i = static_cast<Eigen::Index>(j);
    if (goal[j] < lower[i] || goal[j] > upper[i]) {
      throw std::runtime_error("goal of " + left_names[j] + " lies outside the joint's limits");
    }
  }

  // Simulated drives for every configured motor, then the motor inventory.
  const auto drives = zuvo::sim::startSimDrivesForConfig(root.getChild("CanManger"));
  size_t drive_count = 0;
  for (const auto& group : drives) {
    drive_count += group->nodeIds().size();
    std::printf("Simulated drives on virtual bus %s: %zu\n", group->bus().c_str(),
                group->nodeIds().size());
  }
  auto* inventory = zuvo::MotorsInfo::getInstance();
  const Clock::time_point init_start = Clock::now();
  inventory->init(root);
  const double init_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - init_start).count();
  std::printf("Motor inventory ready: %zu motors registered for %zu drives in %.1f ms\n",
              inventory->getMotorManager()->size(), drive_count, init_ms);

  std::vector<double> all_q;
  if (!inventory->getJointsQ(joint_names, all_q)) {
    throw std::runtime_error("not every configured joint has a motor");
  }
  printJoints("Joint angles:", joint_names, all_q);
  printLeftTool(model, state, all_q, "Start");

  // Plan the left arm from where it is to the goal.
  const auto planner = zuvo::JointSpacePlannerCreator::create(zuvo::TOPPRA_BSPLINE);
  if (!planner) {
    throw std::runtime_error("the TOPP-RA joint-space planner is not available");
  }
  planner->setPathType(zuvo::PathType::Quintic);
  planner->setSymmetricLimits(std::vector<double>(left_names.size(), max_vel),
                              std::vector<double>(left_names.size(), max_acc));
  const std::vector<double> start(all_q.begin(), all_q.begin() + 7);
  zuvo::TrajPtr trajectory;
  if (!planner->plan(start, goal, trajectory) || !trajectory) {
    throw std::runtime_error("planning the left-arm move failed");
  }
  const auto samples =
      planner->sampleTrajectory(trajectory, std::chrono::duration<double>(kControlPeriod).count());
  if (samples.empty()) {
    throw std::runtime_error("the planned trajectory gave no samples");
  }
  std::printf("Planned the left-arm move: %.3f s, %zu set-points per joint at 1 ms\n",
              samples.back().t - samples.front().t, samples.size());

  // The motors are held only while streaming, so that shutdown() releases
  // everything of the buses.
  const double max_tracking =
      streamCsp(motorsOf(*inventory->getMotorManager(), left_names), samples);

  // Let the drives settle on the goal.
  std::vector<double> reached;
  const Clock::time_point settle_end = Clock::now() + kSettleTimeout;
  double final_error = 0.0;
  do {
    inventory->getJointsQ(left_names, reached);
    final_error = 0.0;
    for (size_t j = 0; j < goal.size(); ++j) {
      final_error = std::max(final_error, std::abs(reached[j] - goal[j]));
    }
    if (final_error <= kGoalTolerance) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (Clock::now() < settle_end);

  std::printf("Reached angles of the left arm:\n");
  for (size_t j = 0; j < left_names.size(); ++j) {
    std::printf("  %-14s % .4f rad (goal % .4f, error % .5f)\n", left_names[j].c_str(), reached[j],
                goal[j], reached[j] - goal[j]);
  }
  std::printf("Tracking error: %.5f rad largest while streaming, %.5f rad at the end\n",
              max_tracking, final_error);
  inventory->getJointsQ(joint_names, all_q);
  printLeftTool(model, state, all_q, "End");

  inventory->shutdown();
  std::printf("Shut down.\n");
  if (final_error > kGoalTolerance) {
    std::fprintf(stderr, "The left arm did not reach its goal (error %.5f rad > %.5f rad)\n",
                 final_error, kGoalTolerance);
    return 1;
  }
  return 0;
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
  int status = 1;
  try {
    status = runDemo(config_path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "humanoid_demo failed: %s\n", e.what());
    status = 1;
  }
  zuvo::MotorsInfo::getInstance()->shutdown();
  return status;
}
