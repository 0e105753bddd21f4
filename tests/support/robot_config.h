#pragma once

// The `Robot` configuration node of a robot device on one of the URDF
// fixtures, for tests and benchmarks.

#include <map>
#include <string>
#include <vector>

#include "config/include/xml_parser.h"
#include "tests/support/fixtures.h"

namespace zuvo {
namespace test {

inline std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
  return out;
}

// The attributes of the device on the DOF-joint fixture: id, urdf, baseLink,
// jointNames (URDF order) and linkNames. An entry of `changes` replaces an
// attribute, or adds one; the value "<none>" leaves the attribute out.
template <int DOF>
std::string robotXml(const std::map<std::string, std::string>& changes = {}) {
  std::map<std::string, std::string> attrs = {
      {"id", "robot" + std::to_string(DOF)},
      {"urdf", FixturePath(FixtureFile<DOF>())},
      {"baseLink", "PELVIS_S"},
      {"jointNames", joinNames(FixtureJointNames<DOF>())},
      {"linkNames", joinNames(FixtureLinkNames<DOF>())},
  };
  for (const auto& change : changes) attrs[change.first] = change.second;
  std::string xml = "<Robot";
  for (const auto& attr : attrs) {
    if (attr.second != "<none>") xml += " " + attr.first + "=\"" + attr.second + "\"";
  }
  return xml + "/>";
}

template <int DOF>
XmlNode robotNode(const std::map<std::string, std::string>& changes = {}) {
  return XmlNode::loadString(robotXml<DOF>(changes));
}

}  // namespace test
}  // namespace zuvo
