// Forward kinematics, transforms and Jacobians on the URDF fixtures, checked against a
// plain chain product of the URDF transforms and against central differences.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/utils/dynamics/test_dynamics_robot_support.h"
#include "utils/dynamics/include/inertial.h"
#include "utils/dynamics/include/robot.h"
#include "utils/math/include/se3.h"

namespace zuvo {
namespace dyn {
namespace {

using math::SE3;
using test::Fixture;
using Names = std::vector<std::string>;

// Each fixture size gives one instance of this class, and gtest builds a fresh object per test, so
// no test sees state left by another. Because the base class depends on the type parameter, the
// test bodies must reach its members through `this->`.
template <typename F>
class DynamicsRobotKinematics : public ::testing::Test {
 protected:
  static constexpr int kDof = F::kDof;
  using RobotT = Robot<kDof>;
  using VecD = Eigen::Matrix<double, kDof, 1>;
  using Mat6D = Eigen::Matrix<double, 6, kDof>;

  // The model is built straight from the loaded description, and the names are then read from the
  // robot's own joint list. Their index is therefore the model's joint number, which the
  // permutation checks compare against.
  DynamicsRobotKinematics() : rc_(test::LoadFixture<kDof>()), robot_(rc_) {
    for (const auto& joint : robot_.GetJoints()) model_names_.push_back(joint.joint->GetName());
  }

  /// The model's joint names in a shuffled order.
  Names Shuffled(std::mt19937& rng) const {
    // Shuffles a copy, so model_names_ keeps the model order. The generator advances here, so the
    // angles a test draws afterwards also depend on this call having come first.
    Names names = model_names_;
    std::shuffle(names.begin(), names.end(), rng);
    return names;
  }

  // Pairs the caller-order vector with the state's joint names. The oracle looks angles up by
  // name, so its result cannot depend on how the caller permuted the joints, and a mix-up in the
  // robot's own mapping shows up as a pose difference.
  std::map<std::string, double> ByName(const std::shared_ptr<State<kDof>>& state,
                                       const VecD& q) const {
    std::map<std::string, double> out;
    for (int i = 0; i < kDof; ++i) out[state->GetJointNames()[i]] = q[i];
    return out;
  }

  /// Every link of the model except the base link, in name order.
  Names LinkNames() const {
    Names names;
    // The poses are thrown away and an empty angle map is enough, since just the names are wanted.
    // They come out sorted because the links are walked in the oracle's own order.
    for (const auto& [name, pose] : test::OraclePoses(rc_, {})) {
      (void)pose;
      names.push_back(name);
    }
    return names;
  }

