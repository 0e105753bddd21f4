// Robot description elements: joints and their connections, spatial inertia, capsule
// distance queries.

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/dynamics/include/collision.h"
#include "utils/dynamics/include/inertial.h"
#include "utils/dynamics/include/joint.h"
#include "utils/dynamics/include/link.h"

namespace zuvo {
namespace dyn {
namespace {

using Vector6 = Eigen::Matrix<double, 6, 1>;

// Largest finite double. Default joint limits are compared with it exactly, so an unlimited joint
// reports plus or minus this value and not infinity.
constexpr double kMax = std::numeric_limits<double>::max();

// Starting from the identity supplies the bottom row 0 0 0 1. R is copied as given, so it is up to
// the caller to pass a proper rotation.
Eigen::Matrix4d Pose(const Eigen::Matrix3d& R, const Eigen::Vector3d& p) {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  T.topRightCorner<3, 1>() = p;
  return T;
}

// Cross-product matrix: Skew(a) * b equals a.cross(b). For a = (0, 0, 2), -Skew(a) * Skew(a) is
// diag(4, 4, 0), which is the parallel-axis term per unit mass.
Eigen::Matrix3d Skew(const Eigen::Vector3d& a) {
  Eigen::Matrix3d m;
  m << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
  return m;
}

// The inertia is zero because the connection tests look only at topology, names and lifetime.
std::shared_ptr<Link> MakeLink(const std::string& name) {
  return Link::Make(name, Inertial::MatrixType::Zero());
}

// Keeps the order of the link's child list and any repeated names, so comparing the result checks
// order and duplicates as well as membership.
std::vector<std::string> ChildJointNames(const std::shared_ptr<Link>& link) {
  std::vector<std::string> names;
  for (const auto& j : link->GetChildJointList()) names.push_back(j->GetName());
  return names;
}

// ---------------------------------------------------------------------------------------
// Joints

TEST(DynamicsJoint, FactoriesBuildScrewAxesInTheGivenFrame) {
  // The expected screws below use the axis as it stands, so it has to be a unit vector already.
  const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, 3).normalized();
  const Eigen::Vector3d p(0.3, -0.2, 0.5);
  const Eigen::Matrix3d R = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 1, 0).normalized()).matrix();

  struct Case {
    const char* what;
    std::shared_ptr<Joint> joint;
    Vector6 expected;
  };
  Vector6 rev_identity, rev_offset, pri_posed, rev_posed;
  rev_identity << axis, Eigen::Vector3d::Zero();
  // A revolute screw is (w, p x w): the lower half is the velocity at the frame origin for unit
  // speed about an axis through p. With w = z and p = (1, 0, 0) it is (0, -1, 0).
  rev_offset << axis, p.cross(axis);
  // Sliding has no angular part and is the same at every point, so p drops out and only R matters.
  pri_posed << Eigen::Vector3d::Zero(), R * axis;
  // The axis is turned into the outer frame first; the moment must be taken with the turned axis,
  // because p is given in that frame.
  rev_posed << R * axis, p.cross(R * axis);
  const std::vector<Case> cases = {
      {"revolute, identity", Joint::MakeRevoluteJoint("a", Eigen::Matrix4d::Identity(), axis),
       rev_identity},
      {"revolute, [I, p]",
       Joint::MakeRevoluteJoint("b", Pose(Eigen::Matrix3d::Identity(), p), axis), rev_offset},
      {"revolute, [R, p]", Joint::MakeRevoluteJoint("c", Pose(R, p), axis), rev_posed},
      {"prismatic, [R, p]", Joint::MakePrismaticJoint("d", Pose(R, p), axis), pri_posed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.joint->IsFixed());
    // isApprox is relative to the size of the operands, which works here because each expected
    // screw has a unit-length half.
    EXPECT_TRUE(c.joint->GetScrewAxis().isApprox(c.expected, 1e-12))
        << c.joint->GetScrewAxis().transpose();
  }
}

