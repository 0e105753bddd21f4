/*
 * Turns joint limits into conditions on the stage variables u and x. Velocity limits have no rows
 * and yield only an x bound, while acceleration limits yield one row per joint and no x bound.
 * Each class overrides just the method it needs, and the base versions of the other impose
 * nothing.
 */
#include "planner/toppra/include/constraint.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace zuvo {
namespace toppra {
namespace {

constexpr value_type kInf = std::numeric_limits<value_type>::infinity();
/// A path derivative below this magnitude counts as zero: the joint does not move there.
constexpr value_type kZeroDerivative = 1e-12;

}  // namespace

void LinearConstraint::computeRows(const Eigen::Ref<const Vector>& /*qs*/,
                                   const Eigen::Ref<const Vector>& /*qss*/, Eigen::Ref<Vector> a,
                                   Eigen::Ref<Vector> b, Eigen::Ref<Vector> lower,
                                   Eigen::Ref<Vector> upper) const {
  // Reads as -inf <= 0·u + 0·x <= inf, which every state satisfies.
  a.setZero();
  b.setZero();
  lower.setConstant(-kInf);
  upper.setConstant(kInf);
}

Bound LinearConstraint::computeXBound(const Eigen::Ref<const Vector>& /*qs*/,
                                      const Eigen::Ref<const Vector>& /*qss*/) const {
  return Bound(-kInf, kInf);
}

void LinearConstraint::checkLimits(const Vector& lower, const Vector& upper, const char* what) {
  const std::string name(what);
  if (lower.size() == 0 || upper.size() == 0) throw std::invalid_argument(name + ": empty limits");
  if (lower.size() != upper.size())
    throw std::invalid_argument(name + ": lower and upper limits differ in size");
  // Has to precede the order check, since comparisons with NaN are false and would let it through.
  // Equal limits pass.
  if (lower.hasNaN() || upper.hasNaN()) throw std::invalid_argument(name + ": NaN limit");
  if ((lower.array() > upper.array()).any())
    throw std::invalid_argument(name + ": lower limit above upper limit");
}

namespace constraint {

LinearJointVelocity::LinearJointVelocity(const Vector& lower, const Vector& upper)
    : LinearConstraint(static_cast<int>(lower.size()), 0, true), lower_(lower), upper_(upper) {
  // The base class has already taken the joint count from lower; a throw here still prevents the
  // object from existing.
  checkLimits(lower_, upper_, "LinearJointVelocity");
}

Bound LinearJointVelocity::computeXBound(const Eigen::Ref<const Vector>& qs,
                                         const Eigen::Ref<const Vector>& /*qss*/) const {
  // lower_j <= q'_j·ṡ <= upper_j with ṡ >= 0, intersected over the joints.
  value_type sd_lo = 0;
  // Starts from every forward velocity, [0, inf), and each moving joint can only narrow it.
  value_type sd_hi = kInf;
  for (Eigen::Index j = 0; j < qs.size(); ++j) {
    const value_type d = qs[j];
    if (std::abs(d) <= kZeroDerivative) {
      // The joint stands still: only limits that exclude zero velocity matter.
      if (lower_[j] > 0 || upper_[j] < 0) return Bound(1, 0);
      continue;
    }
    // Dividing by a negative derivative swaps the limits: for q' = -4 and limits [-1, 2], lo =
    // 2/-4 = -0.5 and hi = -1/-4 = 0.25, so this joint alone gives x in [0, 0.0625].
    const value_type lo = d > 0 ? lower_[j] / d : upper_[j] / d;
    const value_type hi = d > 0 ? upper_[j] / d : lower_[j] / d;
    sd_lo = std::max(sd_lo, lo);
    sd_hi = std::min(sd_hi, hi);
  }
  // (1, 0) has lower above upper, the mark of an infeasible point. It arises when joints demand
  // disjoint velocities or one needs ṡ < 0.
  if (sd_hi < sd_lo) return Bound(1, 0);
  // Squaring keeps the order because sd_lo is never negative; an unlimited sd_hi stays infinite.
  return Bound(sd_lo * sd_lo, sd_hi * sd_hi);
}

LinearJointAcceleration::LinearJointAcceleration(const Vector& lower, const Vector& upper)
    : LinearConstraint(static_cast<int>(lower.size()), lower.size(), false),
      lower_(lower),
      upper_(upper) {
  checkLimits(lower_, upper_, "LinearJointAcceleration");
}

void LinearJointAcceleration::computeRows(const Eigen::Ref<const Vector>& qs,
                                          const Eigen::Ref<const Vector>& qss, Eigen::Ref<Vector> a,
                                          Eigen::Ref<Vector> b, Eigen::Ref<Vector> lower,
                                          Eigen::Ref<Vector> upper) const {
  // q̈ = q'(s)·u + q''(s)·x.
  a = qs;
  b = qss;
  // The outputs are references that cannot be resized, so the caller must supply nbRows() entries
  // in each.
  lower = lower_;
  upper = upper_;
}

}  // namespace constraint
}  // namespace toppra
}  // namespace zuvo
