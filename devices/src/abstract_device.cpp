/*
 * Stores the configuration node in cfg_ and gives the other operations empty bodies, so an
 * operation left at its default does nothing and reports nothing.
 */
#include "devices/abstract_device.h"

namespace zuvo {
namespace device {

AbstractDevice::AbstractDevice(const XmlNode& config) { cfg_ = config; }

void AbstractDevice::getState() {}
void AbstractDevice::init() {}
void AbstractDevice::start() {}
void AbstractDevice::stop() {}
void AbstractDevice::update() {}
void AbstractDevice::updateParams(const std::pair<std::string, std::string>& /*param*/) {}
void AbstractDevice::customCommand(const Json::Value& /*cmd*/, Json::Value& /*feedback*/) {}

}  // namespace device
}  // namespace zuvo