TEST(DynamicsJoint, NewJointsHaveDefaultLimitsAndIdentityTransforms) {
  // A fixed and a movable joint go through the same checks, as the defaults do not depend on the
  // kind of joint.
  for (const auto& joint :
       {Joint::MakeFixedJoint("fixed"), Joint::Make("movable", Vector6::Unit(2))}) {
    SCOPED_TRACE(joint->GetName());
    EXPECT_EQ(joint->GetLimitQLower(), -kMax);
    EXPECT_EQ(joint->GetLimitQUpper(), kMax);
    EXPECT_EQ(joint->GetLimitQdotLower(), -kMax);
    EXPECT_EQ(joint->GetLimitQdotUpper(), kMax);
    EXPECT_EQ(joint->GetLimitTorque(), kMax);
    // Acceleration is the exception among the defaults: it starts with finite bounds of -10 and
    // 10.
    EXPECT_EQ(joint->GetLimitQddotLower(), -10.0);
    EXPECT_EQ(joint->GetLimitQddotUpper(), 10.0);
    EXPECT_EQ(joint->GetParentToJoint(), Eigen::Matrix4d::Identity());
    EXPECT_EQ(joint->GetJointToChild(), Eigen::Matrix4d::Identity());
    // The link to the parent is weak, so an unconnected joint shows an expired pointer there,
    // while the child end is a plain null.
    EXPECT_TRUE(joint->GetParentLink().expired());
    EXPECT_EQ(joint->GetChildLink(), nullptr);
  }
  const auto fixed = Joint::MakeFixedJoint("f");
  EXPECT_TRUE(fixed->IsFixed());
  EXPECT_EQ(fixed->GetScrewAxis(), Vector6::Zero());

  // Seven different values are used, so a setter that wrote to the wrong field, or swapped lower
  // and upper, would show up below. A fixed joint accepts limits like a movable one.
  fixed->SetLimitQ(-1, 2);
  fixed->SetLimitQdot(-3, 4);
  fixed->SetLimitQddot(-5, 6);
  fixed->SetLimitTorque(7);
  EXPECT_EQ(fixed->GetLimitQLower(), -1);
  EXPECT_EQ(fixed->GetLimitQUpper(), 2);
  EXPECT_EQ(fixed->GetLimitQdotLower(), -3);
  EXPECT_EQ(fixed->GetLimitQdotUpper(), 4);
  EXPECT_EQ(fixed->GetLimitQddotLower(), -5);
  EXPECT_EQ(fixed->GetLimitQddotUpper(), 6);
  EXPECT_EQ(fixed->GetLimitTorque(), 7);
}

TEST(DynamicsJoint, ConnectLinksStoresBothEndsAndTransforms) {
  auto parent = MakeLink("P");
  auto child = MakeLink("C");
  auto joint = Joint::MakeFixedJoint("J");
  // The two offsets differ, so storing them the wrong way round would be caught.
  const Eigen::Matrix4d T_pj = Pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 2, 3));
  const Eigen::Matrix4d T_jc = Pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, -1));
  joint->ConnectLinks(parent, child, T_pj, T_jc);

  // Pointers towards the base are weak and have to be locked. The comparison is by identity, not
  // by name.
  EXPECT_EQ(joint->GetParentLink().lock(), parent);
  EXPECT_EQ(joint->GetChildLink(), child);
  EXPECT_EQ(child->GetParentJoint().lock(), joint);
  EXPECT_EQ(ChildJointNames(parent), std::vector<std::string>{"J"});
  EXPECT_EQ(joint->GetParentToJoint(), T_pj);
  EXPECT_EQ(joint->GetJointToChild(), T_jc);

  // Reconnecting the same joint moves it, it does not duplicate it.
  auto other_parent = MakeLink("Q");
  // The child stays and the parent changes from P to Q. P has to drop its entry without being told
  // to disconnect.
  joint->ConnectLinks(other_parent, child, T_jc, T_pj);
  EXPECT_TRUE(parent->GetChildJointList().empty());
  EXPECT_EQ(ChildJointNames(other_parent), std::vector<std::string>{"J"});
  EXPECT_EQ(child->GetParentJoint().lock(), joint);
}

TEST(DynamicsJoint, NewestConnectionOfAChildWins) {
  auto p1 = MakeLink("P1");
  auto p2 = MakeLink("P2");
  auto child = MakeLink("C");
  auto sibling = MakeLink("S");
  const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();
  auto j1 = Joint::MakeFixedJoint("J1");
  auto js = Joint::MakeFixedJoint("JS");
  j1->ConnectLinks(p1, child, I, I);
  js->ConnectLinks(p1, sibling, I, I);

  // J1 is not disconnected first. A link has one parent joint, so connecting J2 must itself take
  // J1 out of the list of P1.
  auto j2 = Joint::MakeFixedJoint("J2");
  j2->ConnectLinks(p2, child, I, I);
  EXPECT_EQ(ChildJointNames(p1), std::vector<std::string>{"JS"});  // order of others kept
  EXPECT_EQ(ChildJointNames(p2), std::vector<std::string>{"J2"});
  EXPECT_EQ(child->GetParentJoint().lock(), j2);

  // The displaced joint still remembers the child; moving it elsewhere must not cut the
  // child away from the joint that now carries it.
  auto d = MakeLink("D");
  // J1 is no longer the parent joint of C, so any cleanup of its old child has to check who
  // carries C now before clearing that pointer.
  j1->ConnectLinks(p1, d, I, I);
  EXPECT_EQ(child->GetParentJoint().lock(), j2);
  EXPECT_EQ(d->GetParentJoint().lock(), j1);
}

