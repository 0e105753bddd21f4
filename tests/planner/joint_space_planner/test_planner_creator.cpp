/*
 * Checks how planners are handed out and what they hold before and after configuration. The
 * creator returns one shared planner per supported type, so settings made through one pointer are
 * seen through the others and outlast a single test. The remaining tests construct their own
 * planners, which keeps them independent of that shared state.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "planner/joint_space_planner/include/joint_space_planner_creator.h"
#include "planner/joint_space_planner/include/toppra_bspline.h"
#include "tests/planner/joint_space_planner/planner_test_peer.h"

namespace zuvo {
namespace {

using Peer = ToppraBSplineTestPeer;

TEST(PlannerCreator, SameTypeGivesTheSharedPlanner) {
  auto a = JointSpacePlannerCreator::create(TOPPRA_BSPLINE);
  auto b = JointSpacePlannerCreator::create(TOPPRA_BSPLINE);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), b.get());
  auto* toppra = dynamic_cast<ToppraBSpline*>(a.get());
  ASSERT_NE(toppra, nullptr);

  a->setPathType(PathType::Linear);
  EXPECT_EQ(Peer::pathType(*dynamic_cast<ToppraBSpline*>(b.get())), PathType::Linear);
  // The shared planner is left at Quintic, the same type a new planner starts with, so this test
  // does not leave a Linear setting behind.
  b->setPathType(PathType::Quintic);
  EXPECT_EQ(Peer::pathType(*toppra), PathType::Quintic);
}

TEST(PlannerCreator, UnknownTypesGiveNullEveryTime) {
  for (auto type : {JOINT_SPACE_PLANNER_UNKNOWN, static_cast<JointSpacePlannerType>(7)}) {
    EXPECT_EQ(JointSpacePlannerCreator::create(type), nullptr) << type;
    // The second request checks that an earlier null answer does not change what the creator
    // returns later.
    EXPECT_EQ(JointSpacePlannerCreator::create(type), nullptr) << type;
  }
}

TEST(PlannerCreator, ConcurrentFirstRequestsShareOnePlanner) {
  // A type no other test asks for, so the first request happens here.
  const auto type = static_cast<JointSpacePlannerType>(42);
  constexpr int kThreads = 8;
  // Both vectors get their full size up front, so each thread writes only its own slot and no lock
  // is needed; growing them from the threads would be a data race.
  std::vector<std::shared_ptr<JointSpacePlanner>> got(kThreads);
  std::vector<std::shared_ptr<JointSpacePlanner>> shared(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes i while the threads run.
    threads.emplace_back([&, i] {
      got[i] = JointSpacePlannerCreator::create(type);
      shared[i] = JointSpacePlannerCreator::create(TOPPRA_BSPLINE);
    });
  }
  // Results are read only after all threads have been joined.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(got[i], nullptr);
    EXPECT_EQ(shared[i].get(), shared[0].get());
  }
}

TEST(PlannerDefaults, NewToppraPlanner) {
  ToppraBSpline planner;
  EXPECT_EQ(Peer::pathType(planner), PathType::Quintic);
  EXPECT_EQ(Peer::gridSize(planner), 150);
  EXPECT_EQ(Peer::gridSizeHigh(planner), 300);
  EXPECT_TRUE(Peer::vMax(planner).empty());
  EXPECT_TRUE(Peer::aMax(planner).empty());
  EXPECT_EQ(Peer::pathType(ToppraBSpline(PathType::Natural)), PathType::Natural);
}

TEST(PlannerDefaults, SettersStoreValuesUnchecked) {
  ToppraBSpline planner;
  // Neither zero nor a negative size is rejected or adjusted at this point.
  planner.setGridSizes(0, -5);
  EXPECT_EQ(Peer::gridSize(planner), 0);
  EXPECT_EQ(Peer::gridSizeHigh(planner), -5);
  // Three velocity limits against one acceleration limit: the setter does not compare the lengths.
  planner.setSymmetricLimits({1.0, 2.0, 3.0}, {4.0});
  EXPECT_EQ(Peer::vMax(planner), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_EQ(Peer::aMax(planner), (std::vector<double>{4.0}));
  planner.setPathType(PathType::CubicHermite);
  EXPECT_EQ(Peer::pathType(planner), PathType::CubicHermite);
}

TEST(PlannerBase, ReportsEveryOperationUnsupported) {
  JointSpacePlanner base(PathType::Quintic);
  TrajPtr traj;
  EXPECT_FALSE(base.plan({0.0, 0.0}, {1.0, 1.0}, traj));
  // The nested list selects the waypoint overload, the call above the start and goal one.
  EXPECT_FALSE(base.plan({{0.0}, {1.0}, {2.0}}, traj));
  EXPECT_EQ(traj, nullptr);

  // An existing trajectory stays where it was.
  ToppraBSpline planner;
  TrajPtr planned;
  ASSERT_TRUE(planner.plan({0.0}, {1.0}, planned));
  // Both pointers refer to one trajectory, so the comparison below detects a base call that resets
  // or replaces its output.
  TrajPtr kept = planned;
  EXPECT_FALSE(base.plan({0.0}, {1.0}, kept));
  EXPECT_EQ(kept, planned);

  // A real trajectory is passed, so the empty result comes from the base class and not from a null
  // input.
  EXPECT_TRUE(base.sampleTrajectory(planned, 0.001).empty());

  // The process id keeps test runs in parallel from sharing a file name, and the removal below
  // ensures that a leftover file cannot be mistaken for output.
  const auto file = std::filesystem::temp_directory_path() /
                    ("planner_base_" + std::to_string(::getpid()) + ".csv");
  std::filesystem::remove(file);
  TrajSample s;
  s.q = s.qd = s.qdd = Eigen::VectorXd::Zero(1);
  EXPECT_FALSE(base.writeTrajectoryCsv(file.string(), {s}));
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace zuvo
