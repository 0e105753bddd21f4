// One model shared by several threads, each with its own state: the model keeps no
// mutable data, so every thread gets the results a lone thread gets.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/utils/dynamics/test_dynamics_robot_support.h"
#include "utils/dynamics/include/robot.h"

namespace zuvo {
namespace dyn {
namespace {

// Builds one const model, computes the expected body Jacobians on the main thread, then lets four
// threads recompute them at the same time. Each thread makes its own state, since SetQ and the
// forward kinematics write into it, and shares the model, the input list and the expected list
// read-only. Forward kinematics has to follow each SetQ, before the Jacobian is read.
TEST(DynamicsRobotThreads, StatesOnSeveralThreadsShareOneModel) {
  constexpr int kDof = 20;
  const Robot<kDof> robot(test::LoadFixture<kDof>());
  const LinkIdx base = robot.GetLinkIdx("PELVIS_S");
  const LinkIdx tool = robot.GetLinkIdx("R_TOOL");
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;

  std::vector<Eigen::Matrix<double, kDof, 1>> qs;
  std::mt19937 rng(31);
  for (int k = 0; k < kRounds; ++k) qs.push_back(test::RandomQ<kDof>(rng));
  std::vector<Eigen::Matrix<double, 6, kDof>> expected;
  {
    const auto state = robot.MakeState(std::vector<std::string>{}, std::vector<std::string>{});
    for (const auto& q : qs) {
      state->SetQ(q);
      robot.ComputeForwardKinematics(state);
      expected.push_back(robot.GetBodyJacobian(state, base, tool));
    }
  }

  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto state = robot.MakeState(std::vector<std::string>{}, std::vector<std::string>{});
      for (int k = 0; k < kRounds; ++k) {
        // Thread 1 starts at entry 37 and wraps to 0 at k = 163, so threads tend to work on
        // different inputs while each still covers all 200.
        const int r = (k + 37 * t) % kRounds;
        state->SetQ(qs[r]);
        robot.ComputeForwardKinematics(state);
        // Exact comparison: equal inputs must give equal bits.
        if (robot.GetBodyJacobian(state, base, tool) != expected[r]) ++mismatches[t];
        robot.GetTransformation(state, base, tool);
        robot.ComputeGravityTerm(state);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace dyn
}  // namespace zuvo