// Removal goes by joint name and not by identity: the parent starts with twin, other, twin, and
// disconnecting the second twin takes the first one out too.
TEST(DynamicsJoint, DisconnectRemovesEverySiblingOfTheSameName) {
  auto parent = MakeLink("P");
  auto a = MakeLink("A");
  auto b = MakeLink("B");
  auto c = MakeLink("C");
  const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();
  auto first = Joint::MakeFixedJoint("twin");
  auto other = Joint::MakeFixedJoint("other");
  auto second = Joint::MakeFixedJoint("twin");
  first->ConnectLinks(parent, a, I, I);
  other->ConnectLinks(parent, b, I, I);
  second->ConnectLinks(parent, c, I, I);
  // Equal names are accepted when connecting. Without all three entries in place, the removal
  // below would prove nothing.
  ASSERT_EQ(parent->GetChildJointList().size(), 3u);

  second->Disconnect();
  EXPECT_EQ(ChildJointNames(parent), std::vector<std::string>{"other"});
  EXPECT_TRUE(c->GetParentJoint().expired());
  // The joint keeps its own pointers until it is connected again.
  EXPECT_EQ(second->GetChildLink(), c);
  // The lock succeeds because the local variable still owns the parent link.
  EXPECT_EQ(second->GetParentLink().lock(), parent);
}

// Ownership runs from a link through its child joints to their child links, so a closed loop would
// keep itself alive for good. The refusal must also leave the existing tree A -> B -> C untouched.
TEST(DynamicsJoint, ConnectionsThatCloseACycleAreRefused) {
  const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();
  auto a = MakeLink("A");
  auto b = MakeLink("B");
  auto c = MakeLink("C");
  auto ab = Joint::MakeFixedJoint("AB");
  auto bc = Joint::MakeFixedJoint("BC");
  ab->ConnectLinks(a, b, I, I);
  bc->ConnectLinks(b, c, I, I);
  // Watches the lifetime of C without prolonging it.
  std::weak_ptr<Link> weak_c = c;

  struct Case {
    std::shared_ptr<Link> parent, child;
  };
  // The cases close the whole chain, then a single joint at each level, then hang the base link
  // and the leaf link on themselves. The vector is a temporary, so its owning pointers are gone
  // after the loop and do not disturb the lifetime check at the end.
  for (const auto& cs : std::vector<Case>{{c, a}, {b, a}, {c, b}, {a, a}, {c, c}}) {
    SCOPED_TRACE(cs.parent->GetName() + " -> " + cs.child->GetName());
    // A fresh joint for each case keeps a refused attempt from influencing the next.
    auto loop = Joint::MakeFixedJoint("LOOP");
    try {
      loop->ConnectLinks(cs.parent, cs.child, I, I);
      // Records a failure without throwing, so the handler below does not see it and the state
      // checks still run.
      ADD_FAILURE() << "cycle accepted";
    } catch (const std::runtime_error& e) {
      // The whole message is compared. For the first case it names link (A) as the child and link
      // (C) as the parent.
      EXPECT_EQ(std::string(e.what()), "Joint (LOOP) would close a cycle: link (" +
                                           cs.child->GetName() + ") is the parent link (" +
                                           cs.parent->GetName() + ") or one of its ancestors.");
    }
    // Nothing changed.
    EXPECT_EQ(ChildJointNames(a), std::vector<std::string>{"AB"});
    EXPECT_EQ(ChildJointNames(b), std::vector<std::string>{"BC"});
    EXPECT_TRUE(c->GetChildJointList().empty());
    // A was offered as a child in three cases and must still be the root.
    EXPECT_TRUE(a->GetParentJoint().expired());
    EXPECT_EQ(c->GetParentJoint().lock(), bc);
  }

  // Re-hanging a link higher up in its own branch is no cycle.
  auto ac = Joint::MakeFixedJoint("AC");
  // A is an ancestor of C, not a descendant, so the move is allowed. C leaves B, and AC is
  // appended after AB.
  ac->ConnectLinks(a, c, I, I);
  EXPECT_EQ(ChildJointNames(a), (std::vector<std::string>{"AB", "AC"}));
  EXPECT_TRUE(b->GetChildJointList().empty());

  // Without cycles the whole tree goes with its base link.
  ab.reset();
  // BC has lost its place in the tree but may still point at C, so its handle has to be dropped as
  // well as the links.
  bc.reset();
  ac.reset();
  b.reset();
  c.reset();
  a.reset();
  // Expires only if nothing in the tree owns itself in a circle.
  EXPECT_TRUE(weak_c.expired());
}

