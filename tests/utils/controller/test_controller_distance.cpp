// Distance row of the Cartesian controller between two capsule links of the dual-arm fixture:
// the distance against an independent segment computation, and the row against a central finite
// difference of the fcl distance.

#include <gtest/gtest.h>

#include <fcl/geometry/shape/capsule.h>
#include <fcl/narrowphase/collision_object.h>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/utils/controller/controller_test_support.h"
#include "utils/dynamics/include/collision.h"
#include "utils/dynamics/include/link.h"

namespace zuvo {
namespace ctrl {
namespace test {
namespace {

using Access = CartesianControllerAccess<14>;
using VecD = CartesianController<14>::VecD;
using Row = Eigen::Matrix<double, 1, Eigen::Dynamic>;

/// One capsule of a link: its axis end points in the link frame and its radius.
struct LinkCapsule {
  std::string link;
  Eigen::Vector3d sp, ep;
  double radius = 0.0;
};

/// The first capsule of a link of the loaded description, in the link frame.
LinkCapsule FindCapsule(const std::shared_ptr<dyn::Link>& root, const std::string& name) {
  std::vector<std::shared_ptr<dyn::Link>> open{root};
  while (!open.empty()) {
    const auto link = open.back();
    open.pop_back();
    if (link->GetName() == name) {
      for (const auto& col : link->GetCollisions()) {
        for (const auto& geom : col->GetGeoms()) {
          if (const auto* c = dynamic_cast<const dyn::GeomCapsule*>(geom.get())) {
            const Eigen::Matrix4d T = col->GetOrigin();
            const Eigen::Vector3d sp =
                T.topLeftCorner<3, 3>() * c->GetStartPoint() + T.topRightCorner<3, 1>();
            const Eigen::Vector3d ep =
                T.topLeftCorner<3, 3>() * c->GetEndPoint() + T.topRightCorner<3, 1>();
            return {name, sp, ep, c->GetRadius()};
          }
        }
      }
    }
    for (const auto& j : link->GetChildJointList()) open.push_back(j->GetChildLink());
  }
  throw std::runtime_error("no capsule on " + name);
}

/// The fixture with one fcl capsule per body for the capsules given (radius scaled by inflate),
/// posed in the base frame from the state.
class DistanceRig {
 public:
  DistanceRig(const std::vector<std::string>& links, double dsafe, double inflate = 1.0)
      : rc_(dyn::LoadRobotFromURDF(DataPath(FixtureFile<14>()), kBase)), rig_(rc_, dsafe) {
    objs_.resize(15);
    for (const auto& name : links) {
      LinkCapsule c = FindCapsule(rc_.base_link, name);
      c.radius *= inflate;
      const int body = rig_.robot->GetLinkIdx(name).link_idx;
      objs_[body] = std::make_shared<fcl::CollisionObjectd>(
          std::make_shared<fcl::Capsuled>(c.radius, (c.sp - c.ep).norm()));
      capsules_.push_back(c);
    }
  }

  /// Forward kinematics at q and every object placed at its link's present pose.
  void setQ(const VecD& q) {
    rig_.setQ(q);
    for (const LinkCapsule& c : capsules_) {
      const dyn::LinkIdx idx = rig_.robot->GetLinkIdx(c.link);
      const Eigen::Matrix4d T_link = rig_.robot->GetLinkT(rig_.state, idx);
      // fcl's capsule runs along its z axis, centred on its origin.
      const Eigen::Vector3d axis = (c.sp - c.ep).normalized();
      Eigen::Matrix4d T_cap = Eigen::Matrix4d::Identity();
      T_cap.topLeftCorner<3, 3>() =
          Eigen::Quaterniond::FromTwoVectors(Eigen::Vector3d::UnitZ(), axis).toRotationMatrix();
      T_cap.topRightCorner<3, 1>() = 0.5 * (c.sp + c.ep);
      objs_[idx.link_idx]->setTransform(fcl::Transform3d(T_link * T_cap));
      objs_[idx.link_idx]->computeAABB();
    }
  }

  /// Surface distance of two of the capsules from their axis segments.
  double segmentDistance(int a, int b) const {
    const auto ends = [this](const LinkCapsule& c) {
      const Eigen::Matrix4d T = rig_.robot->GetLinkT(rig_.state, rig_.robot->GetLinkIdx(c.link));
      const auto place = [&T](const Eigen::Vector3d& p) {
        return Eigen::Vector3d(T.topLeftCorner<3, 3>() * p + T.topRightCorner<3, 1>());
      };
      return std::make_pair(place(c.sp), place(c.ep));
    };
    const auto [a0, a1] = ends(capsules_[a]);
    const auto [b0, b1] = ends(capsules_[b]);
    Eigen::Vector3d pa, pb;
    return dyn::SegmentClosestPoints(a0, a1, b0, b1, pa, pb) - capsules_[a].radius -
           capsules_[b].radius;
  }

  bool row(const CollisionPair& cp, double& h, Row& J) {
    return Access::distanceConstraint(rig_.ctrl, cp, rig_.state, objs_, h, J);
  }

  Rig<14>& rig() { return rig_; }
  std::vector<CartesianController<14>::CollisionObjectPtr>& objs() { return objs_; }

