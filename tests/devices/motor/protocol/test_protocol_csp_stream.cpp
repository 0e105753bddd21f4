// A cyclic-synchronous-position stream at 1 ms, sent to two drives of one bus
// from two threads at once, is followed by the drives within a tolerance.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "tests/devices/motor/protocol/protocol_rig.h"

namespace zuvo {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

struct StreamResult {
  std::vector<double> errors;  // |feedback - set-point| over the stream
  double min_q = 1e9;
  double max_q = -1e9;
  double last_set_point = 0.0;
  int sent = 0;
};

// Streams q(t) = start + amplitude * sin(2 pi f t) with its velocity for
// `duration`, one set-point per millisecond against the steady clock, and
// compares the decoded feedback with the set-points of the last kLagWindow
// milliseconds: the feedback trails the stream by the bus pipeline (sender
// cycle, drive cycle, SYNC), which a loaded machine stretches, so the error is
// the distance to the nearest recent set-point.
StreamResult stream(Ti5MotorCanopenProtocol& p, uint8_t node, double start, double amplitude,
                    std::chrono::milliseconds duration) {
  constexpr double kFrequency = 1.0;
  const double w = 2.0 * M_PI * kFrequency;
  constexpr int kLagWindow = 40;
  StreamResult r;
  std::vector<double> sent_q;
  const auto t0 = Clock::now();
  auto next = t0;
  for (int k = 0; k * std::chrono::milliseconds(1) < duration; ++k) {
    const double t = k * 1e-3;
    const double q = start + amplitude * std::sin(w * t);
    const double qd = amplitude * w * std::cos(w * t);
    p.set(node, q, qd);
    r.last_set_point = q;
    ++r.sent;
    sent_q.push_back(q);
    const double fb = p.getQ(node);
    double error = std::fabs(fb - q);
    for (int j = std::max(0, k - kLagWindow); j < k; ++j) {
      error = std::min(error, std::fabs(fb - sent_q[j]));
    }
    r.errors.push_back(error);
    r.min_q = std::min(r.min_q, fb);
    r.max_q = std::max(r.max_q, fb);
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  return r;
}

TEST(ProtocolCspStream, TwoDrivesFollowTheirStreams) {
  ProtocolRig rig("csp");
  zuvo::sim::SimDriveOptions options;
  options.initial_position_rad = 0.1;
  zuvo::sim::SimDriveGroup drives(rig.bus, {1, 2}, options);
  auto& p = *rig.protocol;
  for (uint8_t node : {1, 2}) {
    rig.startStreaming(node);
    ASSERT_NEAR(p.getQ(node), 0.1, 1e-4);
  }
  StreamResult results[2];
  std::thread second(
      [&] { results[1] = stream(p, 2, 0.1, -0.2, std::chrono::milliseconds(1250)); });
  results[0] = stream(p, 1, 0.1, 0.3, std::chrono::milliseconds(1250));
  second.join();

  // Within the lag window the feedback matches a recent set-point closely; a
  // thread stalled longer than the window now and then is allowed for 5 % of
  // the samples, and no sample ever leaves the range the stream covers.
  constexpr double kTolerance = 0.01;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i + 1);
    const uint8_t node = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(results[i].sent, 1250);
    auto errors = results[i].errors;
    ASSERT_FALSE(errors.empty());
    std::sort(errors.begin(), errors.end());
    EXPECT_LT(errors[errors.size() * 95 / 100], kTolerance);
    ASSERT_TRUE(ProtocolRig::eventually([&] { return p.reachedTargetQ(node); }));
    EXPECT_NEAR(p.getQ(node), results[i].last_set_point, Ti5MotorCanopenProtocol::kTargetWindowRad);
    const double drive_rad =
        drives.drive(node).status().position_counts / Ti5MotorCanopenProtocol::kCountsPerRadian;
    EXPECT_NEAR(drive_rad, results[i].last_set_point, 1e-3);
  }
  EXPECT_GT(results[0].max_q, 0.1 + 0.25);  // the joint really moved
  EXPECT_LT(results[0].max_q, 0.1 + 0.3 + kTolerance);
  EXPECT_GT(results[0].min_q, 0.1 - 0.3 - kTolerance);
  EXPECT_LT(results[1].max_q, 0.1 + 0.2 + kTolerance);
  EXPECT_GT(results[1].min_q, 0.1 - 0.2 - kTolerance);
}

}  // namespace
}  // namespace test
}  // namespace zuvo
