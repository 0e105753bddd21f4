/*
 * Explicitly instantiates the sender message and sender loop templates for the robot detail
 * message.
 */
#include "devices/canbus/can_comm/src/can_sender.hpp"

#include "msgs/robot_detail.pb.h"

namespace zuvo {
namespace device {

template class SenderMessage<zuvo::msgs::RobotDetail>;
template class CanSender<zuvo::msgs::RobotDetail>;

}  // namespace device
}  // namespace zuvo
