/*
 * Supplies the default bodies of the robot interface, nearly all of which funnel into one helper
 * that throws std::runtime_error. An unsupported command therefore reaches the host as an
 * exception, unlike the AbstractDevice defaults, which return quietly. Only the constructor and
 * the tool-frame setter do real work. Parameters are left unnamed because the bodies never read
 * them.
 */
#include "devices/robot/abstract_robot.h"

#include <stdexcept>

namespace zuvo {
namespace device {

namespace {
// The noreturn attribute lets the functions below that return a value end in this call without a
// dummy return statement and without a missing-return warning. Should this helper ever return
// normally, behaviour would be undefined.
[[noreturn]] void notImplemented() { throw std::runtime_error("Not implemented"); }
}  // namespace

// Only the configuration is handed on; dof_, state_ and toolFrame_ keep their in-class defaults,
// so a derived constructor must fill in what it needs.
AbstractRobot::AbstractRobot(const XmlNode& config) : AbstractDevice(config) {}

// The name is stored without checking that such a link exists, and a later call replaces the
// earlier one. There is no locking, so callers on several threads must serialise access.
void AbstractRobot::setToolFrame(const std::string& link) { toolFrame_ = link; }

int AbstractRobot::getDOF() { notImplemented(); }
std::vector<std::string> AbstractRobot::getJointNames() { notImplemented(); }
std::unordered_map<std::string, double> AbstractRobot::getJointQ() const { notImplemented(); }
// Throws before touching the caller's map, so earlier entries remain in it.
void AbstractRobot::getJointQ(std::unordered_map<std::string, double>&) const { notImplemented(); }
std::vector<std::string> AbstractRobot::getLinkNames() { notImplemented(); }
// Differs from the getState() without arguments, which is an empty function in AbstractDevice:
// picking the wrong overload gives either an exception or no effect at all.
void AbstractRobot::getState(RobotState&) { notImplemented(); }
zuvo::math::Pose3d AbstractRobot::getTransform(std::string&, std::string&) { notImplemented(); }
void AbstractRobot::torqueOn() { notImplemented(); }
void AbstractRobot::torqueOn(const std::string&) { notImplemented(); }
void AbstractRobot::torqueOff() { notImplemented(); }
void AbstractRobot::torqueOff(const std::string&) { notImplemented(); }
// Throwing tells the caller that nothing was stopped. An empty body here would look like a
// successful stop, so keep the exception for robots that do not override it.
void AbstractRobot::eStop() { notImplemented(); }
void AbstractRobot::moveJ(std::vector<double>&, double, double) { notImplemented(); }
void AbstractRobot::moveJ(std::vector<JointPoint>&, double, double) { notImplemented(); }
// The pose message is taken by value, so it is copied even though the call then throws.
void AbstractRobot::moveJ(const std::string&, const std::string&, zuvo::msgs::Pose3d, double,
                          double) {
  notImplemented();
}
void AbstractRobot::moveDeltaJ(const std::string&, const std::string&, zuvo::msgs::Pose3d, double,
                               double) {
  notImplemented();
}
void AbstractRobot::moveJ_IK(zuvo::math::Pose3d&, double, double) { notImplemented(); }
// PoseTarget can remain an incomplete type here, since the body never touches an element of the
// vector. A default that read the targets would need the controller header.
void AbstractRobot::moveJ_IK(const std::string&, const std::vector<zuvo::ctrl::PoseTarget>&, double,
                             double) {
  notImplemented();
}
void AbstractRobot::moveL(zuvo::math::Pose3d&, double, double) { notImplemented(); }
void AbstractRobot::moveL(std::string&, std::vector<zuvo::ctrl::PoseTarget>&, double, double) {
  notImplemented();
}
void AbstractRobot::moveL(const std::string&, const std::string&, zuvo::msgs::Pose3d, double,
                          double) {
  notImplemented();
}
void AbstractRobot::moveDeltaL(const std::string&, const std::string&, zuvo::msgs::Pose3d, double,
                               double) {
  notImplemented();
}
void AbstractRobot::speedJ(std::string&, RobotJointIndexDirection, double, double) {
  notImplemented();
}
void AbstractRobot::speedL(RobotCartesian, RobotJointIndexDirection, double, double) {
  notImplemented();
}
// The exception comes before any point is looked at, so even an empty trajectory throws.
void AbstractRobot::followJointTrajectory(std::vector<std::vector<double>>&, double) {
  notImplemented();
}
void AbstractRobot::followJointTrajectory(std::vector<std::vector<JointPoint>>&, double) {
  notImplemented();
}
void AbstractRobot::followPoseTrajectory(std::vector<zuvo::math::Pose3d>&, double) {
  notImplemented();
}
void AbstractRobot::followPoseTrajectory(std::string&,
                                         std::vector<std::vector<zuvo::ctrl::PoseTarget>>&,
                                         double) {
  notImplemented();
}
void AbstractRobot::servoJ(std::vector<double>&, double) { notImplemented(); }
void AbstractRobot::servoJ(std::vector<JointPoint>&, double) { notImplemented(); }
// Chosen by argument count: servoJ(points, 0.001) reaches the overload above, while servoJ(points,
// 1.0, 0.001) lands here with 1.0 as vel and 0.001 as dt.
void AbstractRobot::servoJ(std::vector<JointPoint>&, double, double) { notImplemented(); }
void AbstractRobot::servoJ(const std::string&, const std::string&, zuvo::msgs::Pose3d, double,
                           double) {
  notImplemented();
}
void AbstractRobot::servoDeltaJ(const std::string&, const std::string&, zuvo::msgs::Pose3d, double,
                                double) {
  notImplemented();
}
void AbstractRobot::servoL(zuvo::math::Pose3d&, double) { notImplemented(); }
// As with the other defaults, base_link and targets are left unchanged when this throws, so a
// caller that catches the exception can reuse them.
void AbstractRobot::servoL(std::string&, std::vector<zuvo::ctrl::PoseTarget>&, double) {
  notImplemented();
}

}  // namespace device
}  // namespace zuvo
