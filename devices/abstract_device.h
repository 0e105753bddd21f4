#pragma once

#include <json/value.h>

#include <string>
#include <utility>

#include "config/include/xml_parser.h"

namespace zuvo {
namespace device {

// Base of every device: the robot, the motors and the CAN clients. A device is
// built from its configuration node and keeps a copy of it (sharing the
// node's document) for its whole life. Every operation does nothing unless a
// device overrides it.
class AbstractDevice {
 public:
  explicit AbstractDevice(const XmlNode& config);
  virtual ~AbstractDevice() = default;

  virtual void getState();
  virtual void init();
  virtual void start();
  virtual void stop();
  virtual void update();
  virtual void updateParams(const std::pair<std::string, std::string>& param);
  // Leaves `feedback` untouched unless overridden.
  virtual void customCommand(const Json::Value& cmd, Json::Value& feedback);

  // A copy of the device's configuration node.
  XmlNode getConfig() const { return cfg_; }

 protected:
  XmlNode cfg_;
  std::string id_;
};

}  // namespace device
}  // namespace zuvo
