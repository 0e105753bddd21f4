#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "config/include/xml_parser.h"
#include "data_center/include/motors_info.h"
#include "tests/support/joint_names.h"

namespace zuvo {
namespace test {

// One bus group of a CanManger section.
struct GroupSetup {
  std::string element;  // LeftArmCan, RightArmCan, WaistCan or HeadCan
  std::string enable;   // value of `enable`; "<none>" leaves the attribute out
  std::string bus;      // virtual bus name
  std::vector<std::pair<int, std::string>> motors;  // id (-1: no id) and joint name
};

inline const std::vector<std::string> kLeftArm = LeftArmJointNames();
inline const std::vector<std::string> kRightArm = RightArmJointNames();

// A bus name no other test of the process uses.
inline std::string uniqueBus(const std::string& stem) {
  static std::atomic<int> counter{0};
  return "motors_info_" + stem + "_" + std::to_string(counter++);
}

// Motors with ids 1.. for the given joint names.
inline std::vector<std::pair<int, std::string>> numbered(const std::vector<std::string>& names) {
  std::vector<std::pair<int, std::string>> motors;
  for (size_t i = 0; i < names.size(); ++i) {
    motors.emplace_back(static_cast<int>(i) + 1, names[i]);
  }
  return motors;
}

inline std::string configXml(const std::vector<GroupSetup>& groups) {
  std::string xml = "<Config><CanManger>";
  for (const auto& g : groups) {
    xml += "<" + g.element;
    if (g.enable != "<none>") {
      xml += " enable=\"" + g.enable + "\"";
    }
    xml += " interface=\"virtual:" + g.bus + "\">";
    for (const auto& m : g.motors) {
      xml += "<Motor";
      if (m.first >= 0) {
        xml += " id=\"" + std::to_string(m.first) + "\"";
      }
      xml += " jointName=\"" + m.second + "\"/>";
    }
    xml += "</" + g.element + ">";
  }
  xml += "</CanManger></Config>";
  return xml;
}

inline XmlNode config(const std::vector<GroupSetup>& groups) {
  return XmlNode::loadString(configXml(groups));
}

// Shuts the inventory down at the end of a test, whatever happened.
struct InventoryGuard {
  ~InventoryGuard() { MotorsInfo::getInstance()->shutdown(); }
};

}  // namespace test
}  // namespace zuvo