TEST(DynamicsJoint, ConnectingANullLinkIsRefused) {
  auto joint = Joint::MakeFixedJoint("J");
  auto link = MakeLink("L");
  const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();
  // L is tried in both roles, so a half-made connection would show either in its child list or in
  // its parent pointer below.
  EXPECT_THROW(joint->ConnectLinks(nullptr, link, I, I), std::invalid_argument);
  EXPECT_THROW(joint->ConnectLinks(link, nullptr, I, I), std::invalid_argument);
  EXPECT_TRUE(link->GetChildJointList().empty());
  EXPECT_TRUE(link->GetParentJoint().expired());
}

// After the build loop, head is the only outside owner. Dropping it must free 300000 links and as
// many joints, so the release has to work iteratively and not by nested destructors.
TEST(DynamicsLink, ReleasingTheBaseLinkReleasesTheTreeEvenWhenVeryDeep) {
  // Built bottom-up: each new link becomes the parent of the chain so far. The chain is
  // deep enough that a recursive release would exhaust the stack.
  constexpr int kDepth = 300000;
  const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();
  auto head = MakeLink("leaf");
  // Marks the far end of the chain; it can expire only when everything above it has let go.
  std::weak_ptr<Link> leaf = head;
  for (int i = 0; i < kDepth; ++i) {
    auto link = MakeLink("L" + std::to_string(i));
    // The joint pointer is a temporary, so after this statement the joint lives only through the
    // child list of the new link. The new link has no ancestors yet, which leaves the cycle check
    // nothing to climb at any depth.
    Joint::Make("J" + std::to_string(i), Vector6::Unit(0))->ConnectLinks(link, head, I, I);
    // The old head stays alive through the joint just made, so overwriting this pointer frees
    // nothing.
    head = link;
  }
  // Shows that the chain really holds the leaf, without which the expiry below would mean nothing.
  EXPECT_FALSE(leaf.expired());
  head.reset();
  EXPECT_TRUE(leaf.expired());
}

