// URDF loader: turns a URDF document into the linked description of joints and links.

#include <tinyxml2.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <locale>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/dynamics/include/robot_configuration.h"
#include "utils/math/include/se3.h"
#include "utils/math/include/so3.h"

namespace zuvo {
namespace dyn {

namespace {

using tinyxml2::XMLElement;

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// attribute: the attribute's name; owner: the element it belongs to, for example
// "the limit of joint (L_ELBOW_R)".
[[noreturn]] void FailNonFinite(const std::string& attribute, const std::string& owner) {
  Fail("Non-finite number in the " + attribute + " attribute of " + owner + ".");
}

// True when the token at pos (after white space and an optional sign) spells a
// non-finite number: nan, inf or infinity in any case, or nan(...).
bool IsNonFiniteToken(const std::string& text, std::size_t pos) {
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
    ++pos;
  }
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    ++pos;
  }
  std::string token;
  while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) {
    token += static_cast<char>(std::tolower(static_cast<unsigned char>(text[pos++])));
  }
  return token == "nan" || token == "inf" || token == "infinity" || token.rfind("nan(", 0) == 0;
}

// Reads white-space separated numbers from text by stream extraction, at most
// max_count of them, stopping at the first token that is not a number. A token that
// spells a non-finite number ("nan", "inf") or overflows a double is refused with an
// error, since such values would travel on into the kinematics and the motor commands.
std::vector<double> ReadNumbers(const std::string& text, std::size_t max_count,
                                const std::string& attribute, const std::string& owner) {
  std::vector<double> values;
  std::istringstream ss(text);
  ss.imbue(std::locale::classic());
  while (values.size() < max_count) {
    ss >> std::ws;
    if (ss.eof()) {
      break;
    }
    const std::streamoff start = ss.tellg();
    double x = 0.0;
    if (ss >> x) {
      values.push_back(x);
      continue;
    }
    // Extraction stores the largest double on overflow.
    if (std::abs(x) == std::numeric_limits<double>::max() ||
        IsNonFiniteToken(text, static_cast<std::size_t>(start))) {
      FailNonFinite(attribute, owner);
    }
    break;
  }
  return values;
}

// Three numbers from text, missing ones 0: "1 2" is (1, 2, 0) and "1,2,3" is (1, 0, 0).
Eigen::Vector3d ToDoubleArray3(const XMLElement* element, const char* attribute,
                               const std::string& owner) {
  const char* text = element->Attribute(attribute);
  Eigen::Vector3d v = Eigen::Vector3d::Zero();
  if (text == nullptr) {
    return v;
  }
  const std::vector<double> values = ReadNumbers(text, 3, attribute, owner);
  for (std::size_t i = 0; i < values.size(); ++i) {
    v(static_cast<Eigen::Index>(i)) = values[i];
  }
  return v;
}

// Pose from the rpy and xyz attributes of element: Rz(yaw)·Ry(pitch)·Rx(roll) and the
// translation xyz. Identity for no element.
Eigen::Matrix4d GetOriginT(const XMLElement* element, const std::string& owner) {
  if (element == nullptr) {
    return math::SE3::Identity();
  }
  const Eigen::Vector3d rpy = ToDoubleArray3(element, "rpy", owner);
  const Eigen::Vector3d xyz = ToDoubleArray3(element, "xyz", owner);
  return math::SE3::T(math::SO3::FromRPY(rpy), xyz);
}

// Double attribute with default 0 (absent, or text not starting with a number); a
// non-finite value is refused.
double ReadDouble(const XMLElement* element, const char* attribute, const std::string& owner) {
  double value = 0.0;
  if (element != nullptr) {
    element->QueryDoubleAttribute(attribute, &value);
  }
  if (!std::isfinite(value)) {
    FailNonFinite(attribute, owner);
  }
  return value;
}

// As ReadDouble, for magnitudes (mass, lengths, limit sizes), which must not be negative.
double ReadMagnitude(const XMLElement* element, const char* attribute, const std::string& owner) {
  const double value = ReadDouble(element, attribute, owner);
  if (value < 0.0) {
    Fail("Negative number in the " + std::string(attribute) + " attribute of " + owner + ".");
  }
  return value;
}

std::uint32_t ReadUnsigned(const XMLElement* element, const char* attribute) {
  unsigned int value = 0;
  element->QueryUnsignedAttribute(attribute, &value);
  return static_cast<std::uint32_t>(value);
}

