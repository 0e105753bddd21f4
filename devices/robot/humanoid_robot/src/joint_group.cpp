#include "devices/robot/humanoid_robot/include/joint_group.h"

#include <cstring>
#include <utility>

namespace zuvo {
namespace device {

namespace {

constexpr const char* kMarkers[kJointGroupCount] = {"L_", "R_", "HEAD_", "WAIST_"};

bool startsWith(const std::string& name, const char* prefix) {
  return name.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

JointGroup jointGroupOf(const std::string& joint_name) {
  for (int g = 0; g < kJointGroupCount; ++g) {
    if (startsWith(joint_name, kMarkers[g])) return static_cast<JointGroup>(g);
  }
  return JointGroup::None;
}

const char* jointGroupMarker(JointGroup group) {
  const int g = static_cast<int>(group);
  return g >= 0 && g < kJointGroupCount ? kMarkers[g] : "";
}

GroupClaim::GroupClaim(GroupClaim&& other) noexcept
    : taken_(other.taken_), count_(other.count_), refused_(other.refused_) {
  other.count_ = 0;
}

GroupClaim& GroupClaim::operator=(GroupClaim&& other) noexcept {
  if (this != &other) {
    release();
    taken_ = other.taken_;
    count_ = other.count_;
    refused_ = other.refused_;
    other.count_ = 0;
  }
  return *this;
}

GroupClaim GroupClaim::take(const std::array<GroupLock, kJointGroupCount>& locks,
                            const std::array<bool, kJointGroupCount>& wanted) {
  GroupClaim claim;
  for (int g = 0; g < kJointGroupCount; ++g) {
    if (!wanted[g]) continue;
    const GroupLock& lock = locks[g];
    if (lock.busy->exchange(true)) {
      claim.release();
      claim.refused_ = static_cast<JointGroup>(g);
      return claim;
    }
    // The flag is ours, so the mutex is free: try_lock takes it at once and,
    // unlike lock(), records no lock order that a claim taken on another
    // thread in another order could appear to invert.
    if (!lock.mutex->try_lock()) lock.mutex->lock();
    claim.taken_[claim.count_++] = lock;
  }
  return claim;
}

void GroupClaim::release() {
  // Given back in the reverse order of taking.
  while (count_ > 0) {
    const GroupLock& lock = taken_[--count_];
    lock.mutex->unlock();
    lock.busy->store(false);
  }
}

}  // namespace device
}  // namespace zuvo