TEST(DynamicsLink, HoldsItsInertiaAndCollisionBodies) {
  // Not zero, so a link that dropped the matrix it was given would be noticed.
  Inertial::MatrixType I = Inertial::I(2.0);
  auto link = Link::Make("L", I);
  EXPECT_EQ(link->GetName(), "L");
  EXPECT_EQ(link->GetInertial(), I);
  auto body = std::make_shared<Collision>("body");
  EXPECT_EQ(body->GetOrigin(), Eigen::Matrix4d::Identity());
  // The arguments are length, radius, coltype and colaffinity, in that order.
  body->AddGeom(std::make_shared<GeomCapsule>(0.2, 0.05, 1u, 2u));
  link->AddCollision(body);
  // Fatal on failure, because the next lines index the first element.
  ASSERT_EQ(link->GetCollisions().size(), 1u);
  EXPECT_EQ(link->GetCollisions()[0]->GetName(), "body");
  EXPECT_EQ(link->GetCollisions()[0]->GetGeoms().size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Inertia

TEST(DynamicsInertial, RoundTripThroughARotatedOrigin) {
  const double m = 2.5;
  const double ixx = 0.03, iyy = 0.05, izz = 0.04, ixy = 0.004, ixz = -0.003, iyz = 0.002;
  Eigen::Matrix3d Ibar;
  // Products of inertia are entered as tensor elements with their own sign; ixy goes into the
  // matrix as it is, without being negated.
  Ibar << ixx, ixy, ixz, ixy, iyy, iyz, ixz, iyz, izz;
  // Turning about all three axes mixes the tensor entries, so using R in place of its transpose
  // cannot pass unnoticed.
  const Eigen::Matrix3d R = (Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitY()) *
                             Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()))
                                .matrix();
  const Eigen::Vector3d c(0.1, -0.05, 0.2);

  const Inertial::MatrixType I = Inertial::I(m, ixx, iyy, izz, ixy, ixz, iyz, Pose(R, c));

  // Independent oracle: rotate the tensor into the link axes, then the parallel-axis
  // theorem for the offset c.
  const Eigen::Matrix3d rot = R * Ibar * R.transpose() - m * Skew(c) * Skew(c);
  Inertial::MatrixType expected;
  // Rotational block first, as in the screw vectors. Skew is antisymmetric, so the two
  // off-diagonal blocks are transposes of each other and the whole matrix is symmetric.
  expected << rot, m * Skew(c), -m * Skew(c), m * Eigen::Matrix3d::Identity();
  EXPECT_TRUE(I.isApprox(expected, 1e-12)) << I;
  EXPECT_TRUE(I.isApprox(I.transpose(), 1e-14));

  EXPECT_DOUBLE_EQ(Inertial::GetMass(I), m);
  // The offset is in the matrix only as a product with the mass, so reading it back takes a
  // division by m.
  EXPECT_TRUE(Inertial::GetCOM(I).isApprox(c, 1e-12));
  Vector6 about_origin;
  // GetInertia reports the moments about the link origin in link axes, not the centroidal values
  // passed in. The order is xx, yy, zz, xy, xz, yz.
  about_origin << rot(0, 0), rot(1, 1), rot(2, 2), rot(0, 1), rot(0, 2), rot(1, 2);
  EXPECT_TRUE(Inertial::GetInertia(I).isApprox(about_origin, 1e-12));

  // The shorthand forms agree with the full one.
  Vector6 six;
  six << ixx, iyy, izz, ixy, ixz, iyz;
  EXPECT_TRUE(Inertial::I(m, six, Pose(R, c)).isApprox(I, 1e-14));
  // A bare offset vector means a pose without rotation.
  EXPECT_TRUE(Inertial::I(m, ixx, iyy, izz, ixy, ixz, iyz, c)
                  .isApprox(Inertial::I(m, ixx, iyy, izz, ixy, ixz, iyz,
                                        Pose(Eigen::Matrix3d::Identity(), c)),
                            1e-14));
  // Giving only the three principal moments means zero products, both here and in the offset form
  // below.
  EXPECT_TRUE(Inertial::I(m, Eigen::Vector3d(ixx, iyy, izz), Pose(R, c))
                  .isApprox(Inertial::I(m, ixx, iyy, izz, 0, 0, 0, Pose(R, c)), 1e-14));
  EXPECT_TRUE(
      Inertial::I(m, ixx, iyy, izz, c).isApprox(Inertial::I(m, ixx, iyy, izz, 0, 0, 0, c), 1e-14));

  // Transform composes: moving by T1 then T2 equals moving by T2·T1.
  const Eigen::Matrix4d T1 = Pose(R, c);
  // The rotation undoes that of T1, so T2 * T1 is a pure shift and the composed result has the
  // unrotated tensor again.
  const Eigen::Matrix4d T2 = Pose(R.transpose(), Eigen::Vector3d(0.3, 0.1, -0.2));
  // The explicit Matrix4d hands over a pose and not an unevaluated product expression, as I() is
  // also overloaded for an offset vector.
  EXPECT_TRUE(Inertial::Transform(T2, I).isApprox(
      Inertial::I(m, ixx, iyy, izz, ixy, ixz, iyz, Eigen::Matrix4d(T2 * T1)), 1e-12));
}

TEST(DynamicsInertial, PointMassAndMasslessBody) {
  // The mass-only form puts m in all six diagonal places, the three rotational ones included.
  EXPECT_EQ(Inertial::I(3.0), 3.0 * Inertial::MatrixType::Identity());
  // Moments of inertia and an offset are given, but the offset is multiplied by a mass of zero and
  // leaves no trace in the matrix.
  const Inertial::MatrixType massless =
      Inertial::I(0.0, 0.1, 0.1, 0.1, Pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 2, 3)));
  EXPECT_EQ(Inertial::GetMass(massless), 0.0);
  // Dividing by the zero mass would give NaN; the centre of mass is reported as the origin
  // instead.
  EXPECT_EQ(Inertial::GetCOM(massless), Eigen::Vector3d::Zero());
  EXPECT_EQ(Inertial::GetCOM(Inertial::MatrixType::Zero()), Eigen::Vector3d::Zero());
}

