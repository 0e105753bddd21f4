#pragma once

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "planner/toppra/include/types.h"

namespace zuvo {
namespace toppra {
namespace internal {

/// How far outside its interval a path may be evaluated and still be clamped to the end,
/// relative to max(1, interval length).
constexpr value_type kIntervalTolerance = 1e-8;

/// s clamped into [lo, hi]; std::out_of_range when s lies further outside than the
/// tolerance, or is NaN.
inline value_type clampToInterval(value_type s, value_type lo, value_type hi, const char* who) {
  const value_type tol = kIntervalTolerance * std::max<value_type>(1.0, hi - lo);
  if (!(s >= lo - tol && s <= hi + tol)) {
    std::ostringstream msg;
    msg << who << ": parameter " << s << " outside the interval [" << lo << ", " << hi << "]";
    throw std::out_of_range(msg.str());
  }
  return std::min(std::max(s, lo), hi);
}

/// std::invalid_argument for a negative derivative order.
inline void checkOrder(int order, const char* who) {
  if (order < 0) throw std::invalid_argument(std::string(who) + ": negative derivative order");
}

/// Whether v is finite and strictly increasing.
inline bool strictlyIncreasing(const Vector& v) {
  if (!v.allFinite()) return false;
  for (Eigen::Index i = 1; i < v.size(); ++i)
    if (!(v[i] > v[i - 1])) return false;
  return true;
}

}  // namespace internal
}  // namespace toppra
}  // namespace zuvo
