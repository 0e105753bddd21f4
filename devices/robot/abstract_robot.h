/*
 * Declares the joint command records and the polymorphic base through which a host commands a
 * robot in joint space, by Cartesian pose, or by a pose between two named links. Calls dispatch
 * virtually to the concrete robot, and an operation it leaves out ends in an exception instead of
 * a silent no-op. PoseTarget is only forward-declared, so code that builds or reads those vectors
 * must include the controller header itself. The protected members are shared with the derived
 * robots; of these, the base writes only the tool frame after construction.
 */
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "devices/abstract_device.h"
#include "devices/state_define.h"
#include "msgs/pose.pb.h"
#include "utils/math/include/geometry.h"

namespace zuvo {
namespace ctrl {
// Inverse-kinematics target; defined with the Cartesian controller
// (utils/controller/include/cartesian_controller.h).
struct PoseTarget;
}  // namespace ctrl

namespace device {

// One joint set-point.
struct JointPoint {
  // Needed because the constructors below suppress the implicit one; it leaves an empty name and
  // both numbers at 0.0.
  JointPoint() = default;
  // The velocity keeps its 0.0 default here, so a point built as ("J1", 0.5) reads as 0.5 rad at 0
  // rad/s, with nothing to tell that apart from a deliberate zero.
  JointPoint(const std::string& name, double r) : joint_name(name), rad(r) {}
  JointPoint(const std::string& name, double r, double v) : joint_name(name), rad(r), vel(v) {}

  std::string joint_name;
  double rad = 0.0;  // target angle, rad
  double vel = 0.0;  // joint velocity, rad/s
};

// Element of the joint velocity command buffer.
struct JointVelocityCommand {
  std::string joint_name;
  double vel = 0.0;  // rad/s
};

// Element of the joint current command buffer.
struct JointCurrentCommand {
  std::string joint_name;
  double current = 0.0;
};

// The robot interface the host drives. getJointsState, calibrateZeroQ, fk
// and ik must be provided by every robot; every other robot operation throws
// std::runtime_error("Not implemented") unless the robot overrides it.
class AbstractRobot : public AbstractDevice {
 public:
  explicit AbstractRobot(const XmlNode& config);
  ~AbstractRobot() override = default;

  // The end-effector link that Cartesian jogging moves.
  void setToolFrame(const std::string& link);

  // AbstractDevice::getState() stays callable next to the overload below.
  using AbstractDevice::getState;

  // Setting dof_ in a derived class is not enough: the base version throws without reading it, so
  // this needs an override too.
  virtual int getDOF();
  virtual std::vector<std::string> getJointNames();
  virtual std::unordered_map<std::string, double> getJointQ() const;
  virtual void getJointQ(std::unordered_map<std::string, double>& joint_qs) const;
  virtual std::vector<std::string> getLinkNames();
  virtual void getJointsState(std::vector<JointState>& states) = 0;
  virtual void getState(RobotState& state);
  // Both names are non-const references, so callers must pass named strings; a literal or
  // temporary does not compile.
  virtual zuvo::math::Pose3d getTransform(std::string& bask_link, std::string& target_link);
  virtual void torqueOn();
  virtual void torqueOn(const std::string& joint_name);
  virtual void torqueOff();
  virtual void torqueOff(const std::string& joint_name);
  virtual void eStop();
  // These angles carry no joint names, so caller and robot must agree on their order; the
  // JointPoint overload names each joint. A derived class that overrides one moveJ overload hides
  // the others when called through its own type, unless it adds a using declaration.
  virtual void moveJ(std::vector<double>& joints, double max_vel, double max_acc);
  virtual void moveJ(std::vector<JointPoint>& cmd, double vel, double acc);
  virtual void moveJ(const std::string& base_link, const std::string& ee_link,
                     zuvo::msgs::Pose3d pose, double vel, double acc);
  virtual void moveDeltaJ(const std::string& base_link, const std::string& ee_link,
                          zuvo::msgs::Pose3d delta_pose, double vel, double acc);
  virtual void moveJ_IK(zuvo::math::Pose3d& pose, double vel, double acc);
  virtual void moveJ_IK(const std::string& base_link,
                        const std::vector<zuvo::ctrl::PoseTarget>& targets, double vel, double acc);
  virtual void moveL(zuvo::math::Pose3d& pose, double vel, double acc);
  virtual void moveL(std::string& base_link, std::vector<zuvo::ctrl::PoseTarget>& targets,
                     double vel, double acc);
  virtual void moveL(const std::string& base_link, const std::string& ee_link,
                     zuvo::msgs::Pose3d target_pose, double vel, double acc);
  virtual void moveDeltaL(const std::string& base_link, const std::string& ee_link,
                          zuvo::msgs::Pose3d delta_pose, double vel, double acc);
  virtual void speedJ(std::string& joint_name, RobotJointIndexDirection dir, double vel,
                      double acc);
  // The axis comes in cart, yet dir can also hold values that name an axis, such as X_POSITIVE =
  // 2. The base sets no rule for combining them, so check what the concrete robot accepts.
  virtual void speedL(RobotCartesian cart, RobotJointIndexDirection dir, double vel, double acc);
  // A single dt serves the whole trajectory, as neither plain angles nor JointPoint carry a time
  // of their own.
  virtual void followJointTrajectory(std::vector<std::vector<double>>& traj, double dt);
  virtual void followJointTrajectory(std::vector<std::vector<JointPoint>>& traj, double dt);
  virtual void followPoseTrajectory(std::vector<zuvo::math::Pose3d>& traj, double dt);
  virtual void followPoseTrajectory(std::string& base_link,
                                    std::vector<std::vector<zuvo::ctrl::PoseTarget>>& targets,
                                    double dt);
  virtual void servoJ(std::vector<double>& joints, double dt);
  virtual void servoJ(std::vector<JointPoint>& joints, double dt);
  // Watch the trailing numbers: here they are vel then dt, while the link-based overload below
  // takes vel then acc. All are doubles, so a swap compiles silently.
  virtual void servoJ(std::vector<JointPoint>& joints, double vel, double dt);
  virtual void servoJ(const std::string& base_link, const std::string& ee_link,
                      zuvo::msgs::Pose3d pose, double vel, double acc);
  virtual void servoDeltaJ(const std::string& base_link, const std::string& ee_link,
                           zuvo::msgs::Pose3d delta_pose, double vel, double acc);
  virtual void servoL(zuvo::math::Pose3d& pose, double dt);
  virtual void servoL(std::string& base_link, std::vector<zuvo::ctrl::PoseTarget>& targets,
                      double dt);
  virtual void calibrateZeroQ(const std::string& joint_name) = 0;
  virtual zuvo::msgs::Pose3d fk(const std::string& base_link, const std::string& ee_link) = 0;
  // The result has no status beside it, so an override can report an unreachable pose only through
  // the vector's contents or an exception.
  virtual std::vector<double> ik(const std::string& base_link, const std::string& ee_link,
                                 zuvo::msgs::Pose3d pose) = 0;

 protected:
  // Stays 0 until a derived class sets it.
  int dof_ = 0;
  RobotState state_{};
  // Empty until setToolFrame() is called, so a robot that jogs in Cartesian space must handle the
  // empty name.
  std::string toolFrame_;
};

}  // namespace device
}  // namespace zuvo
