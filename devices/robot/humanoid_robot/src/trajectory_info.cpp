// The trajectory table of printTrajectoryInfo.

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <string>

#include "devices/robot/humanoid_robot/include/humanoid_robot.h"

// Prints a summary and one row per point to standard output. The total distance is printed as
// given, not computed from the points, and the total time is the last entry of times, or 0 when
// there is none.
void printTrajectoryInfo(const std::vector<Eigen::Matrix4d>& trajectory,
                         const std::vector<double>& times, const std::vector<double>& velocities,
                         double total_distance) {
  const std::string rule(89, '-');
  std::cout << "\n"
            << std::string(37, '=') << " 轨迹详细信息 " << std::string(37, '=') << std::endl;
  std::cout << "总路径长度: " << std::fixed << std::setprecision(6) << total_distance << "m"
            << std::endl;
  std::cout << "总运动时间: " << std::fixed << std::setprecision(3)
            << (times.empty() ? 0.0 : times.back()) << "s" << std::endl;
  // Counts the poses alone, so it can exceed the number of rows below when times or velocities is
  // shorter.
  std::cout << "轨迹点总数: " << trajectory.size() << " 个" << std::endl;
  std::cout << rule << std::endl;
  // setw holds for the next output only and has to be repeated for each column, while fixed and
  // setprecision persist.
  std::cout << std::setw(4) << "序号"
            << " | " << std::setw(8) << "时间(s)"
            << " | " << std::setw(10) << "x(m)"
            << " | " << std::setw(10) << "y(m)"
            << " | " << std::setw(10) << "z(m)"
            << " | " << std::setw(12) << "速度(m/s)"
            << " | " << std::setw(16) << "到起点距离(m)" << std::endl;
  std::cout << rule << std::endl;
  // Only the indices that all three vectors hold have a row.
  const size_t rows = std::min({trajectory.size(), times.size(), velocities.size()});
  for (size_t idx = 0; idx < rows; ++idx) {
    // The translation column of the homogeneous transform.
    const Eigen::Vector3d pos = trajectory[idx].block<3, 1>(0, 3);
    // Straight-line distance to the first pose, not the length travelled: a path that returns to
    // its start ends at 0. Reading trajectory[0] is valid because the loop runs only when a row
    // exists.
    const double dist_from_start = (pos - trajectory[0].block<3, 1>(0, 3)).norm();
    // Three decimals for the time, then six for the columns after it.
    std::cout << std::setw(4) << idx << " | " << std::fixed << std::setprecision(3) << std::setw(8)
              << times[idx] << " | " << std::setprecision(6) << std::setw(10) << pos.x() << " | "
              << std::setw(10) << pos.y() << " | " << std::setw(10) << pos.z() << " | "
              << std::setw(12) << velocities[idx] << " | " << std::setw(16) << dist_from_start
              << std::endl;
  }
  std::cout << std::string(89, '=') << "\n" << std::endl;
  // Six decimals stay in force also when no row was printed.
  std::cout << std::setprecision(6);
}