 private:
  dyn::RobotConfiguration rc_;
  Rig<14> rig_;
  std::vector<CartesianController<14>::CollisionObjectPtr> objs_;
  std::vector<LinkCapsule> capsules_;
};

/// Checks h against the segment distance and the row against a central difference of h.
void CheckRowAgainstFiniteDifference(DistanceRig& dr, const CollisionPair& cp, const VecD& q,
                                     double dsafe) {
  dr.setQ(q);
  double h = 0.0;
  Row J;
  ASSERT_TRUE(dr.row(cp, h, J));
  ASSERT_EQ(J.size(), 14);
  EXPECT_NEAR(h + dsafe, dr.segmentDistance(0, 1), 1e-9);

  constexpr double kStep = 1e-6;
  double moved = 0.0;
  for (int i = 0; i < 14; ++i) {
    VecD qp = q, qm = q;
    qp[i] += kStep;
    qm[i] -= kStep;
    double hp = 0.0, hm = 0.0;
    Row unused;
    dr.setQ(qp);
    ASSERT_TRUE(dr.row(cp, hp, unused));
    dr.setQ(qm);
    ASSERT_TRUE(dr.row(cp, hm, unused));
    const double fd = (hp - hm) / (2.0 * kStep);
    EXPECT_NEAR(J[i], fd, 1e-6 + 1e-5 * std::abs(fd)) << "joint " << i;
    moved += std::abs(fd);
  }
  EXPECT_GT(moved, 1e-3);  // the pair depends on some joints
}

TEST(ControllerDistance, RowMatchesFiniteDifferenceBetweenTheForearms) {
  constexpr double kDsafe = 1.0;  // constrains every pair closer than 2 m
  DistanceRig dr({"L_ELBOW_R_S", "R_ELBOW_R_S"}, kDsafe);
  std::mt19937 rng(21);
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE(trial);
    CheckRowAgainstFiniteDifference(dr, {"L_ELBOW_R_S", "R_ELBOW_R_S"}, dr.rig().randomQ(rng),
                                    kDsafe);
  }
}

TEST(ControllerDistance, RowMatchesFiniteDifferenceAgainstTheFixedTorso) {
  // The torso is on the base body: only the left arm's joints move the distance.
  constexpr double kDsafe = 1.0;
  DistanceRig dr({"L_TOOL", "TORSO_S"}, kDsafe);
  std::mt19937 rng(22);
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE(trial);
    const VecD q = dr.rig().randomQ(rng);
    CheckRowAgainstFiniteDifference(dr, {"L_TOOL", "TORSO_S"}, q, kDsafe);
    dr.setQ(q);
    double h = 0.0;
    Row J;
    ASSERT_TRUE(dr.row({"L_TOOL", "TORSO_S"}, h, J));
    for (int i = 0; i < 14; ++i) {
      if (dr.rig().state->GetJointNames()[i].rfind("R_", 0) == 0) {
        EXPECT_EQ(J[i], 0.0) << i;
      }
    }
  }
}

TEST(ControllerDistance, RowOfOverlappingCapsulesPointsTowardsSeparation) {
  // Forearms inflated to a radius of 0.8 m overlap in every configuration.
  constexpr double kDsafe = 0.05;
  DistanceRig dr({"L_ELBOW_R_S", "R_ELBOW_R_S"}, kDsafe, 20.0);
  std::mt19937 rng(23);
  for (int trial = 0; trial < 3; ++trial) {
    SCOPED_TRACE(trial);
    const VecD q = dr.rig().randomQ(rng);
    dr.setQ(q);
    ASSERT_LT(dr.segmentDistance(0, 1), 0.0);
    CheckRowAgainstFiniteDifference(dr, {"L_ELBOW_R_S", "R_ELBOW_R_S"}, q, kDsafe);
  }
}

TEST(ControllerDistance, PairsThatCannotBeConstrainedGiveNoRow) {
  DistanceRig dr({"L_ELBOW_R_S", "R_ELBOW_R_S"}, 0.05);
  VecD q = VecD::Zero();
  dr.setQ(q);
  const double apart = dr.segmentDistance(0, 1);
  ASSERT_GT(apart, 0.1);  // the arms hang apart at home

  Row J = Row::Constant(3, 7.0);
  double h = -1.0;
  EXPECT_FALSE(dr.row({"L_ELBOW_R_S", "R_ELBOW_R_S"}, h, J));
  EXPECT_NEAR(h, apart - 0.05, 1e-9);
  EXPECT_EQ(J, Row::Constant(3, 7.0));

  for (const CollisionPair& cp : std::vector<CollisionPair>{{"L_ELBOW_R_S", "NO_SUCH_LINK"},
                                                            {"NO_SUCH_LINK", "R_ELBOW_R_S"},
                                                            {"L_TOOL", "L_WRIST_R_S"},
                                                            {"L_ELBOW_R_S", "TORSO_S"}}) {
    SCOPED_TRACE(cp.link_A + " / " + cp.link_B);
    EXPECT_FALSE(dr.row(cp, h, J));  // unknown link, one body, no object on the torso
    EXPECT_EQ(J, Row::Constant(3, 7.0));
  }
  dr.objs().resize(3);  // too short for the right forearm's body
  EXPECT_FALSE(dr.row({"L_ELBOW_R_S", "R_ELBOW_R_S"}, h, J));
}

}  // namespace
}  // namespace test
}  // namespace ctrl
}  // namespace zuvo
