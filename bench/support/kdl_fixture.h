#pragma once

// Reads the project's URDF fixtures into orocos KDL, for the benchmarks that
// measure KDL beside our own kinematics and inverse kinematics.

#if defined(ZUVO_HAVE_KDL)

#include <cstddef>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <kdl/chain.hpp>
#include <kdl/tree.hpp>
#include <kdl_parser/kdl_parser.hpp>

namespace zuvo {
namespace bench {

/// Removes every element <tag ...>...</tag> (or <tag .../>) from text.
inline std::string DropElements(std::string text, const std::string& tag) {
  for (std::size_t pos = text.find("<" + tag); pos != std::string::npos;
       pos = text.find("<" + tag, pos)) {
    const std::size_t open_end = text.find('>', pos);
    if (open_end == std::string::npos) break;
    std::size_t end = open_end + 1;
    if (text[open_end - 1] != '/') {
      const std::size_t close = text.find("</" + tag + ">", open_end);
      if (close == std::string::npos) break;
      end = close + tag.size() + 3;
    }
    text.erase(pos, end - pos);
  }
  return text;
}

/// The fixture at `path` as KDL reads it: KDL's URDF parser knows no capsule geometry and no
/// in_model_type, so collisions are dropped and in_model_type replaces type (the waist joints
/// are fixed in the model). Inertias are dropped as well: kinematics needs none, and KDL warns
/// about one on the root link.
inline std::string KdlUrdf(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  std::string urdf = DropElements(DropElements(text.str(), "collision"), "inertial");
  const std::string key = "in_model_type=\"";
  for (std::size_t pos = urdf.find(key); pos != std::string::npos; pos = urdf.find(key, pos)) {
    const std::size_t value_end = urdf.find('"', pos + key.size());
    const std::string model_type = urdf.substr(pos + key.size(), value_end - pos - key.size());
    urdf.erase(pos, value_end + 1 - pos);
    const std::size_t type = urdf.rfind(" type=\"", pos);
    const std::size_t type_end = urdf.find('"', type + 7);
    urdf.replace(type + 7, type_end - type - 7, model_type);
  }
  return urdf;
}

/// KDL's tree of the fixture at `path`.
inline KDL::Tree KdlTree(const std::string& path) {
  KDL::Tree tree;
  if (!kdl_parser::treeFromString(KdlUrdf(path), tree)) {
    throw std::runtime_error("KDL cannot parse " + path);
  }
  return tree;
}

/// KDL's chain from `base` to `tip` in `tree`.
inline KDL::Chain KdlChain(const KDL::Tree& tree, const std::string& base, const std::string& tip) {
  KDL::Chain chain;
  if (!tree.getChain(base, tip, chain)) throw std::runtime_error("KDL has no chain to " + tip);
  return chain;
}

}  // namespace bench
}  // namespace zuvo

#endif  // ZUVO_HAVE_KDL