// ---------------------------------------------------------------------------------------
// Capsules

TEST(DynamicsCapsule, ConstructionAndDefaults) {
  // The length is that of the inner axis segment, centred on the origin along z, so the ends lie
  // at plus and minus 0.1. With both caps the shape measures 0.2 + 2 * 0.05 = 0.3 from tip to tip.
  const GeomCapsule capsule(0.2, 0.05, 3u, 5u);
  EXPECT_EQ(capsule.GetStartPoint(), Eigen::Vector3d(0, 0, 0.1));
  EXPECT_EQ(capsule.GetEndPoint(), Eigen::Vector3d(0, 0, -0.1));
  EXPECT_EQ(capsule.GetRadius(), 0.05);
  EXPECT_EQ(capsule.GetType(), GeomType::kCapsule);
  EXPECT_EQ(capsule.GetColtype(), 3u);
  EXPECT_EQ(capsule.GetColaffinity(), 5u);

  // Eigen vectors are not zeroed by their own default constructor, so the result type has to set
  // them itself.
  const CollisionResult none;
  EXPECT_TRUE(none.link1.empty());
  EXPECT_TRUE(none.link2.empty());
  EXPECT_EQ(none.position1, Eigen::Vector3d::Zero());
  EXPECT_EQ(none.position2, Eigen::Vector3d::Zero());
  EXPECT_EQ(none.distance, 0.0);
}

// One row of the table: segments p0-p1 and q0-q1 with the expected distance and closest points.
// When unique is false, a whole range of point pairs is equally close, and cp and cq are only
// filler.
struct SegmentCase {
  const char* what;
  Eigen::Vector3d p0, p1, q0, q1;
  double distance;
  bool unique;  // closest points are unique
  Eigen::Vector3d cp, cq;
};

// Unit vector in the xy plane, turned by deg degrees from the x axis.
Eigen::Vector3d Dir(double deg) {
  const double a = deg * M_PI / 180.0;
  return Eigen::Vector3d(std::cos(a), std::sin(a), 0.0);
}

std::vector<SegmentCase> SegmentCases() {
  using V = Eigen::Vector3d;
  const V o = V::Zero();
  // Example for the offset parallel row: p ends at (1, 0, 0) and q starts at (2, 1, 0), so the gap
  // is (1, 1, 0) with length sqrt(2). For point to point it is sqrt(1 + 4 + 4) = 3.
  return {
      {"parallel", V(0, 0, 0), V(1, 0, 0), V(0, 0.3, 0), V(1, 0.3, 0), 0.3, false, o, o},
      {"parallel, offset along the axis", V(0, 0, 0), V(1, 0, 0), V(2, 1, 0), V(3, 1, 0),
       std::sqrt(2.0), true, V(1, 0, 0), V(2, 1, 0)},
      {"collinear overlapping", V(0, 0, 0), V(1, 0, 0), V(0.5, 0, 0), V(2, 0, 0), 0.0, false, o, o},
      {"crossing", V(-1, 0, 0), V(1, 0, 0), V(0, -1, 0), V(0, 1, 0), 0.0, true, o, o},
      {"skew", V(-1, 0, 0), V(1, 0, 0), V(0, -1, 1), V(0, 1, 1), 1.0, true, o, V(0, 0, 1)},
      {"endpoint to interior", V(0, 0, 0), V(1, 0, 0), V(2, 1, 0), V(2, -1, 0), 1.0, true,
       V(1, 0, 0), V(2, 0, 0)},
      {"endpoint to endpoint", V(0, 0, 0), V(1, 0, 0), V(2, 1, 0), V(3, 2, 0), std::sqrt(2.0), true,
       V(1, 0, 0), V(2, 1, 0)},
      {"point to point", V(0, 0, 0), V(0, 0, 0), V(1, 2, 2), V(1, 2, 2), 3.0, true, o, V(1, 2, 2)},
      {"segment to point", V(0, 0, 0), V(1, 0, 0), V(0.5, 1, 0), V(0.5, 1, 0), 1.0, true,
       V(0.5, 0, 0), V(0.5, 1, 0)},
      {"segment to point beyond its end", V(0, 0, 0), V(1, 0, 0), V(2, 1, 0), V(2, 1, 0),
       std::sqrt(2.0), true, V(1, 0, 0), V(2, 1, 0)},
      // Short segments at small angles are measured like long ones.
      {"short, crossing at 5 degrees", -0.05 * Dir(0), 0.05 * Dir(0), -0.05 * Dir(5), 0.05 * Dir(5),
       0.0, true, o, o},
      {"short, crossing at 10 degrees", -0.05 * Dir(0), 0.05 * Dir(0), -0.05 * Dir(10),
       0.05 * Dir(10), 0.0, true, o, o},
      {"centimetre skew", V(-0.005, 0, 0), V(0.005, 0, 0), V(0, -0.005, 0.001), V(0, 0.005, 0.001),
       0.001, true, o, V(0, 0, 0.001)},
  };
}

