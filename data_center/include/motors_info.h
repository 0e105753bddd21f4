#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/include/xml_parser.h"
#include "devices/canbus/abstract_canbus.h"
#include "devices/canbus/can_comm/can_receiver.h"
#include "devices/canbus/can_comm/can_sender.h"
#include "devices/canbus/can_comm/message_manager.h"
#include "devices/motor/motor_manager.h"
#include "devices/motor/motor_protocol_interface.h"
#include "msgs/robot_detail.pb.h"

namespace zuvo {

// The process-wide motor inventory. init() reads the motor section of the
// configuration:
//
//   <CanManger>
//     <LeftArmCan enable="true" interface="can0|virtual:NAME" ...>
//       <Motor id="1" jointName="L_SHOULDER_P" limitQ="3.14" limitQd="0.5"/>
//       ...
//     </LeftArmCan>
//     <RightArmCan .../> <WaistCan .../> <HeadCan .../>
//   </CanManger>
//
// A group is enabled when `enable` is exactly "true" or "1". For every enabled
// group it opens the CAN client (the group element configures it), starts
// the group's sender and receiver threads and builds the group's CANopen
// protocol; then it starts the motors of all groups, one task per group, and
// registers them in the motor registry.
//
// shutdown() (also run by the destructor) stops and joins every bus thread,
// closes the buses and releases the registry, after which init() may run
// again; a motor still held elsewhere throws from every operation from then on
// ("CANopen node N on bus B: the bus is shut down"). The bus of a group is
// named in the protocol's texts by the group's name in lower case ("left_arm").
// init() while initialised is refused with an ERROR line.
class MotorsInfo {
 public:
  using SensorType = zuvo::msgs::RobotDetail;
  using Sender = device::CanSender<SensorType>;
  using Receiver = device::CanReceiver<SensorType>;
  using Manager = device::MessageManager<SensorType>;

  static MotorsInfo* getInstance();

  MotorsInfo(const MotorsInfo&) = delete;
  MotorsInfo& operator=(const MotorsInfo&) = delete;
  ~MotorsInfo();

  // Brings up the buses and motors of `cfg`'s `CanManger` element. Bus
  // start-up failures are ERROR lines; a motor whose start-up fails ends its
  // group's task, and the first such exception (in the order waist, left arm,
  // right arm, head) is rethrown once every task has ended, leaving the motors
  // registered before it in the registry. An exception while the buses are
  // being built (before any motor task) undoes the whole init.
  void init(const XmlNode& cfg);
  // Stops and joins the bus threads, closes the buses and releases the
  // registry and the protocols. Does nothing when not initialised.
  void shutdown();
  bool isInitialized() const;

  // The registry; null before init and after shutdown.
  std::shared_ptr<device::MotorManager> getMotorManager() const;

  // Clears `joint_qs`, then gives each named joint its motor's position; a
  // name without a motor (every name before init) gets a quiet NaN and makes
  // the result false. A name listed twice keeps its first value.
  bool getJointsQ(const std::vector<std::string>& joints_name,
                  std::unordered_map<std::string, double>& joint_qs) const;
  // As above, one value per name in the order of the names.
  bool getJointsQ(const std::vector<std::string>& joints_name, std::vector<double>& joint_qs) const;
  // Every registered joint's position; false (and an empty map) before init.
  bool getJointsQ(std::unordered_map<std::string, double>& joint_qs) const;

 private:
  MotorsInfo();

  struct Group;
  // The four groups in start-up order: waist, left arm, right arm, head.
  std::vector<Group> groups();
  // Stops the bus threads and releases every bus object (lifecycle lock held).
  void releaseAll();

  std::vector<XmlNode> l_motors_cfg_, r_motors_cfg_, waist_motors_cfg_, head_motors_cfg_;
  std::shared_ptr<device::AbstractCanbus> l_can_client_, r_can_client_, waist_can_client_,
      head_can_client_;
  std::shared_ptr<Receiver> l_can_receiver_, r_can_receiver_, waist_can_receiver_,
      head_can_receiver_;
  std::shared_ptr<Sender> l_can_sender_, r_can_sender_, waist_can_sender_, head_can_sender_;
  std::shared_ptr<Manager> l_message_manager_, r_message_manager_, waist_message_manager_,
      head_message_manager_;
  bool waist_enabled_ = false, right_arm_enabled_ = false, left_arm_enabled_ = false,
       head_enabled_ = false;
  std::shared_ptr<device::MotorManager> motor_manager_;

  // The protocol object of each group (the motors share it).
  std::shared_ptr<device::MotorProtocolInterface> l_protocol_, r_protocol_, waist_protocol_,
      head_protocol_;
  bool initialized_ = false;
  // Held by init and shutdown for their whole run.
  std::mutex lifecycle_mtx_;
  // Guards motor_manager_ and initialized_ for the readers.
  mutable std::mutex state_mtx_;
};

}  // namespace zuvo
