// Sampling a trajectory at a fixed step and writing samples as CSV.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <locale>
#include <string>

#include "planner/joint_space_planner/include/toppra_bspline.h"

namespace zuvo {

namespace {

// Refuse requests whose sample list alone would exhaust memory.
constexpr double kMaxSamples = 1e8;

bool sameSizes(const TrajSample& s, Eigen::Index dof) {
  return s.q.size() == dof && s.qd.size() == dof && s.qdd.size() == dof;
}

void writeRow(std::ostream& out, const Eigen::VectorXd& values) {
  for (Eigen::Index j = 0; j < values.size(); ++j) {
    out << ',' << values[j];
  }
}

}  // namespace

std::vector<TrajSample> ToppraBSpline::sampleTrajectory(const TrajPtr& traj, double dt) {
  // End guard (s): a stamp closer than this to the end is merged into it.
  constexpr double EPS = 1e-12;
  if (!traj) {
    return {};
  }
  const toppra::Bound interval = traj->timeInterval();
  const double t0 = interval[0];
  const double t1 = interval[1];
  if (!std::isfinite(t0) || !std::isfinite(t1) || !(t1 > t0)) {
    return {};
  }
  if (!(dt > 0.0)) {
    return {};
  }
  const double count = std::ceil((t1 - t0) / dt) + 1.0;
  if (!(count <= kMaxSamples)) {
    return {};
  }

  std::vector<double> stamps;
  stamps.reserve(std::max<std::size_t>(2, static_cast<std::size_t>(count)));
  stamps.push_back(t0);
  // A running sum, so the stamps are exactly those a caller stepping by dt sees.
  for (double t = t0 + dt; t <= t1 - EPS; t += dt) {
    if (t <= stamps.back()) {
      return {};  // dt is below the resolution of t: the sum would never advance
    }
    stamps.push_back(std::min(t, t1));
  }
  if (std::abs(stamps.back() - t1) > EPS) {
    stamps.push_back(t1);
  } else {
    stamps.back() = t1;
  }

  std::vector<TrajSample> samples;
  samples.reserve(stamps.size());
  for (double t : stamps) {
    TrajSample s;
    s.t = t;
    s.q = traj->q(t);
    s.qd = traj->qd(t);
    s.qdd = traj->qdd(t);
    samples.push_back(std::move(s));
  }
  return samples;
}

bool ToppraBSpline::writeTrajectoryCsv(const std::string& filename,
                                       const std::vector<TrajSample>& samples) {
  if (samples.empty()) {
    return false;
  }
  const Eigen::Index dof = samples.front().q.size();
  for (const auto& s : samples) {
    if (!sameSizes(s, dof)) {
      return false;
    }
  }

  std::ofstream out(filename, std::ios::out | std::ios::trunc);
  if (!out.is_open()) {
    return false;
  }
  // The file format does not depend on the host's locale.
  out.imbue(std::locale::classic());
  out.setf(std::ios::fixed, std::ios::floatfield);
  out.precision(10);

  out << 't';
  for (Eigen::Index j = 1; j <= dof; ++j) out << ",q" << j;
  for (Eigen::Index j = 1; j <= dof; ++j) out << ",qd" << j;
  for (Eigen::Index j = 1; j <= dof; ++j) out << ",qdd" << j;
  out << '\n';

  for (const auto& s : samples) {
    out << s.t;
    writeRow(out, s.q);
    writeRow(out, s.qd);
    writeRow(out, s.qdd);
    out << '\n';
  }
  out.close();
  return !out.fail();
}

}  // namespace zuvo