TEST(DynamicsCapsule, SegmentClosestPointsIsExactAndSymmetric) {
  for (const auto& c : SegmentCases()) {
    SCOPED_TRACE(c.what);
    Eigen::Vector3d cp, cq;
    const double d = SegmentClosestPoints(c.p0, c.p1, c.q0, c.q1, cp, cq);
    EXPECT_NEAR(d, c.distance, 1e-12);
    // Ties the returned number to the returned points, which also covers the rows whose points are
    // not compared.
    EXPECT_NEAR((cp - cq).norm(), d, 1e-15);
    if (c.unique) {
      // isApprox is relative and lets no rounding error through when the expected point is the
      // origin; the absolute test covers those rows.
      EXPECT_TRUE(cp.isApprox(c.cp, 1e-12) || (cp - c.cp).norm() < 1e-12) << cp.transpose();
      EXPECT_TRUE(cq.isApprox(c.cq, 1e-12) || (cq - c.cq).norm() < 1e-12) << cq.transpose();
    }
    // Swapping the segments, or the ends of a segment, measures the same distance.
    Eigen::Vector3d sp, sq;
    // The outputs are swapped along with the segments, so sp still refers to p and sq to q.
    EXPECT_NEAR(SegmentClosestPoints(c.q0, c.q1, c.p0, c.p1, sq, sp), d, 1e-12);
    // Overwrites sp and sq, so the comparison below is about the call with reversed ends.
    EXPECT_NEAR(SegmentClosestPoints(c.p1, c.p0, c.q1, c.q0, sp, sq), d, 1e-12);
    if (c.unique) {
      EXPECT_LT((sp - cp).norm(), 1e-12);
      EXPECT_LT((sq - cq).norm(), 1e-12);
    }
  }
}

// Oracle: the distance is no larger than the best of a dense sample of point pairs, and
// it is realised by points on the two segments.
TEST(DynamicsCapsule, SegmentClosestPointsBeatsDenseSampling) {
  // A fixed seed lets a failing trial number be reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  auto random_point = [&] { return Eigen::Vector3d(u(rng), u(rng), u(rng)); };
  constexpr int kSamples = 120;
  for (int trial = 0; trial < 360; ++trial) {
    const Eigen::Vector3d p0 = random_point();
    Eigen::Vector3d p1 = random_point();
    const Eigen::Vector3d q0 = random_point();
    Eigen::Vector3d q1 = random_point();
    // The 360 trials give 60 of each kind. Remainder 0 falls to the default and keeps two general
    // random segments.
    switch (trial % 6) {
      case 1:  // nearly parallel
        // A disturbance of at most 1e-4 per coordinate leaves the directions just short of
        // parallel, where the equations for the closest parameters are nearly singular.
        q1 = q0 + (p1 - p0) * 0.7 + 1e-4 * random_point();
        break;
      case 2:  // short
        p1 = p0 + 0.01 * random_point();
        q1 = q0 + 0.01 * random_point();
        break;
      case 3:  // second is a point
        q1 = q0;
        break;
      case 4:  // first is a point
        p1 = p0;
        break;
      case 5:  // exactly parallel, opposite direction
        q1 = q0 - (p1 - p0) * 0.7;
        break;
      default:
        break;
    }
    Eigen::Vector3d cp, cq;
    const double d = SegmentClosestPoints(p0, p1, q0, q1, cp, cq);
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i <= kSamples; ++i) {
      const Eigen::Vector3d a = p0 + (p1 - p0) * (double(i) / kSamples);
      for (int j = 0; j <= kSamples; ++j) {
        // 121 points per segment, both ends included, give 14641 pairs to compare per trial.
        best = std::min(best, (a - (q0 + (q1 - q0) * (double(j) / kSamples))).norm());
      }
    }
    // Samples can only overestimate the true minimum, so the bound is one-sided. A result that is
    // too small is caught by the checks that follow, since real points on the segments must
    // realise it.
    ASSERT_LE(d, best + 1e-12) << "trial " << trial << " excess " << d - best;
    ASSERT_NEAR((cp - cq).norm(), d, 1e-12);
    // cp lies on segment p, cq on segment q.
    const auto on_segment = [](const Eigen::Vector3d& x, const Eigen::Vector3d& a,
                               const Eigen::Vector3d& b) {
      // A point is on the segment when its distances to both ends add up to the length. If a
      // equals b, this demands that x coincide with that point to within rounding.
      return std::abs((x - a).norm() + (x - b).norm() - (b - a).norm()) < 1e-9;
    };
    ASSERT_TRUE(on_segment(cp, p0, p1)) << "trial " << trial;
    ASSERT_TRUE(on_segment(cq, q0, q1)) << "trial " << trial;
  }
}

