#pragma once

#include <string>
#include <vector>

namespace zuvo {
namespace device {

// Report of one joint. A producer sets every field that it reports; the
// others stay zero.
struct JointState {
  std::string name;
  bool is_ready = false;
  bool power_on = false;
  double position = 0.0;  // rad
  double velocity = 0.0;  // rad/s
  double current = 0.0;
  double torque = 0.0;
  double target_position = 0.0;  // rad
  double target_velocity = 0.0;  // rad/s
  int target_feedback_gain = 0;
  double target_feedforward_torque = 0.0;
  double temperature = 0.0;
  double voltage = 0.0;
};

// Summary of the whole robot.
struct RobotState {
  std::vector<double> temperature;
  std::vector<double> voltage;
  std::vector<double> joint_positions;
  bool error = false;
  std::string error_msg;
};

// Jog direction of a joint (FORWARD, BACKWARD) or of the tool frame.
typedef enum : unsigned int {
  FORWARD = 0,
  BACKWARD = 1,
  X_POSITIVE = 2,
  X_NEGATIVE = 3,
  Y_POSITIVE = 4,
  Y_NEGATIVE = 5,
  Z_POSITIVE = 6,
  Z_NEGATIVE = 7,
  ROTATE_X = 8,
  ROTATE_Y = 9,
  ROTATE_Z = 10,
} RobotJointIndexDirection;

// Cartesian jog axis: translations along and rotations about x, y, z.
typedef enum : unsigned int {
  X = 0,
  Y = 1,
  Z = 2,
  RX = 3,
  RY = 4,
  RZ = 5,
} RobotCartesian;

}  // namespace device
}  // namespace zuvo
