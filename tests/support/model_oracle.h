#pragma once

// An independent kinematic model of a URDF fixture, to check the poses a robot
// device computes or streams: its own model and state, with the fixture's
// joints in URDF order unless told otherwise.

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "utils/dynamics/include/robot.h"
#include "utils/dynamics/include/robot_configuration.h"
#include "utils/dynamics/include/state.h"

namespace zuvo {
namespace test {

template <int DOF>
class ModelOracle {
 public:
  using VecD = Eigen::Matrix<double, DOF, 1>;

  // `joint_order`: the order of the joint vectors handed to transform().
  explicit ModelOracle(const std::vector<std::string>& joint_order = FixtureJointNames<DOF>())
      : model_(std::make_shared<zuvo::dyn::Robot<DOF>>(
            zuvo::dyn::LoadRobotFromURDF(FixturePath(FixtureFile<DOF>()), "PELVIS_S"))),
        state_(model_->MakeState(std::vector<std::string>{}, joint_order)) {}

  // The pose of `link` in the frame of `base` at the angles `q`.
  Eigen::Matrix4d transform(const VecD& q, const std::string& base, const std::string& link) {
    state_->SetQ(q);
    model_->ComputeForwardKinematics(state_);
    return model_->GetTransformation(state_, model_->GetLinkIdx(base), model_->GetLinkIdx(link));
  }

 private:
  std::shared_ptr<zuvo::dyn::Robot<DOF>> model_;
  std::shared_ptr<zuvo::dyn::State<DOF>> state_;
};

}  // namespace test
}  // namespace zuvo