// A shape other than a capsule, used to see that the capsule declines a pair it cannot measure.
class OtherGeom : public Geom {
 public:
  OtherGeom() : Geom(0, 0) {}
  GeomType GetType() const override { return static_cast<GeomType>(1); }
  std::optional<CollisionResult> ComputeMinimumDistance(const Eigen::Matrix4d&,
                                                        const std::shared_ptr<Geom>&,
                                                        const Eigen::Matrix4d&) const override {
    // An empty optional means that nothing was measured, which is different from a distance of
    // zero.
    return std::nullopt;
  }
};

TEST(DynamicsCapsule, DistanceBetweenPosedCapsules) {
  const auto a = std::make_shared<GeomCapsule>(0.4, 0.05, 1u, 1u);
  const auto b = std::make_shared<GeomCapsule>(0.4, 0.05, 1u, 1u);
  const Eigen::Matrix4d I = Eigen::Matrix4d::Identity();

  // Parallel axes 0.3 apart.
  const Eigen::Matrix4d side = Pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.3, 0, 0));
  auto r = a->ComputeMinimumDistance(I, b, side);
  ASSERT_TRUE(r.has_value());
  // Axis distance less both radii: 0.3 - 0.05 - 0.05 = 0.2.
  EXPECT_NEAR(r->distance, 0.2, 1e-12);
  // The shapes do not know which links they belong to, so the names stay empty.
  EXPECT_TRUE(r->link1.empty() && r->link2.empty());
  // The reported positions lie on the capsule axes and not on the surfaces, so they are 0.3 apart
  // although the distance is 0.2.
  EXPECT_NEAR(r->position2.x() - r->position1.x(), 0.3, 1e-12);

  // Crossing axes: the capsules overlap by both radii and the closest points coincide.
  const Eigen::Matrix4d crossed =
      Pose(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()).matrix(), Eigen::Vector3d::Zero());
  // A quarter turn about x lays the axis of b along y, so the two axes meet at the origin.
  r = a->ComputeMinimumDistance(I, b, crossed);
  ASSERT_TRUE(r.has_value());
  // The axis distance is 0, less 0.1 for the radii; a negative value is the depth of overlap.
  EXPECT_NEAR(r->distance, -0.1, 1e-12);
  EXPECT_LT((r->position1 - r->position2).norm(), 1e-12);

  // Both shapes posed: distance is the same from either side.
  const Eigen::Matrix4d Ta =
      Pose(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 0).normalized()).matrix(),
           Eigen::Vector3d(0.1, 0.2, 0.3));
  const Eigen::Matrix4d Tb =
      Pose(Eigen::AngleAxisd(-1.1, Eigen::Vector3d(0, 1, 1).normalized()).matrix(),
           Eigen::Vector3d(0.5, -0.1, 0.2));
  const auto ab = a->ComputeMinimumDistance(Ta, b, Tb);
  // Each pose travels with its shape: the first one belongs to the object called, the last one to
  // the argument.
  const auto ba = b->ComputeMinimumDistance(Tb, a, Ta);
  ASSERT_TRUE(ab && ba);
  EXPECT_NEAR(ab->distance, ba->distance, 1e-12);
  // position1 is on the shape that was called, so it corresponds to position2 when the roles are
  // exchanged.
  EXPECT_LT((ab->position1 - ba->position2).norm(), 1e-12);

  // Shapes it cannot measure.
  EXPECT_FALSE(a->ComputeMinimumDistance(I, std::make_shared<OtherGeom>(), I).has_value());
  // A null shape is answered with an empty result and not with an exception.
  EXPECT_FALSE(a->ComputeMinimumDistance(I, nullptr, I).has_value());
}

}  // namespace
}  // namespace dyn
}  // namespace zuvo
