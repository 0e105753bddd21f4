#pragma once

// The joint configurations a streaming command put on the buses of a test
// host, point by point, decoded from the drives' cyclic-synchronous-position
// set-points; the drives' present angles; a joint angle in the drives'
// counts.

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/motor/ti5_motor/ti5_motor_canopen_protocol.h"
#include "tests/support/fixtures.h"
#include "tests/support/robot_test_host.h"

namespace zuvo {
namespace test {

// One point of a stream: every configured joint's set-point of that point.
template <int DOF>
struct StreamedPoint {
  Eigen::Matrix<double, DOF, 1> q;   // rad, in the fixture's joint order
  Eigen::Matrix<double, DOF, 1> qd;  // velocity offsets, rad/s
  std::vector<int32_t> q_counts;
  std::vector<int32_t> qd_counts;
};

// The cyclic-synchronous-position set-points each configured joint got, as
// points: point k holds each joint's k-th set-point, for as many points as
// every joint got. (Two set-points to one drive within one cycle of its
// bus's sender go out as one frame, the later one: a stream's last point and
// the hold after an early end may be one frame on one bus and two on
// another.) Every joint of the fixture must have a drive. Settles the taps
// first.
template <int DOF>
std::vector<StreamedPoint<DOF>> streamedPoints(RobotTestHost<DOF>& host) {
  host.settle();
  const auto joints = FixtureJointNames<DOF>();
  std::vector<std::vector<SetPoint>> per_joint;
  size_t count = 0;
  for (const auto& joint : joints) {
    per_joint.push_back(host.cspSetPoints(joint));
    count =
        per_joint.size() == 1 ? per_joint.back().size() : std::min(count, per_joint.back().size());
  }
  std::vector<StreamedPoint<DOF>> points(count);
  for (size_t k = 0; k < points.size(); ++k) {
    for (int j = 0; j < DOF; ++j) {
      const SetPoint& p = per_joint[static_cast<size_t>(j)][k];
      points[k].q[j] = p.q;
      points[k].qd[j] = p.qd;
      points[k].q_counts.push_back(p.q_counts);
      points[k].qd_counts.push_back(p.qd_counts);
    }
  }
  return points;
}

// The drives' present angles, in the fixture's joint order.
template <int DOF>
Eigen::Matrix<double, DOF, 1> driveAngles(RobotTestHost<DOF>& host) {
  const auto joints = FixtureJointNames<DOF>();
  Eigen::Matrix<double, DOF, 1> q;
  for (int i = 0; i < DOF; ++i) q[i] = host.driveAngle(joints[static_cast<size_t>(i)]);
  return q;
}

// A joint angle in the drives' counts, as the protocol rounds it.
inline int32_t toCounts(double rad) {
  return static_cast<int32_t>(
      std::lround(rad * zuvo::device::Ti5MotorCanopenProtocol::kCountsPerRadian));
}

}  // namespace test
}  // namespace zuvo
