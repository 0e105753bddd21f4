#include "devices/canbus/can_comm/src/can_receiver.hpp"

#include "msgs/robot_detail.pb.h"

namespace zuvo {
namespace device {

template class CanReceiver<zuvo::msgs::RobotDetail>;

}  // namespace device
}  // namespace zuvo