  // rc_ must stay declared before robot_: members are initialised in declaration order, and robot_
  // is constructed from rc_. The tests also hand rc_ to the oracle, so both sides work from the
  // same description.
  RobotConfiguration rc_;
  RobotT robot_;
  Names model_names_;
};

using Fixtures = ::testing::Types<Fixture<7>, Fixture<14>, Fixture<20>>;
TYPED_TEST_SUITE(DynamicsRobotKinematics, Fixtures);

TYPED_TEST(DynamicsRobotKinematics, ForwardKinematicsMatchesTheChainProduct) {
  constexpr int kDof = TypeParam::kDof;
  std::mt19937 rng(11);
  // The first list is left empty and the shuffled joint names go in the second, so from here on
  // q[i] belongs to the i-th shuffled name and not to model joint i.
  const auto state = this->robot_.MakeState(Names{}, this->Shuffled(rng));
  const Names links = this->LinkNames();
  for (int trial = 0; trial < 20; ++trial) {
    const auto q = test::RandomQ<kDof>(rng, 3.0);
    state->SetQ(q);
    this->robot_.ComputeForwardKinematics(state);
    const auto oracle = test::OraclePoses(this->rc_, this->ByName(state, q));
    // The set of links must not change with the angles. It also has to hold before links is used
    // below to look poses up with at().
    ASSERT_EQ(oracle.size(), links.size());
    for (const auto& [name, T] : oracle) {
      // isApprox is relative: the Frobenius norm of the difference is held to 1e-12 times the
      // smaller norm. A rigid transform has a norm of at least 2 (three unit columns of rotation
      // plus the corner 1), so the bound cannot shrink to nothing.
      const Eigen::Matrix4d ours = this->robot_.GetLinkT(state, this->robot_.GetLinkIdx(name));
      EXPECT_TRUE(ours.isApprox(T, 1e-12)) << name << "\n" << ours << "\n" << T;
    }
    // A transform between two links is the relative pose of the two.
    const std::string& a = links[rng() % links.size()];
    // Both draws may hit the same link, in which case the expected relative pose is the identity.
    const std::string& b = links[rng() % links.size()];
    const Eigen::Matrix4d T_ab = this->robot_.GetTransformation(state, this->robot_.GetLinkIdx(a),
                                                                this->robot_.GetLinkIdx(b));
    EXPECT_TRUE(T_ab.isApprox(SE3::Inverse(oracle.at(a)) * oracle.at(b), 1e-12)) << a << " " << b;
  }
}

TYPED_TEST(DynamicsRobotKinematics, JacobiansMatchCentralDifferences) {
  constexpr int kDof = TypeParam::kDof;
  std::mt19937 rng(23);
  const auto state = this->robot_.MakeState(Names{}, this->Shuffled(rng));
  const Names links = this->LinkNames();
  // The fixed pairs cover a chain walked outwards, the same chain walked backwards, and a start
  // partway along the arm. The random pairs added below may repeat or name one link twice, which
  // should give a zero Jacobian.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"PELVIS_S", "L_TOOL"}, {"L_TOOL", "PELVIS_S"}, {"L_ELBOW_R_S", "L_TOOL"}};
  for (int k = 0; k < 3; ++k)
    pairs.emplace_back(links[rng() % links.size()], links[rng() % links.size()]);
  for (int trial = 0; trial < 4; ++trial) {
    state->SetQ(test::RandomQ<kDof>(rng));
    this->robot_.ComputeForwardKinematics(state);
    for (const auto& [a, b] : pairs) {
      const LinkIdx from = this->robot_.GetLinkIdx(a);
      const LinkIdx to = this->robot_.GetLinkIdx(b);
      const auto body = this->robot_.GetBodyJacobian(state, from, to);
      const auto space = this->robot_.GetSpaceJacobian(state, from, to);
      // The last argument selects the form: true for the body Jacobian, in the frame of `to`, and
      // false for the space Jacobian, in the frame of `from`.
      const auto body_fd = test::NumericJacobian(this->robot_, state, from, to, true);
      const auto space_fd = test::NumericJacobian(this->robot_, state, from, to, false);
      // The bound is absolute and far looser than the 1e-12 used for poses, because a difference
      // quotient carries truncation and rounding error of its own.
      EXPECT_LT((body - body_fd).cwiseAbs().maxCoeff(), 1e-7) << a << " -> " << b;
      EXPECT_LT((space - space_fd).cwiseAbs().maxCoeff(), 1e-7) << a << " -> " << b;
      // The two forms describe the same twist in the frames of `to` and `from`.
      const Eigen::Matrix4d T = this->robot_.GetTransformation(state, from, to);
      // The isZero alternative is for pairs with no joint between them: a relative comparison
      // against a zero matrix has a tolerance of zero, so the slightest rounding would fail it.
      EXPECT_TRUE((SE3::Ad(T) * body).isApprox(space, 1e-12) || space.isZero()) << a << " " << b;
    }
  }
}

TYPED_TEST(DynamicsRobotKinematics, PermutedCallerOrderPermutesColumnsAndLimits) {
  constexpr int kDof = TypeParam::kDof;
  std::mt19937 rng(5);
  const Names order = this->Shuffled(rng);
  const auto plain = this->robot_.MakeState(Names{}, Names{});
  const auto permuted = this->robot_.MakeState(Names{}, order);
  const auto q_model = test::RandomQ<kDof>(rng);
  plain->SetQ(q_model);
  typename TestFixture::VecD q_perm;
  // Entry i of GetUtrJointMap is the model index of the caller's joint i. If the caller's joint 0
  // is model joint 3, then q_perm[0] takes q_model[3], so both states describe the same physical
  // pose.
  for (int i = 0; i < kDof; ++i) q_perm[i] = q_model[permuted->GetUtrJointMap()[i]];
  permuted->SetQ(q_perm);
  // The state stores q in model order, whatever order the caller uses. Exact equality is fair here
  // because the values are moved, not computed with.
  EXPECT_EQ(plain->q, permuted->q);
  this->robot_.ComputeForwardKinematics(plain);
  this->robot_.ComputeForwardKinematics(permuted);

  const LinkIdx from = this->robot_.GetLinkIdx("PELVIS_S");
  const LinkIdx to = this->robot_.GetLinkIdx("L_TOOL");
  const auto J = this->robot_.GetBodyJacobian(plain, from, to);
  const auto Jp = this->robot_.GetBodyJacobian(permuted, from, to);
  const auto S = this->robot_.GetSpaceJacobian(plain, from, to);
  const auto Sp = this->robot_.GetSpaceJacobian(permuted, from, to);
  const auto lower = this->robot_.GetLimitQLower(permuted);
  const auto upper = this->robot_.GetLimitQUpper(permuted);
  const auto qd = this->robot_.GetLimitQdotUpper(permuted);
  const auto qdd = this->robot_.GetLimitQddotUpper(permuted);
  for (int i = 0; i < kDof; ++i) {
    const int m = static_cast<int>(permuted->GetUtrJointMap()[i]);
    // With identical q the two states go through the same arithmetic, so the columns must agree to
    // the last bit and differ only in position.
    EXPECT_EQ(Jp.col(i), J.col(m));
    EXPECT_EQ(Sp.col(i), S.col(m));
    const auto& joint = this->robot_.GetJoints()[m].joint;
    // Ties the index map to the names the caller passed in. If this were wrong, the limit checks
    // below would compare against the wrong joint, hence the ASSERT.
    ASSERT_EQ(joint->GetName(), order[i]);
    EXPECT_EQ(lower[i], joint->GetLimitQLower());
    EXPECT_EQ(upper[i], joint->GetLimitQUpper());
    EXPECT_EQ(qd[i], joint->GetLimitQdotUpper());
    EXPECT_EQ(qdd[i], joint->GetLimitQddotUpper());
  }
  const auto names = this->robot_.GetJointProperty(
      permuted, [](std::shared_ptr<Joint> j) { return static_cast<double>(j->GetName().size()); });
  for (int i = 0; i < kDof; ++i) EXPECT_EQ(names[i], static_cast<double>(order[i].size()));
}

TYPED_TEST(DynamicsRobotKinematics, PosesFollowOnlyTheLastForwardKinematics) {
  constexpr int kDof = TypeParam::kDof;
  std::mt19937 rng(3);
  const auto state = this->robot_.MakeState(Names{}, Names{});
  const LinkIdx base = this->robot_.GetLinkIdx("PELVIS_S");
  const LinkIdx tool = this->robot_.GetLinkIdx("L_TOOL");
  const auto home = test::OraclePoses(this->rc_, {});
  // A fresh state shows the home pose and has no Jacobian yet.
  EXPECT_TRUE(this->robot_.GetLinkT(state, tool).isApprox(home.at("L_TOOL"), 1e-12));
  // The Jacobians are built from joint screws that forward kinematics writes into the state, so
  // before the first run they come out as zero while the poses are already valid.
  EXPECT_TRUE(this->robot_.GetBodyJacobian(state, base, tool).isZero());
  EXPECT_TRUE(this->robot_.GetSpaceJacobian(state, base, tool).isZero());

  state->SetQ(test::RandomQ<kDof>(rng));
  // SetQ changes just the stored angles. Until forward kinematics runs again, link poses are those
  // of the previous configuration, so callers must keep the order SetQ, ComputeForwardKinematics,
  // then read.
  EXPECT_TRUE(this->robot_.GetLinkT(state, tool).isApprox(home.at("L_TOOL"), 1e-12));
  this->robot_.ComputeForwardKinematics(state);
  const Eigen::Matrix4d moved = this->robot_.GetLinkT(state, tool);
  // Guards the final check: had the random angles left the tool at home, an unchanged pose
  // afterwards would say little.
  EXPECT_FALSE(moved.isApprox(home.at("L_TOOL"), 1e-6));
  state->SetQ(test::RandomQ<kDof>(rng));
  EXPECT_EQ(this->robot_.GetLinkT(state, tool), moved);
}

TYPED_TEST(DynamicsRobotKinematics, LinksOfOneBodyHaveNoRelativeMotion) {
  constexpr int kDof = TypeParam::kDof;
  std::mt19937 rng(9);
  const auto state = this->robot_.MakeState(Names{}, Names{});
  state->SetQ(test::RandomQ<kDof>(rng));
  this->robot_.ComputeForwardKinematics(state);
  const LinkIdx wrist = this->robot_.GetLinkIdx("L_WRIST_R_S");
  const LinkIdx tool = this->robot_.GetLinkIdx("L_TOOL");
  // The two addresses share link_idx and differ in sub_link_idx. With no movable joint between
  // them, their relative twist is zero at any angles, in either direction.
  ASSERT_EQ(wrist.link_idx, tool.link_idx);  // joined by the fixed flange
  for (const LinkIdx& x : {wrist, tool}) {
    EXPECT_TRUE(this->robot_.GetTransformation(state, x, x).isApprox(Eigen::Matrix4d::Identity()));
    EXPECT_TRUE(this->robot_.GetSpaceJacobian(state, x, x).isZero());
    EXPECT_TRUE(this->robot_.GetBodyJacobian(state, x, x).isZero());
  }
  EXPECT_TRUE(this->robot_.GetBodyJacobian(state, wrist, tool).isZero());
  EXPECT_TRUE(this->robot_.GetSpaceJacobian(state, tool, wrist).isZero());
}

TYPED_TEST(DynamicsRobotKinematics, FromTheBaseOnlyThePathJointsHaveColumns) {
  constexpr int kDof = TypeParam::kDof;
  std::mt19937 rng(13);
  const auto state = this->robot_.MakeState(Names{}, this->Shuffled(rng));
  state->SetQ(test::RandomQ<kDof>(rng));
  this->robot_.ComputeForwardKinematics(state);
  const LinkIdx base = this->robot_.GetLinkIdx("PELVIS_S");
  const LinkIdx tool = this->robot_.GetLinkIdx("L_TOOL");
  // With the base link exactly at the identity, the space Jacobian needs no change of frame, which
  // is why its columns can be compared directly with state->S below.
  ASSERT_EQ(this->robot_.GetLinkT(state, base), Eigen::Matrix4d::Identity());
  const auto J = this->robot_.GetSpaceJacobian(state, base, tool);
  // Walk the description from the tool link up to the base: the movable joints met.
  std::vector<std::string> path;
  // Starts at the tool link itself, by body and then by place within the body, and not at the
  // body's first link. The fixed joints inside the body are thus walked too.
  std::shared_ptr<Link> link = this->robot_.GetLinks()[tool.link_idx].links[tool.sub_link_idx].link;
  // The parent joint is held weakly, so lock() yields null at a link without one and ends the
  // loop. The check after it confirms that this link is the configured base.
  while (const auto joint = link->GetParentJoint().lock()) {
    if (!joint->IsFixed()) path.push_back(joint->GetName());
    link = joint->GetParentLink().lock();
  }
  EXPECT_EQ(link, this->rc_.base_link);
  // At least seven and not exactly seven, since joints above the arm, such as the waist of the
  // 20-joint fixture, lie on the path as well. It also keeps the loop below from passing on an
  // empty path.
  EXPECT_GE(path.size(), 7u);
  for (int i = 0; i < kDof; ++i) {
    const std::string& name = state->GetJointNames()[i];
    const bool on_path = std::find(path.begin(), path.end(), name) != path.end();
    const int m = static_cast<int>(state->GetUtrJointMap()[i]);
    if (on_path) {
      // J has its columns in caller order and state->S in model order, so column i is matched with
      // column m.
      EXPECT_TRUE(J.col(i).isApprox(state->S.col(m))) << name;
    } else {
      EXPECT_TRUE(J.col(i).isZero()) << name;
    }
  }
}

TYPED_TEST(DynamicsRobotKinematics, RefusesAddressesAndStatesItDidNotMake) {
  const auto state = this->robot_.MakeState(Names{}, Names{});
  const LinkIdx good = this->robot_.GetLinkIdx("L_TOOL");
  // There are kDof + 1 bodies, numbered 0 to kDof, so kDof + 1 is the first index past the end.
  // The last address has a valid body but a sub-link far out of range, and the first is one that
  // was never filled in.
  for (const LinkIdx bad : {LinkIdx{}, LinkIdx{TypeParam::kDof + 1, 0}, LinkIdx{0, 99}}) {
    EXPECT_THROW(this->robot_.GetLinkT(state, bad), std::out_of_range);
    EXPECT_THROW(this->robot_.GetTransformation(state, good, bad), std::out_of_range);
    EXPECT_THROW(this->robot_.GetSpaceJacobian(state, bad, good), std::out_of_range);
    EXPECT_THROW(this->robot_.GetBodyJacobian(state, good, bad), std::out_of_range);
  }
  EXPECT_THROW(this->robot_.GetJointT(state, TypeParam::kDof), std::out_of_range);
  // -1 is the parent joint index of the base body, so it is a legal argument meaning no joint
  // above, and gives the identity.
  EXPECT_EQ(this->robot_.GetJointT(state, -1), Eigen::Matrix4d::Identity());
  const std::shared_ptr<State<TypeParam::kDof>> none;
  // A null state raises runtime_error where a bad index raises out_of_range. The latter derives
  // from logic_error, so neither expectation can be met by the other kind.
  EXPECT_THROW(this->robot_.ComputeForwardKinematics(none), std::runtime_error);
  EXPECT_THROW(this->robot_.GetLinkT(none, good), std::runtime_error);
  try {
    this->robot_.GetLinkIdx("L_ELBOW_R");
    FAIL() << "a joint name was taken for a link";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Link name not found: L_ELBOW_R");
  }
}

TYPED_TEST(DynamicsRobotKinematics, EveryJointMovesTheBodyAfterIt) {
  constexpr int kDof = TypeParam::kDof;
  const auto& joints = this->robot_.GetJoints();
  const auto& links = this->robot_.GetLinks();
  EXPECT_EQ(links[0].depth, 0);
  EXPECT_EQ(links[0].parent_joint_idx, -1);
  for (int j = 0; j < kDof; ++j) {
    EXPECT_EQ(joints[j].child_link_idx, j + 1);
    EXPECT_EQ(links[j + 1].parent_joint_idx, j);
    // Joint j leads to body j + 1, and its parent body has an index of at most j. A single pass
    // over rising indices therefore meets a parent before its children, and a pass over falling
    // indices meets children first.
    EXPECT_LE(joints[j].parent_link_idx, j);
    EXPECT_EQ(links[j + 1].depth, links[joints[j].parent_link_idx].depth + 1);
  }
  int listed = 0;
  for (const auto& body : links) {
    listed += static_cast<int>(body.child_joint_idx.size());
    EXPECT_TRUE(std::is_sorted(body.child_joint_idx.begin(), body.child_joint_idx.end()));
    for (const int k : body.child_joint_idx) {
      // Compares addresses, so links and body must stay references into the robot; a copy of
      // either would break the check.
      EXPECT_EQ(&links[joints[k].parent_link_idx], &body);
    }
  }
  EXPECT_EQ(listed, kDof);
}

// Potential energy of every link's mass at its pose from the chain product; the holding
// torques are its gradient over the caller's joint order.
TYPED_TEST(DynamicsRobotKinematics, GravityTermIsTheGradientOfThePotentialEnergy) {
  constexpr int kDof = TypeParam::kDof;
  constexpr double kG = 9.81;
  std::mt19937 rng(29);
  const auto state = this->robot_.MakeState(Names{}, this->Shuffled(rng));
  std::map<std::string, std::shared_ptr<Link>> links;
  // Bodies merge links joined by fixed joints, so the inner loop is needed to reach the mass of
  // each separate link by name.
  for (const auto& body : this->robot_.GetLinks()) {
    for (const auto& sub : body.links) links[sub.link->GetName()] = sub.link;
  }
  const auto energy = [&](const typename TestFixture::VecD& q) {
    double u = 0.0;
    for (const auto& [name, T] : test::OraclePoses(this->rc_, this->ByName(state, q))) {
      const Inertial::MatrixType& I = links.at(name)->GetInertial();
      // Mass times g times the world height of the centre of mass: 2 kg at 0.5 m adds 9.81 J. The
      // base link is not among the oracle's poses, but its energy is constant and drops out of the
      // gradient.
      u += Inertial::GetMass(I) * kG * SE3::Multiply(T, Inertial::GetCOM(I))(2);
    }
    return u;
  };
  for (int trial = 0; trial < 3; ++trial) {
    const auto q = test::RandomQ<kDof>(rng);
    state->SetQ(q);
    this->robot_.ComputeForwardKinematics(state);
    // Without a base acceleration nothing needs holding.
    EXPECT_TRUE(this->robot_.ComputeGravityTerm(state).isZero());
    // Twists are ordered angular first, then linear, so the sixth entry is acceleration along z. A
    // base accelerating upward at g loads the joints just as gravity does.
    state->Vdot0 << 0, 0, 0, 0, 0, kG;
    const auto tau = this->robot_.ComputeGravityTerm(state);
    // The state is reused, so without this reset the zero check at the start of the next trial
    // would see the old acceleration.
    state->Vdot0.setZero();
    // Truncation error falls with the square of the step while rounding error grows as the step
    // shrinks; 1e-6 leaves both below the tolerance used here.
    const double h = 1e-6;
    for (int i = 0; i < kDof; ++i) {
      auto qp = q;
      auto qm = q;
      qp[i] += h;
      qm[i] -= h;
      EXPECT_NEAR(tau[i], (energy(qp) - energy(qm)) / (2.0 * h), 1e-6) << state->GetJointNames()[i];
    }
  }
}

// Between the two tools the columns of the source arm are negated, those of the target
// arm positive, and joints above both arms (the waist) have no column.
template <int DOF>
void CheckCrossArmJacobian() {
  const RobotConfiguration rc = test::LoadFixture<DOF>();
  const Robot<DOF> robot(rc);
  std::mt19937 rng(17);
  Names order;
  for (const auto& j : robot.GetJoints()) order.push_back(j.joint->GetName());
  std::shuffle(order.begin(), order.end(), rng);
  const auto state = robot.MakeState(Names{}, order);
  state->SetQ(test::RandomQ<DOF>(rng));
  robot.ComputeForwardKinematics(state);

  const LinkIdx base = robot.GetLinkIdx("PELVIS_S");
  const LinkIdx left = robot.GetLinkIdx("L_TOOL");
  const LinkIdx right = robot.GetLinkIdx("R_TOOL");
  // Here neither end is the base: the path climbs from the left tool to the body the arms share
  // and descends to the right tool.
  const auto J = robot.GetSpaceJacobian(state, left, right);
  EXPECT_LT((J - test::NumericJacobian(robot, state, left, right, false)).cwiseAbs().maxCoeff(),
            1e-7);
  EXPECT_LT((robot.GetBodyJacobian(state, left, right) -
             test::NumericJacobian(robot, state, left, right, true))
                .cwiseAbs()
                .maxCoeff(),
            1e-7);

  // Carry the base-frame Jacobians of each tool into the frame of the left tool.
  const Eigen::Matrix<double, 6, 6> to_left =
      SE3::Ad(SE3::Inverse(robot.GetLinkT(state, left)) * robot.GetLinkT(state, base));
  // Seen from the left tool, the relative motion is J_right minus J_left, both carried by to_left.
  // A joint of one arm is non-zero in just one of them and keeps its column, negated for the left
  // arm; a waist joint has equal columns in both, which cancel.
  const auto J_left = robot.GetSpaceJacobian(state, base, left);
  const auto J_right = robot.GetSpaceJacobian(state, base, right);
  int waist = 0;
  for (int i = 0; i < DOF; ++i) {
    const std::string& name = state->GetJointNames()[i];
    // rfind with position 0 can match only at the start of the string, so this is a prefix test.
    if (name.rfind("L_", 0) == 0) {
      EXPECT_TRUE(J.col(i).isApprox(-(to_left * J_left.col(i)), 1e-12) || J_left.col(i).isZero())
          << name;
      EXPECT_FALSE(J.col(i).isZero() && !J_left.col(i).isZero()) << name;
    } else if (name.rfind("R_", 0) == 0) {
      EXPECT_TRUE(J.col(i).isApprox(to_left * J_right.col(i), 1e-12) || J_right.col(i).isZero())
          << name;
    } else {
      EXPECT_TRUE(J.col(i).isZero()) << name;
      if (name.rfind("WAIST_", 0) == 0) {
        ++waist;
        // Shows that the zero column above comes from cancellation and not from a joint that moves
        // nothing.
        EXPECT_FALSE(J_left.col(i).isZero()) << name << " moves the tools";
      }
    }
  }
  // Without this count the waist branch could go unvisited and the test would still pass.
  if (DOF == 20) {
    EXPECT_EQ(waist, 2);
  }
}

TEST(DynamicsRobotCrossArm, DualArm) { CheckCrossArmJacobian<14>(); }
TEST(DynamicsRobotCrossArm, UpperBodyWithWaist) { CheckCrossArmJacobian<20>(); }

// A description in the style robot vendors ship (fixed base, flange, sensor and camera joints
// without axis elements, continuous joints, rpy origins, meshes) loads, and its forward
// kinematics and Jacobians agree with the chain product and with central differences.
TEST(DynamicsRobotVendorStyle, MatchesTheChainProductAndCentralDifferences) {
  const RobotConfiguration rc =
      LoadRobotFromURDF(test::DataPath("vendor_style_arm_7dof.urdf"), "world");
  // The DOF must equal the number of movable joints, so the fixed flange, sensor and camera joints
  // are not counted in the 7.
  Robot<7> robot(rc);
  const auto state = robot.MakeState(Names{}, Names{});
  Names links;
  for (const auto& [name, pose] : test::OraclePoses(rc, {})) {
    (void)pose;
    links.push_back(name);
  }
  // Fourteen links besides the base link; the pose checks below thus also cover links that hang on
  // fixed joints.
  EXPECT_EQ(links.size(), 14u);
  std::mt19937 rng(5);
  for (int trial = 0; trial < 20; ++trial) {
    const auto q = test::RandomQ<7>(rng, 2.0);
    state->SetQ(q);
    robot.ComputeForwardKinematics(state);
    std::map<std::string, double> by_name;
    for (int i = 0; i < 7; ++i) by_name[state->GetJointNames()[i]] = q[i];
    for (const auto& [name, T] : test::OraclePoses(rc, by_name)) {
      const Eigen::Matrix4d ours = robot.GetLinkT(state, robot.GetLinkIdx(name));
      EXPECT_TRUE(ours.isApprox(T, 1e-12)) << name << "\n" << ours << "\n" << T;
    }
  }
  // The Jacobians are read at the configuration of the last trial, whose forward kinematics is
  // still held in the state.
  const LinkIdx world = robot.GetLinkIdx("world");
  for (const char* tip : {"tool0", "camera_color_optical_frame"}) {
    const LinkIdx to = robot.GetLinkIdx(tip);
    const auto body = robot.GetBodyJacobian(state, world, to);
    const auto body_fd = test::NumericJacobian(robot, state, world, to, true);
    EXPECT_LT((body - body_fd).cwiseAbs().maxCoeff(), 1e-7) << tip;
  }
}

}  // namespace
}  // namespace dyn
}  // namespace zuvo
