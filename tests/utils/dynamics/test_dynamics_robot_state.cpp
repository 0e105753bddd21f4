// Kinematic state: caller joint order, MakeState's refusals and the link lists.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/dynamics/include/robot.h"
#include "utils/dynamics/include/robot_configuration.h"
#include "utils/dynamics/include/state.h"

namespace zuvo {
namespace dyn {
namespace {

using Names = std::vector<std::string>;
using Vec7 = Eigen::Matrix<double, 7, 1>;

// A serial chain L0 - J0 - L1 - ... - J6 - L7, so the model order is J0 ... J6.
std::string ChainUrdf() {
  std::string urdf = R"(<robot name="chain">)";
  // Seven joints need eight links. None of the joints is fixed, so no links merge: Lk is body k,
  // and the number in a joint's name is its model index. The tests below rely on both.
  for (int i = 0; i <= 7; ++i) urdf += "<link name=\"L" + std::to_string(i) + "\"/>";
  const char* axes[] = {"0 0 1", "0 1 0", "1 0 0", "0 1 0", "0 0 1", "1 0 0", "0 1 0"};
  for (int i = 0; i < 7; ++i) {
    urdf += "<joint name=\"J" + std::to_string(i) + "\" type=\"revolute\"><parent link=\"L" +
            std::to_string(i) + "\"/><child link=\"L" + std::to_string(i + 1) +
            "\"/><origin xyz=\"0 0.1 0.2\"/><axis xyz=\"" + axes[i] + "\"/></joint>";
  }
  return urdf + "</robot>";
}

// Each test gets its own robot, built again from the chain. The template argument has to equal the
// number of movable joints, or the Robot constructor throws.
class DynamicsRobotState : public ::testing::Test {
 protected:
  DynamicsRobotState() : robot_(LoadRobotFromURDFData(ChainUrdf(), "L0")) {}
  Robot<7> robot_;
};

TEST_F(DynamicsRobotState, NamedJointsComeFirstThenTheRestInModelOrder) {
  const auto state = robot_.MakeState(Names{}, Names{"J3", "J1"});
  const std::array<std::string, 7> names = {"J3", "J1", "J0", "J2", "J4", "J5", "J6"};
  EXPECT_EQ(state->GetJointNames(), names);
  // utr takes a caller position to a model index and rtu is its inverse. J3 is named first, so
  // utr[0] = 3 and rtu[3] = 0.
  const std::uint32_t utr[] = {3, 1, 0, 2, 4, 5, 6};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(state->GetUtrJointMap()[i], utr[i]);
    EXPECT_EQ(state->GetRtuJointMap()[utr[i]], static_cast<std::uint32_t>(i));
  }
  // (a, ..., g) = (1, ..., 7): q holds (c, b, d, a, e, f, g).
  Vec7 v;
  v << 1, 2, 3, 4, 5, 6, 7;
  state->SetQ(v);
  // SetQ writes v[i] to q[utr[i]]: v[0] = 1 lands in q[3], and v[3] = 4, which belongs to J2,
  // lands in q[2].
  Vec7 q_model;
  q_model << 3, 2, 4, 1, 5, 6, 7;
  EXPECT_EQ(state->q, q_model);
  EXPECT_EQ(state->GetQ(), v);
}

TEST_F(DynamicsRobotState, GetQInvertsSetQForEveryOrder) {
  std::mt19937 rng(7);
  // The empty list gives the identity and the full reversal is its own inverse, so neither would
  // reveal the two maps being swapped. The last two orders are not their own inverses and would.
  const Names orders[] = {{},
                          {"J6", "J5", "J4", "J3", "J2", "J1", "J0"},
                          {"J2", "J6", "J0", "J4", "J1", "J5", "J3"},
                          {"J5"}};
  for (const Names& order : orders) {
    const auto state = robot_.MakeState(Names{}, order);
    for (int i = 0; i < 7; ++i) {
      const std::uint32_t m = state->GetUtrJointMap()[i];
      EXPECT_EQ(state->GetRtuJointMap()[m], static_cast<std::uint32_t>(i));
      EXPECT_EQ(state->GetJointNames()[i], "J" + std::to_string(m));
      if (static_cast<std::size_t>(i) < order.size()) {
        EXPECT_EQ(state->GetJointNames()[i], order[i]);
      }
    }
    std::uniform_real_distribution<double> dist(-3.0, 3.0);
    Vec7 v;
    for (int i = 0; i < 7; ++i) v[i] = dist(rng);
    state->SetQ(v);
    // Exact comparison is fine here, because permuting copies the values without arithmetic.
    EXPECT_EQ(state->GetQ(), v);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(state->q[state->GetUtrJointMap()[i]], v[i]);
  }
}

TEST_F(DynamicsRobotState, RefusesBadJointLists) {
  struct Case {
    Names joints;
    const char* message;  // nullptr: only the exception type is checked
  };
  // The first two lists break two rules at once, so the cases leave open which one is reported. A
  // repeated joint would give two caller positions the same model index, and the map would have no
  // inverse.
  const Case cases[] = {
      {{"J0", "J1", "J2", "J3", "J4", "J5", "J6", "J0"}, nullptr},  // more names than DOF
      {{"J0", "J1", "J2", "J3", "J4", "J5", "J6", "X"}, nullptr},
      {{"J2", "J2"}, nullptr},  // a joint named twice
      {{"J1", "J3", "J4", "J3"}, nullptr},
      {{"J1", "J9"}, "Cannot find the joint with name"},
      {{"L1"}, "Cannot find the joint with name"},  // a link, not a joint
  };
  for (const Case& c : cases) {
    try {
      robot_.MakeState(Names{}, c.joints);
      // A non-fatal failure lets the remaining cases run.
      ADD_FAILURE() << "accepted a list of " << c.joints.size() << " names";
    } catch (const std::runtime_error& e) {
      if (c.message != nullptr) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  try {
    // L0 exists, so the refusal has to come from the second name.
    robot_.MakeState(Names{"L0", "nope"}, Names{});
    ADD_FAILURE() << "accepted an unknown link";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The link with the given name does not exist");
  }
}

TEST_F(DynamicsRobotState, LinkListsStartWithTheGivenNames) {
  {
    const auto state = robot_.MakeState(Names{}, Names{});
    ASSERT_EQ(state->GetLinkNames().size(), 8u);
    // This is a position in the caller's link list, not a body index. With no links given, the
    // test fixes only that the entry found there is L0.
    const unsigned base = state->GetBaseLinkUserIdx();
    EXPECT_EQ(state->GetLinkNames()[base], "L0");
    for (std::size_t k = 0; k < state->GetLinkNames().size(); ++k) {
      const LinkIdx idx = robot_.GetLinkIdx(state->GetLinkNames()[k]);
      EXPECT_EQ(state->GetUtrLinkMap()[k].link_idx, idx.link_idx);
      EXPECT_EQ(state->GetUtrLinkMap()[k].sub_link_idx, idx.sub_link_idx);
    }
  }
  {
    // Unlike joints, links may be repeated. Four given names plus the five links not among them
    // make nine entries.
    const auto state = robot_.MakeState(Names{"L7", "L0", "L3", "L0"}, Names{});
    const auto& names = state->GetLinkNames();
    ASSERT_EQ(names.size(), 9u);  // both copies of L0 stay, then the five not given
    EXPECT_EQ(names[0], "L7");
    EXPECT_EQ(names[1], "L0");
    EXPECT_EQ(names[2], "L3");
    EXPECT_EQ(names[3], "L0");
    // L0 stands at positions 1 and 3, and the later one is recorded.
    EXPECT_EQ(state->GetBaseLinkUserIdx(), 3u);
    EXPECT_EQ(state->GetUtrLinkMap()[0].link_idx, 7);
    for (std::size_t k = 4; k < names.size(); ++k) {
      EXPECT_NE(names[k], "L7");
      EXPECT_NE(names[k], "L0");
      EXPECT_NE(names[k], "L3");
    }
  }
}

TEST_F(DynamicsRobotState, FreshStateStartsAtRestAtHome) {
  const auto state = robot_.MakeState(Names{}, Names{"J4"});
  EXPECT_TRUE(state->q.isZero());
  EXPECT_TRUE(state->qdot.isZero());
  EXPECT_TRUE(state->qddot.isZero());
  EXPECT_TRUE(state->tau.isZero());
  EXPECT_TRUE(state->V0.isZero());
  EXPECT_TRUE(state->Vdot0.isZero());
  EXPECT_TRUE(state->S.isZero());
  EXPECT_TRUE(state->V.isZero());
  EXPECT_TRUE(state->Vdot.isZero());
  EXPECT_TRUE(state->F.isZero());
  for (int i = 0; i < 7; ++i) {
    // E is the exponential of a joint's screw times its angle, so the identity matches q = 0.
    EXPECT_TRUE(state->E[i].isIdentity());
    EXPECT_TRUE(state->T[i].isIdentity());
  }
  // Zeros look the same in any order, so this says nothing about how GetQdot permutes.
  EXPECT_TRUE(state->GetQdot().isZero());
}

TEST_F(DynamicsRobotState, SetQRefusesNonFiniteOrMissizedVectorsAndKeepsQ) {
  const auto state = robot_.MakeState(Names{}, Names{"J6"});
  Vec7 good;
  good << 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7;
  state->SetQ(good);
  const Vec7 before = state->q;
  for (const double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    Vec7 v = good;
    // Caller position 3 is J2 in this order, so a bad value that got stored would show up in q[2].
    v[3] = bad;
    EXPECT_THROW(state->SetQ(v), std::runtime_error);
    EXPECT_EQ(state->q, before);
  }
  // A dynamic vector's length is known only at run time, so the wrong size shows up as an
  // exception.
  EXPECT_THROW(state->SetQ(Eigen::VectorXd::Zero(6)), std::runtime_error);
  EXPECT_EQ(state->q, before);
  state->SetQ(Eigen::VectorXd::Constant(7, 0.25));  // a dynamic vector of the right size
  EXPECT_TRUE(state->q.isApprox(Vec7::Constant(0.25)));
}

// An expression over the state's own q is read in full before q is permuted in place.
TEST_F(DynamicsRobotState, SetQOfAnExpressionOverQ) {
  const auto state = robot_.MakeState(Names{}, Names{"J3", "J1"});
  Vec7 v;
  v << 1, 2, 3, 4, 5, 6, 7;
  state->SetQ(v);
  const Vec7 old_q = state->q;
  // The product is a lazy Eigen expression that still refers to q, here (3, 2, 4, 1, 5, 6, 7).
  // Element 0 sends 6 to q[3]. Element 3 reads q[3] and must still see the old 1, giving q[2] = 2;
  // evaluated during the writes it would give 12.
  state->SetQ(2.0 * state->q);  // caller order: element i is 2 q[i]
  for (int m = 0; m < 7; ++m) EXPECT_EQ(state->q[m], 2.0 * old_q[state->GetRtuJointMap()[m]]);
}

}  // namespace
}  // namespace dyn
}  // namespace zuvo
