/*
 * Brings the device up in two steps and guards access to its motors. The constructor builds the
 * model, the command buffers and the timer from the XML configuration; init() then binds the motor
 * registry and the planner, and until it has run the joint reads and motor commands throw through
 * requireBound(). Commands that must not overlap claim their joint groups, while eStop() takes no
 * claim and reaches running moves through the counter stop_epoch_. Joint index i means
 * joint_names_[i] throughout, the order in which the kinematic state is made.
 */
#pragma once

// Construction, init(), the update timer, joint reads, torque, emergency stop
// and zero calibration of the robot device, and the binding and claim helpers
// every command uses.

#include <glog/logging.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "data_center/include/motors_info.h"
#include "devices/robot/humanoid_robot/include/humanoid_robot.h"
#include "devices/robot/humanoid_robot/src/device_support.h"
#include "planner/joint_space_planner/include/joint_space_planner_creator.h"
#include "utils/base/include/os.h"
#include "utils/dynamics/include/robot_configuration.h"

namespace zuvo {
namespace device {

namespace humanoid_robot_detail {

// Upper bound of the configured bufferSize, which is applied to three ring buffers at once.
constexpr int kMaxBufferSize = 65536;
constexpr std::chrono::nanoseconds kZeroFrequencyPeriod = std::chrono::milliseconds(1);
// init() sets seven default limits whatever the number of joints; every
// planned move sets its own.
constexpr size_t kDefaultLimitCount = 7;

constexpr const char* kNotInitialised = "HumanoidRobot is not initialised: call init() first";
constexpr const char* kInventoryShutDown =
    "HumanoidRobot: the motor inventory was shut down, call init() again";

// The update timer's period: (1000 / updFreq) * 1000 ns in int arithmetic
// (the timer raises anything under 1 ms to 1 ms). 0 is not a frequency.
inline std::chrono::nanoseconds updatePeriod(int upd_freq) {
  // Tested before the division below, because an integer division by zero is undefined behaviour.
  if (upd_freq == 0) {
    LOG(WARNING) << "HumanoidRobot: updFreq 0 is not a frequency, the update timer runs every 1 ms";
    return kZeroFrequencyPeriod;
  }
  return std::chrono::nanoseconds((1000 / upd_freq) * 1000);
}

}  // namespace humanoid_robot_detail

template <int DOF>
HumanoidRobot<DOF>::HumanoidRobot(const XmlNode& cfg) : AbstractRobot(cfg) {
  namespace detail = humanoid_robot_detail;
  // When a constructor throws, the destructor of that object does not run, so the handler below
  // has to stop the timer itself.
  try {
    // Read first, so that the error log in the handler can name the device whatever fails later.
    id_ = cfg.getAttrString("id");
    dof_ = DOF;
    const std::string urdf = cfg.getAttrString("urdf");
    if (!zuvo::pathExists(urdf)) throw std::runtime_error("urdf file does not exist");
    m_robot_ =
        std::make_shared<Model>(zuvo::dyn::LoadRobotFromURDF(urdf, cfg.getAttrString("baseLink")));
    joint_names_ = zuvo::splitString(cfg.getAttrString("jointNames"), ",");
    link_names_ = zuvo::splitString(cfg.getAttrString("linkNames"), ",");
    // This check has to come before the limits loop, which indexes joint_names_ up to DOF - 1 and
    // would read past the end of a shorter list.
    if (joint_names_.size() != static_cast<size_t>(dof_)) {
      throw std::runtime_error("joint names size mismatched with dof");
    }
    m_state_ = m_robot_->MakeState(link_names_, joint_names_);
    m_cctrl_ = std::make_shared<Controller>(m_robot_);
    const auto lower = m_robot_->GetLimitQLower(m_state_);
    const auto upper = m_robot_->GetLimitQUpper(m_state_);
    const auto velocity = m_robot_->GetLimitQdotUpper(m_state_);
    for (int i = 0; i < DOF; ++i) {
      joint_limits_[joint_names_[static_cast<size_t>(i)]] = {lower[i], upper[i], velocity[i]};
    }
    upd_freq_ = cfg.getAttrDefault("updFreq", 500);
    const int buffer_size = cfg.getAttrDefault("bufferSize", 50);
    // Checked while still an int: a negative size such as -1 would turn into a huge number in the
    // cast to size_t. Both 0 and 65536 are accepted.
    if (buffer_size < 0 || buffer_size > detail::kMaxBufferSize) {
      throw std::runtime_error("bufferSize out of range (0.." +
                               std::to_string(detail::kMaxBufferSize) +
                               "): " + std::to_string(buffer_size));
    }
    const auto capacity = static_cast<size_t>(buffer_size);
    CSP_buffer_ = std::make_shared<zuvo::SPMCRingBuffer<JointPoint>>(capacity);
    CSV_buffer_ = std::make_shared<zuvo::SPMCRingBuffer<JointVelocityCommand>>(capacity);
    CSC_buffer_ = std::make_shared<zuvo::SPMCRingBuffer<JointCurrentCommand>>(capacity);
    upd_timer_ = std::make_shared<zuvo::FDTimer>();
    // Started after the members are built, because the callback runs on this object from then on.
    upd_timer_->start(detail::updatePeriod(upd_freq_), [this] { update_state_(); });
    rsm_ = ROBOT_READY;
  } catch (const std::exception& e) {
    // The timer's callback holds this device: no timer may outlive the
    // failed construction.
    if (upd_timer_) upd_timer_->stop();
    LOG(ERROR) << "HumanoidRobot init failed, id=" << id_;
    throw std::runtime_error(e.what());
  }
}

template <int DOF>
HumanoidRobot<DOF>::~HumanoidRobot() {
  // The update worker locks state_mtx_, which is declared after the timer
  // and so released before it: stop the worker first.
  if (upd_timer_) upd_timer_->stop();
}

template <int DOF>
void HumanoidRobot<DOF>::init() {
  // Both lookups that can come back empty go into locals first, so a failure there leaves an
  // earlier binding as it was. Calling init() again is also how the device recovers after the
  // inventory was shut down.
  auto registry = zuvo::MotorsInfo::getInstance()->getMotorManager();
  if (!registry) {
    throw std::runtime_error("HumanoidRobot init: the motor inventory is not initialised");
  }
  auto planner = zuvo::JointSpacePlannerCreator::create(zuvo::TOPPRA_BSPLINE);
  if (!planner) throw std::runtime_error("HumanoidRobot init: no joint-space planner");
  motor_manager_ = std::move(registry);
  // Tells unboundReason() to compare this registry with the inventory's current one.
  registry_from_inventory_ = true;
  joint_space_planner_ = std::move(planner);
  {
    std::lock_guard<std::mutex> lock(sharedPlannerMutex());
    joint_space_planner_->setPathType(zuvo::PathType::Quintic);
    const std::vector<double> ones(humanoid_robot_detail::kDefaultLimitCount, 1.0);
    joint_space_planner_->setSymmetricLimits(ones, ones);
  }
  // A freshly bound robot reports ROBOT_ESTOP; a moveL to a pose that completes sets ROBOT_READY.
  rsm_ = ROBOT_ESTOP;
}

template <int DOF>
void HumanoidRobot<DOF>::update_state_() {
  std::lock_guard<std::mutex> lock(state_mtx_);
}

template <int DOF>
void HumanoidRobot<DOF>::interrupt() {
  // Only raises a flag. A running linear move sees it at its next check, clears it and ends
  // without an error; a move clears it on entry, so a request raised while nothing runs is
  // dropped. Unlike eStop(), this brakes nothing and leaves stop_epoch_ alone.
  flash_cmd_ = true;
}

// ---- Binding and claims ----

template <int DOF>
const char* HumanoidRobot<DOF>::unboundReason() const {
  if (!motor_manager_ || !joint_space_planner_) return humanoid_robot_detail::kNotInitialised;
  // The comparison is by address, so an inventory that now has no manager, or a different one,
  // counts as shut down. A registry that did not come from the inventory skips the test.
  if (registry_from_inventory_ &&
      zuvo::MotorsInfo::getInstance()->getMotorManager().get() != motor_manager_.get()) {
    return humanoid_robot_detail::kInventoryShutDown;
  }
  return nullptr;
}

template <int DOF>
void HumanoidRobot<DOF>::requireBound() const {
  if (const char* reason = unboundReason()) throw std::runtime_error(reason);
}

template <int DOF>
std::array<GroupLock, kJointGroupCount> HumanoidRobot<DOF>::groupLocks() {
  // The position in this array is the group's index: claimGroupsOf() sets wanted[] by the integer
  // value of JointGroup, so the order here has to follow that enum.
  return {{{&is_left_arm_busy_, &left_arm_mutex_},
           {&is_right_arm_busy_, &right_arm_mutex_},
           {&is_head_busy_, &head_mutex_},
           {&is_waist_busy_, &waist_mutex_}}};
}

template <int DOF>
GroupClaim HumanoidRobot<DOF>::claimGroupsOf(const std::vector<std::string>& joint_names) {
  std::array<bool, kJointGroupCount> wanted{};
  for (const auto& name : joint_names) {
    const JointGroup group = jointGroupOf(name);
    // Claims cover whole groups: several joints of one arm set the same flag, and a single joint
    // is enough to claim its arm. Joints outside the groups add nothing.
    if (group != JointGroup::None) wanted[static_cast<int>(group)] = true;
  }
  return GroupClaim::take(groupLocks(), wanted);
}

// Dereferences the registry unchecked, so callers run requireBound() first. The returned pointers
// share ownership and keep the motors alive while a command works through them.
template <int DOF>
std::vector<std::shared_ptr<AbstractMotor>> HumanoidRobot<DOF>::registryMotors() const {
  std::vector<std::shared_ptr<AbstractMotor>> motors;
  motors.reserve(motor_manager_->motorsMap().size());
  for (const auto& entry : motor_manager_->motorsMap()) motors.push_back(entry.second);
  return motors;
}

template <int DOF>
std::shared_ptr<AbstractMotor> HumanoidRobot<DOF>::motorOrThrow(
    const std::string& joint_name) const {
  auto motor = motor_manager_->getMotor(joint_name);
  if (!motor) throw std::runtime_error("Motor not found for joint: " + joint_name);
  return motor;
}

// ---- Joint reads and state queries ----

template <int DOF>
int HumanoidRobot<DOF>::getDOF() {
  return dof_;
}

template <int DOF>
std::vector<std::string> HumanoidRobot<DOF>::getJointNames() {
  return joint_names_;
}

template <int DOF>
std::vector<std::string> HumanoidRobot<DOF>::getLinkNames() {
  return link_names_;
}

template <int DOF>
std::unordered_map<std::string, double> HumanoidRobot<DOF>::getJointQ() const {
  requireBound();
  std::unordered_map<std::string, double> joint_qs;
  for (const auto& entry : motor_manager_->motorsMap()) {
    const double q = entry.second->getQ();
    // Keyed by the name the motor itself reports, and covering the whole registry, which may hold
    // motors that joint_names_ does not list.
    joint_qs[entry.second->jointName()] = q;
  }
  return joint_qs;
}

template <int DOF>
void HumanoidRobot<DOF>::getJointQ(std::unordered_map<std::string, double>& joint_qs) const {
  requireBound();
  for (auto& entry : joint_qs) {
    const auto motor = motor_manager_->getMotor(entry.first);
    // Only the names the caller put into the map are filled in and none are added. An unknown name
    // reads 0.0, which looks the same as a joint standing at zero.
    entry.second = motor ? motor->getQ() : 0.0;
  }
}

template <int DOF>
void HumanoidRobot<DOF>::getJointsState(std::vector<JointState>& states) {
  try {
    requireBound();
    std::lock_guard<std::mutex> lock(exec_mtx_);
    // Cleared after the binding check, so a call on an unbound device leaves the caller's list
    // untouched.
    states.clear();
    JointState record;
    for (const auto& entry : motor_manager_->motorsMap()) {
      const auto& motor = entry.second;
      record.name = motor->jointName();
      record.position = motor->getQ();
      record.velocity = motor->getQd();
      states.push_back(record);
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

template <int DOF>
void HumanoidRobot<DOF>::getState(RobotState& /*state*/) {
  try {
    std::lock_guard<std::mutex> lock(exec_mtx_);
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
}

// ---- Torque, emergency stop, zero calibration ----

template <int DOF>
void HumanoidRobot<DOF>::torqueOn() {
  // Holding the whole robot goes through the full stop: running streams end, the command buffers
  // are emptied and the motors are braked.
  eStop();
}

template <int DOF>
void HumanoidRobot<DOF>::torqueOn(const std::string& joint_name) {
  requireBound();
  // Brakes one motor without raising stop_epoch_, so a move that is streaming is not told to end.
  motorOrThrow(joint_name)->brake();
}

template <int DOF>
void HumanoidRobot<DOF>::torqueOff() {
  requireBound();
  std::vector<std::shared_ptr<AbstractMotor>> motors;
  for (const auto& motor : registryMotors()) {
    const std::string name = motor->jointName();
    // These two waist joints are left out and keep their torque; the overload that takes a joint
    // name makes no such exception.
    if (name != "WAIST_Y" && name != "WAIST_P") motors.push_back(motor);
  }
  const std::exception_ptr first =
      logMotorFailures("torqueOff: failed for ", motors,
                       runOnEachMotor(motors, [](AbstractMotor& motor) { motor.torqueOff(); }));
  // Thrown only after the failures have been logged, as a runtime_error with the first one's text;
  // eStop() rethrows the original exception instead.
  if (first) throw std::runtime_error(exceptionText(first));
}

template <int DOF>
void HumanoidRobot<DOF>::torqueOff(const std::string& joint_name) {
  requireBound();
  motorOrThrow(joint_name)->torqueOff();
}

// A move copies stop_epoch_ on entry and gives up once the counter differs. If it entered at 4, a
// stop makes it 5 and ends it, even while it is still planning; a move started afterwards reads 5
// and runs. A flag would need resetting, and a reset could hide a stop from a move still running.
template <int DOF>
void HumanoidRobot<DOF>::eStop() {
  // First, so that a command streaming on another thread sends nothing more,
  // whatever happens below.
  ++stop_epoch_;
  requireBound();
  // The buffers are emptied before the brakes go on, so that no command queued before the stop is
  // left in them.
  CSP_buffer_->clear();
  CSV_buffer_->clear();
  CSC_buffer_->clear();
  const auto motors = registryMotors();
  const std::exception_ptr first =
      logMotorFailures("eStop: brake failed for ", motors,
                       runOnEachMotor(motors, [](AbstractMotor& motor) { motor.brake(); }));
  if (first) std::rethrow_exception(first);
}

template <int DOF>
void HumanoidRobot<DOF>::calibrateZeroQ(const std::string& joint_name) {
  requireBound();
  // Looked up before the claim, so a misspelt joint is reported as missing and not as busy.
  const auto motor = motorOrThrow(joint_name);
  // A stream planned in the old frame would jump by the shift: no move may
  // run on the group while its zero changes.
  const GroupClaim claim = claimGroupsOf({joint_name});
  // A busy group is refused, not waited for; the caller has to end the move and ask again.
  if (!claim) throw std::runtime_error(busyText("calibrateZeroQ", claim));
  motor->calibrateZeroQ();
}

}  // namespace device
}  // namespace zuvo