std::shared_ptr<Link> ReadLink(const XMLElement* link_element) {
  const char* name_attr = link_element->Attribute("name");
  if (name_attr == nullptr) {
    Fail("There is no name attribute in link.");
  }
  const std::string name = name_attr;
  const std::string what = "link (" + name + ")";

  Inertial::MatrixType I = Inertial::MatrixType::Zero();
  if (const XMLElement* inertial = link_element->FirstChildElement("inertial")) {
    const double mass =
        ReadMagnitude(inertial->FirstChildElement("mass"), "value", "the mass of " + what);
    const Eigen::Matrix4d T =
        GetOriginT(inertial->FirstChildElement("origin"), "the inertial origin of " + what);
    const XMLElement* inertia = inertial->FirstChildElement("inertia");
    const std::string inertia_what = "the inertia of " + what;
    const double ixx = ReadDouble(inertia, "ixx", inertia_what);
    const double ixy = ReadDouble(inertia, "ixy", inertia_what);
    const double ixz = ReadDouble(inertia, "ixz", inertia_what);
    const double iyy = ReadDouble(inertia, "iyy", inertia_what);
    const double iyz = ReadDouble(inertia, "iyz", inertia_what);
    const double izz = ReadDouble(inertia, "izz", inertia_what);
    I = Inertial::I(mass, ixx, iyy, izz, ixy, ixz, iyz, T);
    // Finite but huge numbers can still overflow in the products of the transform.
    if (!I.allFinite()) {
      Fail("The inertia of " + what + " is not finite.");
    }
  }

  std::shared_ptr<Link> link = Link::Make(name, I);

  for (const XMLElement* collision = link_element->FirstChildElement("collision");
       collision != nullptr; collision = collision->NextSiblingElement("collision")) {
    const XMLElement* geometry = collision->FirstChildElement("geometry");
    const XMLElement* capsule =
        geometry != nullptr ? geometry->FirstChildElement("capsule") : nullptr;
    if (capsule == nullptr) {
      continue;  // other shapes are not used for distance queries
    }
    const char* collision_name = collision->Attribute("name");
    auto body = std::make_shared<Collision>(collision_name != nullptr ? collision_name : "");
    body->SetOrigin(
        GetOriginT(collision->FirstChildElement("origin"), "the collision origin of " + what));
    const std::string capsule_what = "the capsule of " + what;
    const double length = ReadMagnitude(capsule, "length", capsule_what);
    const double radius = ReadMagnitude(capsule, "radius", capsule_what);
    body->AddGeom(std::make_shared<GeomCapsule>(length, radius, ReadUnsigned(capsule, "coltype"),
                                                ReadUnsigned(capsule, "colaffinity")));
    link->AddCollision(body);
  }
  return link;
}

const std::shared_ptr<Link>& FindLink(const std::map<std::string, std::shared_ptr<Link>>& links,
                                      const std::string& name) {
  auto it = links.find(name);
  if (it == links.end()) {
    Fail("Cannot find the link name (" + name + ")");
  }
  return it->second;
}

void ReadJoint(const XMLElement* joint_element,
               const std::map<std::string, std::shared_ptr<Link>>& links) {
  const char* name_attr = joint_element->Attribute("name");
  if (name_attr == nullptr) {
    Fail("There is no name attribute in joint.");
  }
  const std::string name = name_attr;
  const std::string what = "joint (" + name + ")";
  const char* type_attr = joint_element->Attribute("type");
  if (type_attr == nullptr) {
    Fail("There is no type attribute in " + what + ".");
  }
  std::string type = type_attr;
  if (const char* model_type = joint_element->Attribute("in_model_type")) {
    type = model_type;
  }

  const XMLElement* parent = joint_element->FirstChildElement("parent");
  if (parent == nullptr) {
    Fail("There is no parent tag in " + what + ".");
  }
  const char* parent_name = parent->Attribute("link");
  if (parent_name == nullptr) {
    Fail("There is no link tag in the parent element of " + what + ".");
  }
  const XMLElement* child = joint_element->FirstChildElement("child");
  if (child == nullptr) {
    Fail("There is no child tag in " + what + ".");
  }
  const char* child_name = child->Attribute("link");
  if (child_name == nullptr) {
    Fail("There is no link tag in the child element of " + what + ".");
  }

  const Eigen::Matrix4d T_pj =
      GetOriginT(joint_element->FirstChildElement("origin"), "the origin of " + what);

  // URDF makes the axis optional: without the element a joint turns or slides along x. A
  // fixed joint never uses its axis, but one that is given must still hold finite numbers.
  const XMLElement* axis_element = joint_element->FirstChildElement("axis");
  Eigen::Vector3d axis = axis_element != nullptr
                             ? ToDoubleArray3(axis_element, "xyz", "the axis of " + what)
                             : Eigen::Vector3d::UnitX();

  std::shared_ptr<Joint> joint;
  const bool revolute = type == "revolute" || type == "continuous";
  if (revolute || type == "prismatic") {
    // The model takes the axis as a unit screw; a zero axis would give a joint that is
    // counted as movable but never moves.
    // stableNorm: the plain norm would overflow to infinity for huge components and
    // turn the axis into zero.
    const double norm = axis.stableNorm();
    if (!(norm > 1e-12)) {
      Fail("The axis of " + what + " is the zero vector.");
    }
    axis /= norm;
    joint = revolute ? Joint::MakeRevoluteJoint(name, math::SE3::Identity(), axis)
                     : Joint::MakePrismaticJoint(name, math::SE3::Identity(), axis);
  } else {
    joint = Joint::MakeFixedJoint(name);
  }

  const std::shared_ptr<Link>& parent_link = FindLink(links, parent_name);
  const std::shared_ptr<Link>& child_link = FindLink(links, child_name);
  joint->ConnectLinks(parent_link, child_link, T_pj, math::SE3::Identity());

  if (const XMLElement* limit = joint_element->FirstChildElement("limit")) {
    const std::string limit_what = "the limit of " + what;
    // A limit attribute applies only when present. Effort, velocity and acceleration are
    // magnitudes: a negative one would leave a joint no admissible value at all.
    const auto read = [&](const char* attribute, bool magnitude, auto apply) {
      if (limit->Attribute(attribute) == nullptr) {
        return;
      }
      apply(magnitude ? ReadMagnitude(limit, attribute, limit_what)
                      : ReadDouble(limit, attribute, limit_what));
    };
    read("effort", true, [&](double v) { joint->SetLimitTorque(v); });
    read("lower", false, [&](double v) { joint->SetLimitQLower(v); });
    read("upper", false, [&](double v) { joint->SetLimitQUpper(v); });
    read("velocity", true, [&](double v) { joint->SetLimitQdot(-v, v); });
    read("acceleration", true, [&](double v) { joint->SetLimitQddot(-v, v); });
    if (joint->GetLimitQLower() > joint->GetLimitQUpper()) {
      Fail("The lower position limit of " + what + " is above its upper limit.");
    }
  }
}

