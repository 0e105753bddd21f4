/*
 * Computes how long a move with limited speed and acceleration takes, and samples the distance
 * covered along it. Both functions choose between a trapezoid, which reaches the top speed, and a
 * triangle, which is too short to do so. The sampler takes the duration as an argument and does
 * not derive it, so callers pass the result of moveTime for the same distance and limits. Nothing
 * is kept between calls.
 */
#include "devices/robot/humanoid_robot/src/motion_profile.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace zuvo {
namespace device {
namespace motion_profile {

namespace {

void requirePositive(const char* function, const char* name, double value) {
  // The finite test also turns away NaN and infinity, which would otherwise spread into every
  // sample.
  if (std::isfinite(value) && value > 0.0) return;
  std::ostringstream text;
  text << function << ": " << name << " must be finite and > 0, got " << value;
  throw std::invalid_argument(text.str());
}

}  // namespace

double moveTime(double distance, double vel, double acc) {
  if (!(std::isfinite(distance) && distance >= 0.0)) {
    std::ostringstream text;
    text << "calculateMoveTime: distance must be finite and >= 0, got " << distance;
    throw std::invalid_argument(text.str());
  }
  requirePositive("calculateMoveTime", "vel", vel);
  requirePositive("calculateMoveTime", "acc", acc);
  // Tested after vel and acc, so a bad limit throws even for a move of no length.
  if (distance == 0.0) return 0.0;
  const double acc_time = vel / acc;
  const double acc_distance = 0.5 * acc * acc_time * acc_time;
  // Example: 0.05 m at 0.05 m/s and 0.1 m/s^2 ramps for 0.5 s over 0.0125 m at each end, leaving
  // 0.025 m at constant speed, 1.5 s in total.
  if (2.0 * acc_distance > distance) {
    // The top speed is never reached: accelerate straight into deceleration.
    const double max_reachable_vel = std::sqrt(acc * distance);
    return 2.0 * max_reachable_vel / acc;
  }
  const double constant_time = (distance - 2.0 * acc_distance) / vel;
  return 2.0 * acc_time + constant_time;
}

void sampleTrapezoid(double total_distance, double max_vel, double max_acc, double total_time,
                     size_t num_points, std::vector<double>& time_points,
                     std::vector<double>& distance_ratios) {
  // Cleared ahead of the checks, so a throw never leaves the samples of an earlier call behind.
  time_points.clear();
  distance_ratios.clear();
  constexpr const char* kName = "generateSTrapezoidalProfile";
  if (num_points == 0) {
    throw std::invalid_argument(std::string(kName) + ": num_points must be > 0, got 0");
  }
  // num_points + 1 samples must be countable.
  if (num_points >= time_points.max_size()) {
    throw std::invalid_argument(std::string(kName) +
                                ": num_points too large: " + std::to_string(num_points));
  }
  // Zero is refused here, unlike in moveTime, because each ratio is divided by this distance.
  requirePositive(kName, "total_distance", total_distance);
  requirePositive(kName, "max_vel", max_vel);
  requirePositive(kName, "max_acc", max_acc);
  requirePositive(kName, "total_time", total_time);
  time_points.reserve(num_points + 1);
  distance_ratios.reserve(num_points + 1);

  const double n = static_cast<double>(num_points);
  double acc_time = max_vel / max_acc;
  double acc_distance = 0.5 * max_acc * acc_time * acc_time;
  if (2.0 * acc_distance > total_distance) {
    // Triangle: the deceleration is anchored at the end of the profile.
    const double actual_max_vel = std::sqrt(max_acc * total_distance);
    acc_time = actual_max_vel / max_acc;
    acc_distance = 0.5 * max_acc * acc_time * acc_time;
    const double dec_time = acc_time;
    // The two halves meet at acc_time only when total_time is twice acc_time, which is what
    // moveTime returns for a triangle.
    const double dec_start_time = total_time - dec_time;
    for (size_t i = 0; i <= num_points; ++i) {
      // Dividing first makes the last sample exactly total_time, since n / n is 1.
      const double t = (static_cast<double>(i) / n) * total_time;
      double s = 0.0;
      if (t <= acc_time) {
        s = 0.5 * max_acc * t * t;
      } else {
        const double dec_elapsed = t - dec_start_time;
        // At t = total_time this gives actual_max_vel * acc_time, which is the whole distance, so
        // the last ratio is 1 up to rounding.
        s = actual_max_vel * dec_elapsed + acc_distance - 0.5 * max_acc * dec_elapsed * dec_elapsed;
      }
      time_points.push_back(t);
      distance_ratios.push_back(s / total_distance);
    }
    return;
  }
  // Trapezoid: the deceleration is anchored at the end of the constant speed.
  const double constant_time = (total_distance - 2.0 * acc_distance) / max_vel;
  const double dec_start_time = acc_time + constant_time;
  for (size_t i = 0; i <= num_points; ++i) {
    const double t = (static_cast<double>(i) / n) * total_time;
    double s = 0.0;
    if (t <= acc_time) {
      s = 0.5 * max_acc * t * t;
    } else if (t <= dec_start_time) {
      s = acc_distance + max_vel * (t - acc_time);
    } else {
      const double dec_elapsed = t - dec_start_time;
      // Distance at the end of the constant speed, plus the braking part. The last ratio reaches 1
      // when total_time is 2 * acc_time + constant_time.
      s = max_vel * constant_time + acc_distance + max_vel * dec_elapsed -
          0.5 * max_acc * dec_elapsed * dec_elapsed;
    }
    time_points.push_back(t);
    distance_ratios.push_back(s / total_distance);
  }
}

}  // namespace motion_profile
}  // namespace device
}  // namespace zuvo
