/*
 * Explicitly instantiates the message manager template for the robot detail message type.
 */
#include "devices/canbus/can_comm/src/message_manager.hpp"

#include "msgs/robot_detail.pb.h"

namespace zuvo {
namespace device {

template class MessageManager<zuvo::msgs::RobotDetail>;

}  // namespace device
}  // namespace zuvo