std::shared_ptr<MobileBase> ReadMobile(const XMLElement* mobile) {
  auto base = std::make_shared<MobileBase>();
  if (mobile == nullptr) {
    return base;
  }
  const char* type = mobile->Attribute("type");
  if (type == nullptr) {
    Fail("There is not type in mobile.");
  }
  const std::string type_text = type;
  if (type_text == "differential") {
    base->type = MobileBaseType::Differential;
  } else if (type_text == "mecanum") {
    base->type = MobileBaseType::Mecanum;
  } else {
    base->type = MobileBaseType::None;
  }
  base->T = GetOriginT(mobile, "the mobile element");

  const char* joints = mobile->Attribute("joints");
  if (joints == nullptr) {
    Fail("There is no joints attribute in mobile.");
  }
  std::istringstream names(joints);
  for (std::string joint_name; names >> joint_name;) {
    base->joints.push_back(joint_name);
  }

  const char* params = mobile->Attribute("params");
  if (params == nullptr) {
    Fail("There is no params attribute in mobile.");
  }
  base->params =
      ReadNumbers(params, std::numeric_limits<std::size_t>::max(), "params", "the mobile element");
  return base;
}

RobotConfiguration LoadRobot(const tinyxml2::XMLDocument& doc, const std::string& base_link_name) {
  const XMLElement* robot = doc.FirstChildElement("robot");
  if (robot == nullptr) {
    Fail("There is no robot element in URDF.");
  }

  std::map<std::string, std::shared_ptr<Link>> links;
  for (const XMLElement* e = robot->FirstChildElement("link"); e != nullptr;
       e = e->NextSiblingElement("link")) {
    std::shared_ptr<Link> link = ReadLink(e);
    links[link->GetName()] = link;
  }
  for (const XMLElement* e = robot->FirstChildElement("joint"); e != nullptr;
       e = e->NextSiblingElement("joint")) {
    ReadJoint(e, links);
  }
  std::shared_ptr<MobileBase> mobile_base = ReadMobile(robot->FirstChildElement("mobile"));

  auto it = links.find(base_link_name);
  if (it == links.end()) {
    Fail("There is no base link name");
  }

  RobotConfiguration rc;
  const char* robot_name = robot->Attribute("name");
  rc.name = robot_name != nullptr ? robot_name : "";
  rc.base_link = it->second;
  rc.mobile_base = mobile_base;
  // Links the base link does not reach are released with the name table.
  return rc;
}

}  // namespace

RobotConfiguration LoadRobotFromURDF(const std::string& path, const std::string& base_link_name) {
  tinyxml2::XMLDocument doc;
  // A path with an embedded NUL would name a different file: its prefix.
  if (path.find('\0') != std::string::npos || doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    throw std::runtime_error("Load URDF failed");
  }
  return LoadRobot(doc, base_link_name);
}

RobotConfiguration LoadRobotFromURDFData(const std::string& model,
                                         const std::string& base_link_name) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(model.c_str()) != tinyxml2::XML_SUCCESS) {
    throw std::runtime_error("Cannot parse model data");
  }
  return LoadRobot(doc, base_link_name);
}

}  // namespace dyn
}  // namespace zuvo
