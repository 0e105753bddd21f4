// URDF loader: the accepted format, error reporting and the project's URDF fixtures.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>

#include "utils/dynamics/include/robot_configuration.h"

namespace zuvo {
namespace dyn {
namespace {

// Expected value for a limit that does not bind: the tests compare with -kMax and kMax, never with
// infinity. It is a finite double, so EXPECT_EQ can compare it exactly.
constexpr double kMax = std::numeric_limits<double>::max();

// Joins a fixture name to the directory macro that the build defines. Nothing checks that the file
// exists, and the test of failed loads relies on that to build the path of a missing file.
std::string DataPath(const std::string& file) {
  return std::string(ZUVO_TEST_DATA_DIR) + "/" + file;
}

// The message of the std::runtime_error that f throws, or "<no error>".
std::string ErrorOf(const std::function<void()>& f) {
  try {
    // Callers pass a lambda that may also assign its result to a captured variable. If f throws,
    // that assignment has not happened and the variable keeps its earlier value.
    f();
  } catch (const std::runtime_error& e) {
    // std::runtime_error derives from std::exception, so this handler must come first; in the
    // other order the general handler would take every error and add its prefix.
    return e.what();
  } catch (const std::exception& e) {
    // The prefix makes the returned text differ from a bare loader message, so an exception of the
    // wrong type fails the comparison even when its wording is right.
    return std::string("<other exception> ") + e.what();
  }
  // Reached only when f returned normally. The error tables then fail because this marker is not
  // the expected message, while the table of accepted input requires exactly this text.
  return "<no error>";
}

// Pos and Rot return fixed-size copies, not Eigen blocks, so the result stays valid after a
// temporary matrix passed in is gone.
Eigen::Vector3d Pos(const Eigen::Matrix4d& T) { return T.topRightCorner<3, 1>(); }
Eigen::Matrix3d Rot(const Eigen::Matrix4d& T) { return T.topLeftCorner<3, 3>(); }

// Builds a screw axis in the order the joints use: the first three numbers are the rotation axis,
// the last three the direction of translation. Vec6(0, 0, 0, 1, 0, 0) is thus a slide along x and
// Vec6(1, 0, 0, 0, 0, 0) a turn about x.
Eigen::Matrix<double, 6, 1> Vec6(double a, double b, double c, double d, double e, double f) {
  Eigen::Matrix<double, 6, 1> v;
  v << a, b, c, d, e, f;
  return v;
}

// Wraps elements in a robot element named "r", the name that the tests of the loaded configuration
// expect back. The body is inserted as it stands, so a case can leave out or misplace whatever it
// wants to test.
std::string Robot(const std::string& body) { return "<robot name=\"r\">" + body + "</robot>"; }

// Two links joined by one joint; `joint_body` goes inside the joint element.
std::string TwoLinks(const std::string& joint_attrs, const std::string& joint_body) {
  // The attributes are pasted in unchecked, which lets a case drop the joint's name or type. Links
  // A and B are both declared, so a complaint about an unknown link can only come from the names
  // inside joint_body.
  return Robot("<link name=\"A\"/><link name=\"B\"/><joint " + joint_attrs + ">" + joint_body +
               "</joint>");
}

// This is a plain character pointer, so one operand of the first + must be a std::string; two
// pointers cannot be added. That is why the callers wrap either this constant or the text that
// follows it.
const char* kEnds = "<parent link=\"A\"/><child link=\"B\"/>";

// A complete, valid joint J from A to B about z. Callers append only the limit or origin element
// under test, so a reported error can be traced to that element.
std::string Revolute(const std::string& extra) {
  return TwoLinks("name=\"J\" type=\"revolute\"",
                  std::string(kEnds) + "<axis xyz=\"0 0 1\"/>" + extra);
}

// All joints below a link, breadth-first.
std::vector<std::shared_ptr<const Joint>> Joints(const std::shared_ptr<const Link>& base) {
  std::vector<std::shared_ptr<const Joint>> out;
  // The walk keeps no record of visited links. It ends because the loader refuses a joint that
  // would close a cycle, so every path downwards runs out.
  std::deque<std::shared_ptr<const Link>> queue{base};
  while (!queue.empty()) {
    // The pointer is copied, not referenced, since pop_front destroys the queue's own element
    // while the link is still needed for its child joints.
    auto link = queue.front();
    queue.pop_front();
    for (const auto& j : link->GetChildJointList()) {
      out.push_back(j);
      queue.push_back(j->GetChildLink());
    }
  }
  return out;
}

// Searches breadth-first from the base link and returns the first match. A joint that is absent,
// or that lies outside the tree below the base, gives nullptr, so callers can also use it to test
// whether a joint was connected.
std::shared_ptr<const Joint> JointNamed(const RobotConfiguration& rc, const std::string& name) {
  for (const auto& j : Joints(rc.base_link)) {
    if (j->GetName() == name) return j;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Errors, in the order the loader meets them.

TEST(DynamicsUrdfLoader, ErrorsCarryTheirExactMessages) {
  // One row of the table: a label for the failure trace, the URDF text, the base link asked for
  // and the full message expected.
  struct Case {
    const char* what;
    std::string urdf;
    std::string base;
    std::string message;
  };
  const std::string rev = "name=\"J\" type=\"revolute\"";
  const std::string axis = "<axis xyz=\"0 0 1\"/>";
  // Several rows hold two mistakes at once, to pin which one is reported. A nameless link beside a
  // joint without parent gives the link message; a joint without parent, a bare mobile element and
  // an unknown base give the joint message; a mobile element without type and an unknown base give
  // the mobile message. The order is therefore links, joints, mobile, base link. Reordering the
  // loader's steps breaks these rows even if every single check still works.
  const std::vector<Case> cases = {
      {"empty text", "", "A", "Cannot parse model data"},
      {"not XML", "<robot><link name=\"A\">", "A", "Cannot parse model data"},
      {"no robot element", "<model name=\"r\"><link name=\"A\"/></model>", "A",
       "There is no robot element in URDF."},
      {"link without name", Robot("<link/>"), "A", "There is no name attribute in link."},
      {"link error before joint error",
       Robot("<link name=\"A\"/><link/><joint name=\"J\" type=\"fixed\"/>"), "A",
       "There is no name attribute in link."},
      {"joint without name", TwoLinks("type=\"fixed\"", kEnds + axis), "A",
       "There is no name attribute in joint."},
      {"joint without type", TwoLinks("name=\"J\"", kEnds + axis), "A",
       "There is no type attribute in joint (J)."},
      {"no parent", TwoLinks(rev, "<child link=\"B\"/>" + axis), "A",
       "There is no parent tag in joint (J)."},
      {"parent without link", TwoLinks(rev, "<parent/><child link=\"B\"/>" + axis), "A",
       "There is no link tag in the parent element of joint (J)."},
      {"no child", TwoLinks(rev, "<parent link=\"A\"/>" + axis), "A",
       "There is no child tag in joint (J)."},
      {"child without link", TwoLinks(rev, "<parent link=\"A\"/><child/>" + axis), "A",
       "There is no link tag in the child element of joint (J)."},
      {"parent checked before child", TwoLinks(rev, "<child/>" + axis), "A",
       "There is no parent tag in joint (J)."},
      {"unknown parent link", TwoLinks(rev, "<parent link=\"X\"/><child link=\"B\"/>" + axis), "A",
       "Cannot find the link name (X)"},
      {"unknown child link", TwoLinks(rev, "<parent link=\"A\"/><child link=\"Y\"/>" + axis), "A",
       "Cannot find the link name (Y)"},
      {"both unknown: the parent is named",
       TwoLinks(rev, "<parent link=\"X\"/><child link=\"Y\"/>" + axis), "A",
       "Cannot find the link name (X)"},
      {"zero axis of a revolute joint", TwoLinks(rev, kEnds + std::string("<axis/>")), "A",
       "The axis of joint (J) is the zero vector."},
      {"zero axis of a prismatic joint",
       TwoLinks("name=\"P\" type=\"prismatic\"", kEnds + std::string("<axis xyz=\"0 0 0\"/>")), "A",
       "The axis of joint (P) is the zero vector."},
      {"joint closing a cycle",
       Robot("<link name=\"A\"/><link name=\"B\"/>"
             "<joint name=\"AB\" type=\"fixed\"><parent link=\"A\"/><child link=\"B\"/><axis/>"
             "</joint><joint name=\"BA\" type=\"revolute\"><parent link=\"B\"/>"
             "<child link=\"A\"/><axis xyz=\"1 0 0\"/></joint>"),
       "A",
       "Joint (BA) would close a cycle: link (A) is the parent link (B) or one of its "
       "ancestors."},
      {"joint on its own link",
       Robot("<link name=\"A\"/><joint name=\"AA\" type=\"fixed\"><parent link=\"A\"/>"
             "<child link=\"A\"/><axis/></joint>"),
       "A",
       "Joint (AA) would close a cycle: link (A) is the parent link (A) or one of its "
       "ancestors."},
      {"negative velocity limit", Revolute("<limit velocity=\"-2\"/>"), "A",
       "Negative number in the velocity attribute of the limit of joint (J)."},
      {"negative acceleration limit", Revolute("<limit acceleration=\"-1\"/>"), "A",
       "Negative number in the acceleration attribute of the limit of joint (J)."},
      {"negative effort limit", Revolute("<limit effort=\"-0.5\"/>"), "A",
       "Negative number in the effort attribute of the limit of joint (J)."},
      {"lower limit above the upper one", Revolute("<limit lower=\"1\" upper=\"-1\"/>"), "A",
       "The lower position limit of joint (J) is above its upper limit."},
      {"upper text that is no number reads 0", Revolute("<limit lower=\"0.5\" upper=\"abc\"/>"),
       "A", "The lower position limit of joint (J) is above its upper limit."},
      {"negative mass", Robot("<link name=\"A\"><inertial><mass value=\"-1\"/></inertial></link>"),
       "A", "Negative number in the value attribute of the mass of link (A)."},
      {"negative capsule radius",
       Robot("<link name=\"A\"><collision><geometry><capsule length=\"0.1\" radius=\"-0.05\"/>"
             "</geometry></collision></link>"),
       "A", "Negative number in the radius attribute of the capsule of link (A)."},
      {"joint error before mobile and base link errors",
       Robot("<link name=\"A\"/><joint name=\"J\" type=\"fixed\"/><mobile/>"), "nope",
       "There is no parent tag in joint (J)."},
      {"mobile without type", Robot("<link name=\"A\"/><mobile joints=\"\" params=\"\"/>"), "A",
       "There is not type in mobile."},
      {"mobile without joints",
       Robot("<link name=\"A\"/><mobile type=\"differential\" params=\"1\"/>"), "A",
       "There is no joints attribute in mobile."},
      {"mobile without params",
       Robot("<link name=\"A\"/><mobile type=\"mecanum\" joints=\"a b\"/>"), "A",
       "There is no params attribute in mobile."},
      {"mobile error before base link error",
       Robot("<link name=\"A\"/><mobile joints=\"\" params=\"\"/>"), "nope",
       "There is not type in mobile."},
      {"unknown base link", Robot("<link name=\"A\"/>"), "B", "There is no base link name"},
      {"base link name is case-sensitive", Robot("<link name=\"A\"/>"), "a",
       "There is no base link name"},
  };
  for (const auto& c : cases) {
    // Names the row in the output of a failed check, since all rows share the one expectation
    // below.
    SCOPED_TRACE(c.what);
    // The whole message is compared, so changing a word or a full stop in the loader fails the
    // row. EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(ErrorOf([&] { LoadRobotFromURDFData(c.urdf, c.base); }), c.message);
  }
}

// A NaN makes every ordered comparison false, so a test such as lower above upper or value below
// zero would let it through; finiteness needs a check of its own. The row with velocity
// "-Infinity" also fixes the order: it is reported as non-finite, not as negative.
TEST(DynamicsUrdfLoader, NonFiniteNumbersAreRefused) {
  struct Case {
    std::string urdf;
    std::string message;
  };
  const std::string mass_link = "<link name=\"A\"><inertial>";
  // Covers both spelled-out values and numbers too large for a double: "1e999" and "1e400" lie
  // beyond about 1.8e308. In the last row each number is finite, but mass times squared offset is
  // 1e300 * 1e400 = 1e700, so the check has to look at the computed inertia and not only at the
  // parsed attributes.
  const std::vector<Case> cases = {
      {Revolute("<limit lower=\"nan\"/>"),
       "Non-finite number in the lower attribute of the limit of joint (J)."},
      {Revolute("<limit upper=\"inf\"/>"),
       "Non-finite number in the upper attribute of the limit of joint (J)."},
      {Revolute("<limit velocity=\"-Infinity\"/>"),
       "Non-finite number in the velocity attribute of the limit of joint (J)."},
      {Revolute("<limit acceleration=\"NaN\"/>"),
       "Non-finite number in the acceleration attribute of the limit of joint (J)."},
      {Revolute("<limit effort=\"1e999\"/>"),
       "Non-finite number in the effort attribute of the limit of joint (J)."},
      {TwoLinks("name=\"J\" type=\"fixed\"",
                std::string(kEnds) + "<origin xyz=\"0 nan 0\"/><axis/>"),
       "Non-finite number in the xyz attribute of the origin of joint (J)."},
      {TwoLinks("name=\"J\" type=\"fixed\"",
                std::string(kEnds) + "<origin rpy=\"-inf 0 0\"/><axis/>"),
       "Non-finite number in the rpy attribute of the origin of joint (J)."},
      {TwoLinks("name=\"J\" type=\"fixed\"",
                std::string(kEnds) + "<origin xyz=\"1e400 0 0\"/><axis/>"),
       "Non-finite number in the xyz attribute of the origin of joint (J)."},
      {TwoLinks("name=\"J\" type=\"revolute\"", std::string(kEnds) + "<axis xyz=\"0 0 nan\"/>"),
       "Non-finite number in the xyz attribute of the axis of joint (J)."},
      // A fixed joint does not use its axis, but a given one is still read.
      {TwoLinks("name=\"J\" type=\"fixed\"", std::string(kEnds) + "<axis xyz=\"inf 0 0\"/>"),
       "Non-finite number in the xyz attribute of the axis of joint (J)."},
      {Robot("<link name=\"A\"><inertial><mass value=\"inf\"/></inertial></link>"),
       "Non-finite number in the value attribute of the mass of link (A)."},
      {Robot("<link name=\"A\"><inertial><inertia ixx=\"1\" iyz=\"nan\"/></inertial></link>"),
       "Non-finite number in the iyz attribute of the inertia of link (A)."},
      {Robot("<link name=\"A\"><inertial><origin xyz=\"0 0 inf\"/></inertial></link>"),
       "Non-finite number in the xyz attribute of the inertial origin of link (A)."},
      {Robot("<link name=\"A\"><collision><origin rpy=\"nan 0 0\"/><geometry><capsule/>"
             "</geometry></collision></link>"),
       "Non-finite number in the rpy attribute of the collision origin of link (A)."},
      {Robot("<link name=\"A\"><collision><geometry><capsule length=\"0.1\" radius=\"nan\"/>"
             "</geometry></collision></link>"),
       "Non-finite number in the radius attribute of the capsule of link (A)."},
      {Robot("<link name=\"A\"/><mobile type=\"differential\" joints=\"a b\" params=\"0.5 inf\"/>"),
       "Non-finite number in the params attribute of the mobile element."},
      {Robot("<link name=\"A\"/><mobile type=\"x\" xyz=\"nan 0 0\" joints=\"\" params=\"\"/>"),
       "Non-finite number in the xyz attribute of the mobile element."},
      // Finite numbers whose products overflow.
      {Robot("<link name=\"A\"><inertial><mass value=\"1e300\"/><origin xyz=\"1e200 0 0\"/>"
             "</inertial></link>"),
       "The inertia of link (A) is not finite."},
  };
  for (const auto& c : cases) {
    // These rows have no label, so the URDF text itself identifies the failing one.
    SCOPED_TRACE(c.urdf);
    EXPECT_EQ(ErrorOf([&] { LoadRobotFromURDFData(c.urdf, "A"); }), c.message);
  }
}

// Loading from a path reports one message for every cause, including broken XML, for which loading
// from text says "Cannot parse model data" instead.
TEST(DynamicsUrdfLoader, FileLoadFailures) {
  const std::string dir = ::testing::TempDir();
  const std::string empty = dir + "/zuvo_urdf_empty.urdf";
  const std::string broken = dir + "/zuvo_urdf_broken.urdf";
  // Opening the stream for output creates the file, and closing it at once leaves it with zero
  // bytes.
  std::ofstream(empty).close();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the loader opens it.
  std::ofstream(broken) << "<robot name=\"r\"><link name=\"A\">";
  // The elements are all std::string so that the braced list has a single type. The fourth path is
  // a directory. The last one has a NUL character after the name of an existing fixture: code that
  // passed it on as a C string would stop at the NUL and load that fixture, so the row demands
  // that the full path be refused. The NUL is added as a one-character string because a literal
  // converted to std::string would end there.
  for (const std::string& path :
       {DataPath("does_not_exist.urdf"), empty, broken, std::string(ZUVO_TEST_DATA_DIR),
        DataPath("arm_7dof.urdf") + std::string(1, '\0') + "x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ErrorOf([&] { LoadRobotFromURDF(path, "A"); }), "Load URDF failed");
  }
  // The loop uses EXPECT, so a failed row does not leave the test early and the temporary files
  // are still removed.
  std::remove(empty.c_str());
  std::remove(broken.c_str());
}

// ---------------------------------------------------------------------------------------
// The accepted format

TEST(DynamicsUrdfLoader, AcceptedFormat) {
  struct Case {
    const char* what;
    std::string urdf;
    // Runs on the loaded configuration once the load itself has succeeded. The lambdas return
    // void, as ASSERT macros require; a failed ASSERT inside one leaves only that lambda.
    std::function<void(const RobotConfiguration&)> check;
  };
  const Eigen::Matrix4d I4 = Eigen::Matrix4d::Identity();
  const std::vector<Case> cases = {
      {"robot name, and no mobile element", Robot("<link name=\"A\"/>"),
       [](const RobotConfiguration& rc) {
         EXPECT_EQ(rc.name, "r");
         // The mobile base object exists even without a mobile element, with type None, an
         // identity pose and empty lists, so readers can look at its type without a null check.
         ASSERT_NE(rc.mobile_base, nullptr);
         EXPECT_EQ(rc.mobile_base->type, MobileBaseType::None);
         EXPECT_EQ(rc.mobile_base->T, Eigen::Matrix4d::Identity());
         EXPECT_TRUE(rc.mobile_base->joints.empty());
         EXPECT_TRUE(rc.mobile_base->params.empty());
       }},
      {"robot without name", "<robot><link name=\"A\"/></robot>",
       [](const RobotConfiguration& rc) { EXPECT_EQ(rc.name, ""); }},
      {"fixed joint without axis", TwoLinks("name=\"J\" type=\"fixed\"", kEnds),
       [](const RobotConfiguration& rc) { EXPECT_TRUE(JointNamed(rc, "J")->IsFixed()); }},
      {"revolute joint without axis turns about x",
       TwoLinks("name=\"J\" type=\"revolute\"", std::string(kEnds) + "<limit upper=\"1\"/>"),
       [](const RobotConfiguration& rc) {
         // An absent axis element means the x axis, the URDF default. That differs from an axis
         // element without xyz, which reads as the zero vector and is an error for a movable
         // joint.
         EXPECT_EQ(JointNamed(rc, "J")->GetScrewAxis(), Vec6(1, 0, 0, 0, 0, 0));
       }},
      {"prismatic joint without axis slides along x",
       TwoLinks("name=\"J\" type=\"prismatic\"", kEnds),
       [](const RobotConfiguration& rc) {
         // For a prismatic joint the axis goes into the translational half of the screw, and the
         // rotational half stays zero.
         EXPECT_EQ(JointNamed(rc, "J")->GetScrewAxis(), Vec6(0, 0, 0, 1, 0, 0));
       }},
      {"in_model_type revolute without axis turns about x",
       TwoLinks("name=\"J\" type=\"fixed\" in_model_type=\"continuous\"", kEnds),
       [](const RobotConfiguration& rc) {
         // in_model_type takes precedence over type: the joint is declared fixed but is treated as
         // continuous, and so it also receives the default axis.
         EXPECT_EQ(JointNamed(rc, "J")->GetScrewAxis(), Vec6(1, 0, 0, 0, 0, 0));
       }},
      {"fixed joint with axis but no xyz",
       TwoLinks("name=\"J\" type=\"fixed\"", kEnds + std::string("<axis/>")),
       [&](const RobotConfiguration& rc) {
         auto j = JointNamed(rc, "J");
         ASSERT_NE(j, nullptr);
         // A zero axis is accepted here because a fixed joint has no motion that would need a
         // direction.
         EXPECT_TRUE(j->IsFixed());
         EXPECT_EQ(j->GetJointToChild(), I4);
       }},
      {"in_model_type fixed turns a revolute joint fixed",
       TwoLinks("name=\"J\" type=\"revolute\" in_model_type=\"fixed\"",
                kEnds + std::string("<axis xyz=\"0 0 1\"/>")),
       [](const RobotConfiguration& rc) { EXPECT_TRUE(JointNamed(rc, "J")->IsFixed()); }},
      {"in_model_type revolute makes a fixed joint movable",
       TwoLinks("name=\"J\" type=\"fixed\" in_model_type=\"revolute\"",
                kEnds + std::string("<axis xyz=\"0 1 0\"/>")),
       [](const RobotConfiguration& rc) {
         auto j = JointNamed(rc, "J");
         // The opposite override to the case before: the declared type is fixed, and the model
         // type alone makes the joint movable with the axis given.
         EXPECT_FALSE(j->IsFixed());
         EXPECT_EQ(j->GetScrewAxis(), Vec6(0, 1, 0, 0, 0, 0));
       }},
      {"other joint types are fixed",
       TwoLinks("name=\"J\" type=\"floating\"", kEnds + std::string("<axis xyz=\"0 1 0\"/>")),
       [](const RobotConfiguration& rc) { EXPECT_TRUE(JointNamed(rc, "J")->IsFixed()); }},
      {"continuous joint: revolute without position limits, normalised axis",
       TwoLinks("name=\"J\" type=\"continuous\"",
                kEnds + std::string("<axis xyz=\"0 0 2\"/><limit velocity=\"2\"/>")),
       [](const RobotConfiguration& rc) {
         auto j = JointNamed(rc, "J");
         // The axis (0, 0, 2) is scaled to unit length, so a joint value of one radian stays a
         // turn of one radian.
         EXPECT_EQ(j->GetScrewAxis(), Vec6(0, 0, 1, 0, 0, 0));
         EXPECT_EQ(j->GetLimitQLower(), -kMax);
         EXPECT_EQ(j->GetLimitQUpper(), kMax);
         // The single velocity attribute gives a symmetric pair, here 2 to the range -2 to 2. It
         // is read for a continuous joint even though the position limits stay open.
         EXPECT_EQ(j->GetLimitQdotLower(), -2.0);
         EXPECT_EQ(j->GetLimitQdotUpper(), 2.0);
       }},
      {"prismatic joint moves along its unit axis",
       TwoLinks("name=\"J\" type=\"prismatic\"", kEnds + std::string("<axis xyz=\"3 0 4\"/>")),
       [](const RobotConfiguration& rc) {
         auto j = JointNamed(rc, "J");
         // The length of (3, 0, 4) is 5, which gives (0.6, 0, 0.8). The comparison has a tolerance
         // because these quotients are not exact in binary.
         EXPECT_TRUE(j->GetScrewAxis().isApprox(Vec6(0, 0, 0, 0.6, 0, 0.8), 1e-15));
       }},
      {"an axis with huge components still normalises",
       TwoLinks("name=\"J\" type=\"revolute\"",
                kEnds + std::string("<axis xyz=\"3e300 0 -4e300\"/>")),
       [](const RobotConfiguration& rc) {
         // Squaring 3e300 overflows to infinity, and dividing by such a norm would give zeros. The
         // expected (0.6, 0, -0.8) needs a norm that scales the components first.
         EXPECT_TRUE(
             JointNamed(rc, "J")->GetScrewAxis().isApprox(Vec6(0.6, 0, -0.8, 0, 0, 0), 1e-15));
       }},
      {"fixed joint keeps a zero axis",
       TwoLinks("name=\"J\" type=\"fixed\"", kEnds + std::string("<axis xyz=\"0 0 0\"/>")),
       [](const RobotConfiguration& rc) { EXPECT_TRUE(JointNamed(rc, "J")->IsFixed()); }},
      {"limits given",
       Revolute(
           "<limit lower=\"-1.5\" upper=\"2\" velocity=\"2\" acceleration=\"5\" effort=\"30\"/>"),
       [](const RobotConfiguration& rc) {
         auto j = JointNamed(rc, "J");
         // Only the position limits have separate lower and upper attributes. Velocity 2 and
         // acceleration 5 are each mirrored to a negative lower bound, and effort is stored as one
         // magnitude.
         EXPECT_EQ(j->GetLimitQLower(), -1.5);
         EXPECT_EQ(j->GetLimitQUpper(), 2.0);
         EXPECT_EQ(j->GetLimitQdotLower(), -2.0);
         EXPECT_EQ(j->GetLimitQdotUpper(), 2.0);
         EXPECT_EQ(j->GetLimitQddotLower(), -5.0);
         EXPECT_EQ(j->GetLimitQddotUpper(), 5.0);
         EXPECT_EQ(j->GetLimitTorque(), 30.0);
       }},
      {"limits absent keep the defaults", Revolute("<limit upper=\"1\"/>"),
       [](const RobotConfiguration& rc) {
         auto j = JointNamed(rc, "J");
         // Each missing attribute falls back on its own, even when the limit element is present:
         // only upper was given, so the lower bound stays open.
         EXPECT_EQ(j->GetLimitQLower(), -kMax);
         EXPECT_EQ(j->GetLimitQUpper(), 1.0);
         EXPECT_EQ(j->GetLimitQdotLower(), -kMax);
         EXPECT_EQ(j->GetLimitQdotUpper(), kMax);
         // Acceleration is the exception among the defaults: without an attribute it is bounded at
         // 10 in both directions, while position, velocity and effort are left at the largest
         // double.
         EXPECT_EQ(j->GetLimitQddotLower(), -10.0);
         EXPECT_EQ(j->GetLimitQddotUpper(), 10.0);
         EXPECT_EQ(j->GetLimitTorque(), kMax);
       }},
      {"limit text: leading number read, non-number reads 0",
       Revolute("<limit lower=\"abc\" upper=\"1.5rad\"/>"),
       [](const RobotConfiguration& rc) {
         auto j = JointNamed(rc, "J");
         // "abc" has no leading number and reads 0, while "1.5rad" reads 1.5 and drops the rest.
         // The pair 0 and 1.5 is in order and so is accepted; with lower 0.5 and upper "abc" the
         // same rule gives 0.5 above 0, which is an error.
         EXPECT_EQ(j->GetLimitQLower(), 0.0);
         EXPECT_EQ(j->GetLimitQUpper(), 1.5);
       }},
      {"limits apply to fixed joints too",
       TwoLinks("name=\"J\" type=\"fixed\"", kEnds + std::string("<axis/><limit effort=\"3\"/>")),
       [](const RobotConfiguration& rc) { EXPECT_EQ(JointNamed(rc, "J")->GetLimitTorque(), 3.0); }},
      {"origin rpy and xyz", Revolute("<origin rpy=\"0 0 1.5707963267948966\" xyz=\"1 0 0\"/>"),
       [](const RobotConfiguration& rc) {
         Eigen::Matrix4d expected;
         // The stream fills the matrix row by row. A yaw of 90 degrees turns x into y, so the
         // first column is (0, 1, 0), and the offset of 1 along x stands at the end of the first
         // row. The cosine of the rounded angle is not exactly zero, hence the tolerance below.
         expected << 0, -1, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1;
         EXPECT_TRUE(JointNamed(rc, "J")->GetParentToJoint().isApprox(expected, 1e-15));
       }},
      {"rpy order: Rz(yaw) Ry(pitch) Rx(roll)", Revolute("<origin rpy=\"0.3 -0.2 0.5\"/>"),
       [](const RobotConfiguration& rc) {
         // Three different non-zero angles are used because rotations about different axes do not
         // commute; a loader that multiplied in another order would give another matrix. With a
         // single non-zero angle the order would not show.
         const Eigen::Matrix3d R = (Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()) *
                                    Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitY()) *
                                    Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()))
                                       .matrix();
         EXPECT_TRUE(Rot(JointNamed(rc, "J")->GetParentToJoint()).isApprox(R, 1e-14));
       }},
      {"xyz with commas reads the first number only", Revolute("<origin xyz=\"1,0,0\"/>"),
       [](const RobotConfiguration& rc) {
         // Reading stops at the comma after 1, and the other two components stay zero. The result
         // happens to equal what a comma-aware reader would give, so the next case is needed to
         // tell the two apart.
         EXPECT_EQ(Pos(JointNamed(rc, "J")->GetParentToJoint()), Eigen::Vector3d(1, 0, 0));
       }},
      {"xyz 0,1,0 reads zero", Revolute("<origin xyz=\"0,1,0\"/>"),
       [](const RobotConfiguration& rc) {
         // Only the leading 0 is read. If commas were taken as separators, this would be (0, 1,
         // 0).
         EXPECT_EQ(Pos(JointNamed(rc, "J")->GetParentToJoint()), Eigen::Vector3d::Zero());
       }},
      {"xyz with two numbers", Revolute("<origin xyz=\" 1\n 2 \"/>"),
       [](const RobotConfiguration& rc) {
         // Spaces and line breaks both separate numbers, and the component that is not given stays
         // 0.
         EXPECT_EQ(Pos(JointNamed(rc, "J")->GetParentToJoint()), Eigen::Vector3d(1, 2, 0));
       }},
      {"link without inertial has zero inertia", Robot("<link name=\"A\"/>"),
       [](const RobotConfiguration& rc) {
         // A link without inertial data is massless, not given some default mass.
         EXPECT_EQ(rc.base_link->GetInertial(), Inertial::MatrixType::Zero());
       }},
      {"collisions: capsules kept, other shapes skipped",
       Robot("<link name=\"A\">"
             "<collision name=\"box\"><geometry><box size=\"1 1 1\"/></geometry></collision>"
             "<collision name=\"c1\"><origin xyz=\"0 0 0.5\"/><geometry>"
             "<capsule length=\"0.2\" radius=\"0.05\" coltype=\"3\" colaffinity=\"12\"/>"
             "</geometry></collision>"
             "<collision><geometry><capsule/></geometry></collision>"
             "<collision name=\"nogeom\"/></link>"),
       [](const RobotConfiguration& rc) {
         const auto& bodies = rc.base_link->GetCollisions();
         // Of the four collision elements, the box and the one without geometry leave no body
         // behind, so the unnamed capsule moves up to index 1. ASSERT protects the indexing below.
         ASSERT_EQ(bodies.size(), 2u);
         EXPECT_EQ(bodies[0]->GetName(), "c1");
         EXPECT_EQ(Pos(bodies[0]->GetOrigin()), Eigen::Vector3d(0, 0, 0.5));
         ASSERT_EQ(bodies[0]->GetGeoms().size(), 1u);
         // The bodies hold their shapes through a base type, so the cast both proves that this is
         // a capsule and gives access to its end points.
         const auto capsule =
             std::dynamic_pointer_cast<const GeomCapsule>(bodies[0]->GetGeoms()[0]);
         ASSERT_NE(capsule, nullptr);
         // The end points lie half the length, 0.2 / 2 = 0.1, either side of the centre on z. They
         // are relative to the body's own origin: its offset of 0.5 is not added here.
         EXPECT_EQ(capsule->GetStartPoint(), Eigen::Vector3d(0, 0, 0.1));
         EXPECT_EQ(capsule->GetEndPoint(), Eigen::Vector3d(0, 0, -0.1));
         EXPECT_EQ(capsule->GetRadius(), 0.05);
         EXPECT_EQ(capsule->GetColtype(), 3u);
         EXPECT_EQ(capsule->GetColaffinity(), 12u);
         // A capsule with no attributes is still kept, and a missing collision name reads as an
         // empty string instead of being an error.
         EXPECT_EQ(bodies[1]->GetName(), "");
       }},
      {"a second link of the same name replaces the first",
       Robot("<link name=\"A\"/><link name=\"B\"><inertial><mass value=\"1\"/></inertial></link>"
             "<link name=\"B\"><inertial><mass value=\"2\"/></inertial></link>"
             "<joint name=\"J\" type=\"fixed\"><parent link=\"A\"/><child "
             "link=\"B\"/><axis/></joint>"),
       [](const RobotConfiguration& rc) {
         // Joints find links by name after all links are read, so the joint gets the later B with
         // mass 2 although both were declared before it.
         EXPECT_EQ(Inertial::GetMass(JointNamed(rc, "J")->GetChildLink()->GetInertial()), 2.0);
       }},
      {"kinds are read links first, then joints, then mobile",
       Robot(
           "<mobile type=\"differential\" joints=\"W\" params=\"1\"/>"
           "<joint name=\"J\" type=\"fixed\"><parent link=\"A\"/><child link=\"B\"/><axis/></joint>"
           "<link name=\"B\"/><link name=\"A\"/>"),
       [](const RobotConfiguration& rc) {
         // The text has the mobile element first, the joint next and the links last, yet the joint
         // finds both links. Reading in document order would fail with an unknown link name.
         EXPECT_NE(JointNamed(rc, "J"), nullptr);
         EXPECT_EQ(rc.mobile_base->type, MobileBaseType::Differential);
       }},
      {"mobile element",
       Robot("<link name=\"A\"/><mobile type=\"mecanum\" xyz=\"1 2 3\" rpy=\"0 0 0\" "
             "joints=\" fr fl\n rr rl \" params=\"0.5 0.1 x 3\"/><mobile type=\"differential\" "
             "joints=\"\" params=\"\"/>"),
       [](const RobotConfiguration& rc) {
         // Only the first mobile element counts; the differential one that follows is ignored.
         EXPECT_EQ(rc.mobile_base->type, MobileBaseType::Mecanum);
         EXPECT_EQ(Pos(rc.mobile_base->T), Eigen::Vector3d(1, 2, 3));
         EXPECT_EQ(rc.mobile_base->joints, (std::vector<std::string>{"fr", "fl", "rr", "rl"}));
         // The list ends at the first word that is not a number, so the 3 after "x" is dropped and
         // not appended.
         EXPECT_EQ(rc.mobile_base->params, (std::vector<double>{0.5, 0.1}));
       }},
      {"mobile of another type",
       Robot("<link name=\"A\"/><mobile type=\"tracked\" joints=\"a\" params=\"1 2 info 3\"/>"),
       [](const RobotConfiguration& rc) {
         // An unknown type is no error: it maps to None, while the params are still read. The word
         // "info" starts with the letters of "inf" but must end the list like any other word, not
         // be taken for infinity and refused.
         EXPECT_EQ(rc.mobile_base->type, MobileBaseType::None);
         EXPECT_EQ(rc.mobile_base->params, (std::vector<double>{1, 2}));
       }},
      {"element and attribute names are case-sensitive",
       Robot("<link name=\"A\"><Inertial><mass value=\"1\"/></Inertial></link><Mobile/>"),
       [](const RobotConfiguration& rc) {
         EXPECT_EQ(rc.base_link->GetInertial(), Inertial::MatrixType::Zero());
         // Had the capitalised Mobile element been recognised, the load would have failed for its
         // missing type. Both misspelt elements are skipped without an error.
         EXPECT_EQ(rc.mobile_base->type, MobileBaseType::None);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RobotConfiguration rc;
    // The configuration is assigned inside the lambda so that a throw becomes text for the check
    // below and does not end the test without naming the message.
    const std::string error = ErrorOf([&] { rc = LoadRobotFromURDFData(c.urdf, "A"); });
    // A failed load leaves rc at its default, which the checks would go on to dereference. ASSERT
    // therefore ends the whole test here, including the rows that follow.
    ASSERT_EQ(error, "<no error>");
    ASSERT_NE(rc.base_link, nullptr);
    EXPECT_EQ(rc.base_link->GetName(), "A");
    c.check(rc);
  }
}

TEST(DynamicsUrdfLoader, InertiaFollowsTheInertialOrigin) {
  const RobotConfiguration rc = LoadRobotFromURDFData(
      Robot("<link name=\"A\"><inertial><origin xyz=\"0.1 -0.2 0.3\" rpy=\"0.2 0.4 -0.1\"/>"
            "<mass value=\"2\"/><inertia ixx=\"0.03\" ixy=\"0.004\" ixz=\"-0.003\" iyy=\"0.05\" "
            "iyz=\"0.002\" izz=\"0.04\"/></inertial></link>"),
      "A");
  // The same yaw, pitch, roll order as for joint origins, with yaw -0.1, pitch 0.4 and roll 0.2
  // taken from the rpy text in reverse.
  const Eigen::Matrix3d R = (Eigen::AngleAxisd(-0.1, Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()) *
                             Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX()))
                                .matrix();
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topLeftCorner<3, 3>() = R;
  T.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, -0.2, 0.3);
  const auto& I = rc.base_link->GetInertial();
  // The arguments are the mass, the three diagonal terms, then the products xy, xz and yz, and
  // last the pose. The URDF text lists the terms row by row instead, so 0.05 (iyy) comes directly
  // after 0.03 (ixx) here.
  EXPECT_TRUE(I.isApprox(Inertial::I(2.0, 0.03, 0.05, 0.04, 0.004, -0.003, 0.002, T), 1e-14));
  EXPECT_DOUBLE_EQ(Inertial::GetMass(I), 2.0);
  // Mass and centre of mass are also compared with the raw numbers of the text, which does not
  // depend on the function that built the expected matrix. Rotating the inertial frame must not
  // move the centre.
  EXPECT_TRUE(Inertial::GetCOM(I).isApprox(Eigen::Vector3d(0.1, -0.2, 0.3), 1e-12));
}

TEST(DynamicsUrdfLoader, JointsConnectInDocumentOrderWithIdentityChildTransform) {
  const RobotConfiguration rc = LoadRobotFromURDFData(
      Robot("<link name=\"B\"/><link name=\"C1\"/><link name=\"C2\"/><link name=\"G\"/>"
            "<joint name=\"J2\" type=\"revolute\"><parent link=\"B\"/><child link=\"C2\"/>"
            "<origin xyz=\"0 1 0\"/><axis xyz=\"1 0 0\"/></joint>"
            "<joint name=\"J1\" type=\"revolute\"><parent link=\"B\"/><child link=\"C1\"/>"
            "<axis xyz=\"1 0 0\"/></joint>"
            "<joint name=\"JG\" type=\"fixed\"><parent link=\"C2\"/><child link=\"G\"/><axis/>"
            "</joint>"),
      "B");
  const auto& joints = rc.base_link->GetChildJointList();
  // The indexing below needs two entries. JG hangs from C2, so it does not appear in the list of
  // the base link.
  ASSERT_EQ(joints.size(), 2u);
  // J2 is written before J1, while C1 is declared before C2. The child list must follow the joint
  // elements, not the order of the links or of the names.
  EXPECT_EQ(joints[0]->GetName(), "J2");
  EXPECT_EQ(joints[1]->GetName(), "J1");
  for (const auto& j : Joints(rc.base_link)) {
    // J2 has an origin offset of 1 along y, and still its transform after the joint is identity:
    // the whole offset belongs to the transform before the joint.
    EXPECT_EQ(j->GetJointToChild(), Eigen::Matrix4d::Identity());
    // The parent pointer leads back to the link that owns the joint.
    EXPECT_EQ(std::const_pointer_cast<Joint>(j)->GetParentLink().lock()->GetName(),
              j->GetName() == "JG" ? "C2" : "B");
  }
}

TEST(DynamicsUrdfLoader, LinksOutsideTheBaseTreeAreReleased) {
  // ROOT -J0-> B -J1-> C, and a loose link U; loaded from B.
  const std::string urdf = Robot(
      "<link name=\"ROOT\"/><link name=\"B\"/><link name=\"C\"/><link name=\"U\"/>"
      "<joint name=\"J0\" type=\"revolute\"><parent link=\"ROOT\"/><child link=\"B\"/>"
      "<axis xyz=\"0 0 1\"/></joint>"
      "<joint name=\"J1\" type=\"revolute\"><parent link=\"B\"/><child link=\"C\"/>"
      "<axis xyz=\"0 0 1\"/></joint>");
  // Not const, because the test later overwrites it to release the tree.
  RobotConfiguration rc = LoadRobotFromURDFData(urdf, "B");
  // The joint above the base link was owned by ROOT, which nothing holds any more.
  EXPECT_TRUE(rc.base_link->GetParentJoint().expired());
  ASSERT_EQ(rc.base_link->GetChildJointList().size(), 1u);
  // Weak pointers let the test watch the child link and its joint without keeping them alive; a
  // shared pointer here would make the expiry checks at the end fail.
  std::weak_ptr<Link> c = rc.base_link->GetChildJointList()[0]->GetChildLink();
  std::weak_ptr<Joint> j1 = rc.base_link->GetChildJointList()[0];
  EXPECT_FALSE(c.expired());
  // Following the link's pointer to its parent joint must reach the same object that the base link
  // owns, not a copy.
  EXPECT_EQ(c.lock()->GetParentJoint().lock(), j1.lock());

  // Dropping the configuration releases the base link and, through it, everything below. Had the
  // pointers from child to parent been owning ones, parent and child would hold each other and the
  // two objects would not expire.
  rc = RobotConfiguration();
  EXPECT_TRUE(c.expired());
  EXPECT_TRUE(j1.expired());
}

TEST(DynamicsUrdfLoader, LoadsFromAFileAndFromText) {
  const std::string urdf =
      TwoLinks("name=\"J\" type=\"revolute\"", kEnds + std::string("<axis xyz=\"0 0 1\"/>"));
  const std::string path = ::testing::TempDir() + "/zuvo_urdf_two_links.urdf";
  // The stream is a temporary, so the text is flushed and the file closed by the end of this
  // statement, before the loader reads it.
  std::ofstream(path) << urdf;
  const RobotConfiguration from_file = LoadRobotFromURDF(path, "A");
  const RobotConfiguration from_text = LoadRobotFromURDFData(urdf, "A");
  // Both configurations are complete by now and the checks below use only memory, so the file can
  // go before any ASSERT could leave the test.
  std::remove(path.c_str());
  // Pointers are listed so that both results go through the same checks without copying a
  // configuration.
  for (const auto* rc : {&from_file, &from_text}) {
    EXPECT_EQ(rc->name, "r");
    ASSERT_EQ(rc->base_link->GetChildJointList().size(), 1u);
    EXPECT_EQ(rc->base_link->GetChildJointList()[0]->GetChildLink()->GetName(), "B");
  }
}

// ---------------------------------------------------------------------------------------
// The project's fixtures

struct FixtureCase {
  const char* file;
  // Counts distinct joint names, because the test collects them in a set before comparing.
  int movable;
  std::vector<std::string> joints;  // movable joints expected
  std::vector<std::string> fixed;   // fixed joints expected (by model type)
};

// The seven joint names of one arm with the side in front, for example "L_SHOULDER_P" to
// "L_WRIST_R" for side "L". The order does not matter to the test, which compares sets.
std::vector<std::string> ArmJoints(const std::string& side) {
  std::vector<std::string> out;
  for (const char* j :
       {"SHOULDER_P", "SHOULDER_R", "SHOULDER_Y", "ELBOW_R", "WRIST_P", "WRIST_Y", "WRIST_R"}) {
    out.push_back(side + "_" + j);
  }
  return out;
}

// Flattens the groups in the order given. It lets a table row mix the arm lists with short literal
// lists in a single expression.
std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DynamicsUrdfFixtures, LoadWithPlausibleContents) {
  // The three robots share joint names but differ in which ones move: the waist is fixed in the
  // first two and movable in the last, as is the head, which the single arm does not list. The
  // upper body adds up as 2 waist + 7 + 7 arm + 2 head + 2 gripper = 20.
  const std::vector<FixtureCase> cases = {
      {"arm_7dof.urdf", 7, ArmJoints("L"), {"WAIST_Y", "WAIST_P", "L_TOOL_FLANGE"}},
      {"dual_arm_14dof.urdf",
       14,
       Concat({ArmJoints("L"), ArmJoints("R")}),
       {"WAIST_Y", "WAIST_P", "HEAD_Y", "HEAD_P", "L_TOOL_FLANGE", "R_TOOL_FLANGE"}},
      {"upper_body_20dof.urdf",
       20,
       Concat({{"WAIST_Y", "WAIST_P"},
               ArmJoints("L"),
               ArmJoints("R"),
               {"HEAD_Y", "HEAD_P"},
               {"L_GRIPPER", "R_GRIPPER"}}),
       {"L_TOOL_FLANGE", "R_TOOL_FLANGE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const RobotConfiguration rc = LoadRobotFromURDF(DataPath(c.file), "PELVIS_S");
    ASSERT_NE(rc.base_link, nullptr);
    EXPECT_FALSE(rc.name.empty());
    EXPECT_EQ(rc.mobile_base->type, MobileBaseType::None);

    std::set<std::string> movable, fixed;
    // The walk lists joints only, and no joint in it leads to the base link, so the base is put in
    // by hand; otherwise its inertia and capsules would go unchecked.
    std::vector<std::shared_ptr<const Link>> links{rc.base_link};
    for (const auto& j : Joints(rc.base_link)) {
      links.push_back(j->GetChildLink());
      if (j->IsFixed()) {
        fixed.insert(j->GetName());
        // Fixed joints skip the axis and limit checks, but their child link is already in the
        // list, so its inertia is still examined.
        continue;
      }
      movable.insert(j->GetName());
      SCOPED_TRACE(j->GetName());
      // The rotational half must have length 1, so every movable joint of these fixtures, grippers
      // included, has to turn: a prismatic joint would have length 0 here.
      EXPECT_NEAR(j->GetScrewAxis().head<3>().norm(), 1.0, 1e-15);
      EXPECT_LT(j->GetLimitQLower(), j->GetLimitQUpper());
      // At most one full turn with a little slack for rounding. It also catches a joint whose
      // position limits were not given, as the open defaults span far more than that.
      EXPECT_LT(j->GetLimitQUpper() - j->GetLimitQLower(), 2 * M_PI + 1e-9);
      EXPECT_GT(j->GetLimitQdotUpper(), 0.0);
      // A missing velocity attribute would leave the largest double here and fail, so the bound
      // also proves that the limit was really read. The effort bound further down works the same
      // way.
      EXPECT_LT(j->GetLimitQdotUpper(), 10.0);
      EXPECT_EQ(j->GetLimitQdotLower(), -j->GetLimitQdotUpper());
      EXPECT_GT(j->GetLimitQddotUpper(), 0.0);
      EXPECT_GT(j->GetLimitTorque(), 0.0);
      EXPECT_LT(j->GetLimitTorque(), 1000.0);
    }
    EXPECT_EQ(static_cast<int>(movable.size()), c.movable);
    // Comparing whole sets catches both a missing joint and an unexpected one, where the count
    // alone would miss a swap.
    EXPECT_EQ(movable, std::set<std::string>(c.joints.begin(), c.joints.end()));
    EXPECT_EQ(fixed, std::set<std::string>(c.fixed.begin(), c.fixed.end()));

    // Every link has a physical inertia: positive mass, and a rotational inertia about the
    // centre of mass that is positive definite and obeys the triangle inequality.
    int capsules = 0;
    for (const auto& link : links) {
      SCOPED_TRACE(link->GetName());
      const auto& I = link->GetInertial();
      const double m = Inertial::GetMass(I);
      EXPECT_GT(m, 0.0);
      EXPECT_LT(m, 20.0);
      const Eigen::Vector3d com = Inertial::GetCOM(I);
      Eigen::Matrix3d skew;
      // The cross-product matrix of the centre of mass, filled row by row: multiplying it by a
      // vector v gives com x v.
      skew << 0, -com.z(), com.y(), com.z(), 0, -com.x(), -com.y(), com.x(), 0;
      // The parallel axis theorem, moving the rotational inertia from the link frame to the centre
      // of mass. The square of the skew matrix is negative semidefinite, so adding it reduces the
      // inertia: with mass 2 and a centre at 0.1 on x, the y and z terms each drop by 2 * 0.01 =
      // 0.02.
      const Eigen::Matrix3d Ic = I.topLeftCorner<3, 3>() + m * skew * skew;
      // The eigenvalues of the symmetric matrix are the principal moments, which makes the two
      // checks below independent of how the link frame is turned.
      const Eigen::Vector3d ev = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(Ic).eigenvalues();
      EXPECT_GT(ev.minCoeff(), 0.0);
      // The largest moment may not exceed the sum of the other two. A flat body reaches equality,
      // for example 0.01, 0.02 and 0.03, so the small slack keeps rounding from failing it.
      EXPECT_LE(ev.maxCoeff(), ev.sum() - ev.maxCoeff() + 1e-12);
      for (const auto& body : link->GetCollisions()) {
        for (const auto& g : body->GetGeoms()) {
          const auto capsule = std::dynamic_pointer_cast<const GeomCapsule>(g);
          // The loader keeps only capsules, so any other shape here is an error; ASSERT also
          // protects the dereference on the next line.
          ASSERT_NE(capsule, nullptr);
          EXPECT_GT(capsule->GetRadius(), 0.0);
          ++capsules;
        }
      }
    }
    // Without a minimum count the radius check would pass unnoticed on a fixture whose capsules
    // were all skipped.
    EXPECT_GE(capsules, 4);
  }
}

// A description as robot vendors ship them: fixed joints without axis elements, a movable joint
// without one, continuous joints, meshes and elements the loader does not read.
TEST(DynamicsUrdfFixtures, VendorStyleDescriptionLoads) {
  // The tree is loaded from the link "world", so the joint that mounts the arm on it is part of
  // the walk and shows up among the fixed ones.
  const RobotConfiguration rc = LoadRobotFromURDF(DataPath("vendor_style_arm_7dof.urdf"), "world");
  EXPECT_EQ(rc.name, "vendor_style_arm_7dof");
  std::set<std::string> movable, fixed;
  for (const auto& j : Joints(rc.base_link)) {
    (j->IsFixed() ? fixed : movable).insert(j->GetName());
    // Meshes, cylinders, spheres and boxes give no collision bodies.
    EXPECT_TRUE(j->GetChildLink()->GetCollisions().empty()) << j->GetName();
  }
  EXPECT_EQ(movable, (std::set<std::string>{"joint_1", "joint_2", "joint_3", "joint_4", "joint_5",
                                            "joint_6", "joint_7"}));
  EXPECT_EQ(fixed,
            (std::set<std::string>{"world_joint", "flange_joint", "ft_sensor_joint", "tool0_joint",
                                   "camera_mount_joint", "camera_optical_joint"}));
  // Turning about x is what a movable joint gets when its axis element is absent. The components
  // are whole numbers, so the comparison can be exact.
  EXPECT_EQ(JointNamed(rc, "joint_4")->GetScrewAxis(), Vec6(1, 0, 0, 0, 0, 0));
  // The sign of the axis must survive normalisation, since a flipped axis would reverse the
  // joint's direction of motion.
  EXPECT_TRUE(JointNamed(rc, "joint_6")->GetScrewAxis().isApprox(Vec6(0, 0, -1, 0, 0, 0), 1e-15));
  EXPECT_TRUE(
      JointNamed(rc, "joint_7")->GetScrewAxis().isApprox(Vec6(0, 0.6, 0.8, 0, 0, 0), 1e-15));
  const auto j3 = JointNamed(rc, "joint_3");
  // No position limits on this joint, yet its velocity limit below is read: an open range of
  // motion does not switch off the other limits.
  EXPECT_EQ(j3->GetLimitQLower(), -kMax);
  EXPECT_EQ(j3->GetLimitQUpper(), kMax);
  EXPECT_EQ(j3->GetLimitQdotUpper(), 2.175);
  EXPECT_EQ(JointNamed(rc, "joint_4")->GetLimitQLower(), -2.57);
  // A fixed joint keeps its origin offset, here 0.1034 along z; losing it would shift everything
  // mounted behind the joint.
  EXPECT_TRUE(Pos(JointNamed(rc, "tool0_joint")->GetParentToJoint())
                  .isApprox(Eigen::Vector3d(0, 0, 0.1034), 1e-15));
}

}  // namespace
}  // namespace dyn
}  // namespace zuvo
