#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <string>

namespace zuvo {
namespace device {

// The four joint groups of the upper body. A joint belongs to the group whose
// marker its name begins with ("L_", "R_", "HEAD_", "WAIST_"; exact and
// case-sensitive); a name that begins with none has no group.
enum class JointGroup : int { None = -1, LeftArm = 0, RightArm = 1, Head = 2, Waist = 3 };

constexpr int kJointGroupCount = 4;

// The group of a joint, decided by the prefix of its name only: "L_SHOULDER_R"
// is a left-arm joint although it contains "R_".
JointGroup jointGroupOf(const std::string& joint_name);

// "L_", "R_", "HEAD_" or "WAIST_"; "" for JointGroup::None.
const char* jointGroupMarker(JointGroup group);

// The lock of one joint group: a busy flag taken with one atomic exchange,
// and the group's mutex, taken once the flag is held (so it is never
// contended).
struct GroupLock {
  std::atomic<bool>* busy = nullptr;
  std::mutex* mutex = nullptr;
};

// Exclusive use of one or more joint groups, given back when the claim is
// destroyed or released. A claim never blocks: a group that is already busy
// refuses the whole claim, and the groups taken before it are given back.
// A claim is held and released on the thread that made it.
class GroupClaim {
 public:
  GroupClaim() = default;
  ~GroupClaim() { release(); }
  GroupClaim(GroupClaim&& other) noexcept;
  GroupClaim& operator=(GroupClaim&& other) noexcept;
  GroupClaim(const GroupClaim&) = delete;
  GroupClaim& operator=(const GroupClaim&) = delete;

  // Claims every group whose entry in `wanted` is true, in the fixed order
  // left arm, right arm, head, waist. `locks` holds the lock of each group,
  // indexed like JointGroup.
  static GroupClaim take(const std::array<GroupLock, kJointGroupCount>& locks,
                         const std::array<bool, kJointGroupCount>& wanted);

  // True unless a group was busy.
  bool held() const { return refused_ == JointGroup::None; }
  explicit operator bool() const { return held(); }
  // The busy group that refused the claim, or JointGroup::None.
  JointGroup refused() const { return refused_; }

  // Gives every group back (idempotent).
  void release();

 private:
  std::array<GroupLock, kJointGroupCount> taken_{};
  int count_ = 0;
  JointGroup refused_ = JointGroup::None;
};

}  // namespace device
}  // namespace zuvo
