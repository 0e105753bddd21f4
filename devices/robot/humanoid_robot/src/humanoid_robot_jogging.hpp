#pragma once

// Cartesian jogging of the robot device: the calling thread solves one
// profile point after another and hands each to an executor thread of the
// call through a bounded queue; the executor streams the points to the
// motors at a fixed pace.

#include <glog/logging.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devices/robot/humanoid_robot/include/humanoid_robot.h"
#include "devices/robot/humanoid_robot/src/device_support.h"
#include "devices/robot/humanoid_robot/src/humanoid_robot_kinematics.hpp"

namespace zuvo {
namespace device {

namespace humanoid_robot_detail {

// The base link of every jog: its axes are the jog axes.
constexpr const char* kJogBase = "PELVIS_S";
// The length of every jog: 1 m of translation or 1 rad of rotation.
constexpr double kJogLength = 1.0;
// The most profile points a jog plans (about 2.8 h at 10 ms).
constexpr double kMaxJogPoints = 1e6;
// The planner pauses after a push while more points than this are ahead of
// the executor.
constexpr size_t kJogLookAhead = 5;
constexpr std::chrono::milliseconds kJogThrottle{1};
// How long the executor waits for a point before the jog fails.
constexpr std::chrono::milliseconds kJogPointWait{500};
// How long the planner waits for room in the queue before the jog fails
// (the executor takes a point every 10 ms).
constexpr std::chrono::seconds kJogRoomWait{5};
// Both threads look at the stop counter this often while they wait.
constexpr std::chrono::milliseconds kJogWaitSlice{2};

// The jog axis in the base frame: `direction` and whether the jog turns
// about it. False for a direction outside the table, and for FORWARD or
// BACKWARD with a `cart` that names no translation axis (a jog of length 0).
inline bool jogAxis(RobotCartesian cart, RobotJointIndexDirection dir, Eigen::Vector3d& direction,
                    bool& is_rotation) {
  direction.setZero();
  is_rotation = false;
  switch (dir) {
    case FORWARD:
    case BACKWARD:
      if (cart != X && cart != Y && cart != Z) return false;
      direction[static_cast<Eigen::Index>(cart)] = dir == FORWARD ? 1.0 : -1.0;
      return true;
    case X_POSITIVE:
      direction = Eigen::Vector3d::UnitX();
      return true;
    case X_NEGATIVE:
      direction = -Eigen::Vector3d::UnitX();
      return true;
    case Y_POSITIVE:
      direction = Eigen::Vector3d::UnitY();
      return true;
    case Y_NEGATIVE:
      direction = -Eigen::Vector3d::UnitY();
      return true;
    case Z_POSITIVE:
      direction = Eigen::Vector3d::UnitZ();
      return true;
    case Z_NEGATIVE:
      direction = -Eigen::Vector3d::UnitZ();
      return true;
    case ROTATE_X:
    case ROTATE_Y:
    case ROTATE_Z:
      direction[static_cast<Eigen::Index>(dir - ROTATE_X)] = 1.0;
      is_rotation = true;
      return true;
  }
  return false;
}

}  // namespace humanoid_robot_detail

template <int DOF>
typename HumanoidRobot<DOF>::VecD HumanoidRobot<DOF>::velocityLimits() const {
  VecD limits;
  for (int i = 0; i < DOF; ++i) {
    limits[i] = joint_limits_.at(joint_names_[static_cast<size_t>(i)]).velocity;
  }
  return limits;
}

template <int DOF>
void HumanoidRobot<DOF>::speedL(RobotCartesian cart, RobotJointIndexDirection dir, double vel,
                                double acc) {
  namespace detail = humanoid_robot_detail;
  using Clock = std::chrono::steady_clock;
  constexpr double CONTROL_PERIOD = 0.01;
  constexpr size_t MAX_QUEUE_SIZE = 10;
  // Read before anything else, so that a stop during the set-up ends the
  // jog before its first point.
  const uint64_t entry_epoch = stop_epoch_.load();
  if (!(std::isfinite(vel) && vel > 0.0 && std::isfinite(acc) && acc > 0.0)) {
    throw std::runtime_error("speedL: vel and acc must be positive");
  }
  try {
    requireBound();
    const std::string base_link = detail::kJogBase;
    const std::string ee_link = toolFrame_;

    Eigen::Vector3d direction;
    bool is_rotation = false;
    if (!detail::jogAxis(cart, dir, direction, is_rotation)) {
      throw std::runtime_error("speedL: unknown direction");
    }
    const double distance = detail::kJogLength * direction.norm();
    const double move_time = calculateMoveTime(distance, vel, acc);
    // Compared as a double: a tiny vel makes the count too large to convert.
    const double intervals = std::ceil(move_time / CONTROL_PERIOD);
    if (!(intervals <= detail::kMaxJogPoints)) throw std::runtime_error("speedL: jog too long");
    const size_t num_points = std::max<size_t>(static_cast<size_t>(intervals), 2);
    std::vector<double> time_points, distance_ratios;
    generateSTrapezoidalProfile(distance, vel, acc, move_time, num_points, time_points,
                                distance_ratios);

    // Every configured joint with a motor is streamed, and claimed before
    // the present angles are read.
    const StreamJoints configured = streamJoints(joint_names_);
    const GroupClaim claim = claimGroupsOf(configured.names);
    if (!claim) throw std::runtime_error(busyText("speedL", claim));
    // A request raised before this jog is not meant for it.
    flash_cmd_ = false;

    const zuvo::msgs::Pose3d current_pose = fk(base_link, ee_link);
    const Eigen::Matrix4d T_current = targetTransform(current_pose);
    const Eigen::Matrix3d R_current = T_current.template topLeftCorner<3, 3>();
    LOG(INFO) << "speedL: Planning trajectory - points=" << num_points
              << ", total distance=" << distance << "m, move time=" << move_time << "s";
    const VecD q_current = currentJointVector();
    const VecD qd_limit = velocityLimits();
    IkSettings settings;
    settings.dt = CONTROL_PERIOD;

    CspStream stream("speedL", configured.motors, configured.index, stop_epoch_, entry_epoch);
    stream.prepare();

    // Shared by the two threads of the call; declared before the executor,
    // which is joined on every way out before any of them goes.
    std::queue<std::pair<VecD, VecD>> trajectory_queue;
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::atomic<bool> planning_completed{false};
    std::atomic<bool> execution_failed{false};
    // Raised by the executor after an interrupt: planning ends, the jog
    // does not fail.
    std::atomic<bool> planning_stopped{false};
    std::atomic<size_t> planned_points{0};
    std::atomic<size_t> executed_points{0};
    // The executor's own: the last point it streamed in full, and how it
    // ended beyond success or failure. Read after the join.
    VecD last_executed = q_current;
    bool executed_any = false;
    bool interrupted = false;
    bool stopped = false;

    // Every flag a waiting thread waits for is raised under the queue's
    // mutex, so that no notification falls between a waiter's test and its
    // wait.
    auto raise = [&](std::atomic<bool>& flag) {
      {
        std::lock_guard<std::mutex> lock(queue_mutex);
        flag = true;
      }
      queue_cv.notify_all();
    };

    auto executor = [&] {
      const auto start_time = Clock::now();
      const auto period = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(CONTROL_PERIOD));
      LOG(INFO) << "控制执行线程已启动";
      try {
        for (;;) {
          std::pair<VecD, VecD> point;
          {
            std::unique_lock<std::mutex> lock(queue_mutex);
            const auto deadline = Clock::now() + detail::kJogPointWait;
            const auto ready = [&] {
              return !trajectory_queue.empty() || planning_completed.load() ||
                     execution_failed.load() || stream.stopped();
            };
            while (!ready() && Clock::now() < deadline) {
              queue_cv.wait_until(lock, std::min(deadline, Clock::now() + detail::kJogWaitSlice));
            }
            if (execution_failed.load()) break;
            if (stream.stopped()) {
              stopped = true;
              execution_failed = true;
              lock.unlock();
              queue_cv.notify_all();
              break;
            }
            if (trajectory_queue.empty()) {
              if (planning_completed.load()) break;
              LOG(WARNING) << "控制线程等待轨迹点超时";
              execution_failed = true;
              lock.unlock();
              queue_cv.notify_all();
              break;
            }
            point = std::move(trajectory_queue.front());
            trajectory_queue.pop();
            ++executed_points;
          }
          // A planner waiting for room goes on.
          queue_cv.notify_all();

          // Point n (the first point being 1) goes out n - 1 periods after
          // the start; a late point goes out at once and the later ones
          // keep their times.
          const size_t n = executed_points.load();
          std::this_thread::sleep_until(start_time + period * static_cast<int64_t>(n - 1));
          const VecD& q = point.first;
          const VecD& q_vel = point.second;
          for (size_t i = 0; i < configured.motors.size(); ++i) {
            const Eigen::Index j = configured.index[i];
            if (!stream.writeOne(i, q[j], q_vel[j])) {
              stopped = true;
              break;
            }
            LOG(INFO) << "执行点 " << n << ": joint[" << configured.names[i] << "] = " << q[j];
          }
          if (stopped) {
            raise(execution_failed);
            break;
          }
          last_executed = q;
          executed_any = true;
          if (flash_cmd_.exchange(false)) {
            interrupted = true;
            raise(planning_stopped);
            break;
          }
        }
      } catch (const std::exception& e) {
        LOG(ERROR) << "控制线程错误: " << e.what();
        raise(execution_failed);
        rsm_ = ROBOT_ERROR;
        return;
      } catch (...) {
        LOG(ERROR) << "控制线程错误: unknown exception";
        raise(execution_failed);
        rsm_ = ROBOT_ERROR;
        return;
      }
      if (execution_failed.load()) {
        LOG(ERROR) << "控制执行线程异常退出";
        rsm_ = ROBOT_ERROR;
      } else {
        LOG(INFO) << "控制执行线程完成，共执行 " << executed_points.load() << " 个轨迹点";
        rsm_ = ROBOT_READY;
      }
    };

    // The first point holds the robot where it is.
    {
      std::lock_guard<std::mutex> lock(queue_mutex);
      trajectory_queue.emplace(q_current, VecD::Zero());
      planned_points = 1;
    }

    std::thread control_thread;
    // On any way out but the normal finish (which joins first), the
    // executor is told to end, then joined.
    struct JoinOnExit {
      std::thread& thread;
      const std::function<void()> fail;
      ~JoinOnExit() {
        if (!thread.joinable()) return;
        fail();
        thread.join();
      }
    } join_on_exit{control_thread, [&] { raise(execution_failed); }};
    control_thread = std::thread(executor);

    VecD prev_q = q_current;
    double prev_time = 0.0;
    try {
      for (size_t i = 1; i <= num_points; ++i) {
        if (execution_failed.load()) {
          LOG(WARNING) << "执行线程失败，停止轨迹规划";
          break;
        }
        // The executor reports the stop; an interrupt ends planning quietly.
        if (planning_stopped.load() || stream.stopped()) break;

        const double s = distance_ratios[i];
        Eigen::Matrix4d T_interp = T_current;
        if (is_rotation) {
          const Eigen::AngleAxisd turn(direction.norm() * s, direction.normalized());
          T_interp.template topLeftCorner<3, 3>() = turn.toRotationMatrix() * R_current;
        } else {
          T_interp.template block<3, 1>(0, 3) += direction * s;
        }
        const std::vector<zuvo::ctrl::PoseTarget> targets = {ikTarget(ee_link, T_interp)};
        // Each point is solved from the one before, on this thread alone.
        setKinematicState(prev_q);
        VecD q_next;
        if (!solveIk(base_link, targets, settings, q_next)) {
          LOG(WARNING) << "轨迹点 " << i << " IK求解失败，停止规划";
          raise(execution_failed);
          break;
        }
        const double dt = time_points[i] - prev_time;
        VecD q_vel = dt > 0.0 ? VecD((q_next - prev_q) / dt) : VecD::Zero();
        const int too_fast = jointOverVelocityLimit(q_vel, qd_limit);
        if (too_fast >= 0) {
          LOG(WARNING) << "speedL: joint " << joint_names_[static_cast<size_t>(too_fast)]
                       << " would exceed its velocity limit at point " << i;
          raise(execution_failed);
          break;
        }
        // The profile ends at rest, and the last point is then held.
        if (i == num_points) q_vel.setZero();

        {
          std::unique_lock<std::mutex> lock(queue_mutex);
          const auto deadline = Clock::now() + detail::kJogRoomWait;
          const auto ready = [&] {
            return trajectory_queue.size() < MAX_QUEUE_SIZE || execution_failed.load() ||
                   planning_stopped.load() || stream.stopped();
          };
          while (!ready()) {
            if (Clock::now() >= deadline) {
              throw std::runtime_error("speedL: the executor took no point within 5 s");
            }
            queue_cv.wait_until(lock, std::min(deadline, Clock::now() + detail::kJogWaitSlice));
          }
          if (execution_failed.load() || planning_stopped.load() || stream.stopped()) break;
          trajectory_queue.emplace(q_next, q_vel);
          ++planned_points;
          prev_q = q_next;
          prev_time = time_points[i];
          LOG(INFO) << "规划点 " << i << " 已加入队列，当前队列大小: " << trajectory_queue.size();
        }
        queue_cv.notify_all();
        if (planned_points.load() - executed_points.load() > detail::kJogLookAhead) {
          std::this_thread::sleep_for(detail::kJogThrottle);
        }
      }
    } catch (const std::exception& e) {
      LOG(ERROR) << "轨迹规划错误: " << e.what();
      raise(execution_failed);
    } catch (...) {
      LOG(ERROR) << "轨迹规划错误: unknown exception";
      raise(execution_failed);
    }

    raise(planning_completed);
    LOG(INFO) << "轨迹规划完成，共规划 " << planned_points.load() << " 个轨迹点";
    control_thread.join();

    // The kinematic state follows the last point streamed.
    if (executed_any) setKinematicState(last_executed);
    if (stopped) {
      stream.brake();
      throw std::runtime_error("speedL: stopped by eStop");
    }
    if (execution_failed.load()) {
      // No joint keeps the velocity offset of its last set-point.
      stream.hold();
      LOG(ERROR) << "speedL执行失败";
      rsm_ = ROBOT_ERROR;
      throw std::runtime_error("speedL execution failed");
    }
    if (interrupted) {
      stream.hold();
      LOG(INFO) << "speedL: Interrupted by external command";
      rsm_ = ROBOT_READY;
      return;
    }
    LOG(INFO) << "speedL轨迹执行成功完成";
  } catch (const std::exception& e) {
    LOG(ERROR) << "speedL失败: " << e.what();
    rsm_ = ROBOT_ERROR;
    throw std::runtime_error(std::string("speedL error: ") + e.what());
  }
}

}  // namespace device
}  // namespace zuvo
