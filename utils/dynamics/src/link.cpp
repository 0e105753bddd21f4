#include "utils/dynamics/include/link.h"

#include <utility>

#include "utils/dynamics/include/joint.h"

namespace zuvo {
namespace dyn {

Link::Link(std::string name, const Inertial::MatrixType& I) : name_(std::move(name)), I_(I) {}

Link::~Link() {
  // Release the subtree iteratively: a link owns its joints and each joint owns its
  // child link, so plain member destruction would recurse once per tree level and a
  // very deep chain could exhaust the stack. Grandchildren that only this subtree holds
  // are moved up into the work list before their owner goes, so each destructor below
  // finds nothing left to release recursively.
  std::vector<std::shared_ptr<Joint>> pending = std::move(child_joints_);
  while (!pending.empty()) {
    std::shared_ptr<Joint> joint = std::move(pending.back());
    pending.pop_back();
    if (joint.use_count() == 1 && joint->child_link_ && joint->child_link_.use_count() == 1) {
      auto& grand = joint->child_link_->child_joints_;
      for (auto& j : grand) {
        pending.push_back(std::move(j));
      }
      grand.clear();
    }
  }
}

std::shared_ptr<Link> Link::Make(std::string name, Inertial::MatrixType I) {
  return std::shared_ptr<Link>(new Link(std::move(name), I));
}

}  // namespace dyn
}  // namespace zuvo
