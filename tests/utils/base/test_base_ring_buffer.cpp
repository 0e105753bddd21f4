/*
 * Exercises SPMCRingBuffer from one thread for order, refusal when full, wrap-around, clearing and
 * zero capacity, then with one producer and three consumers. In the threaded test each element
 * carries its number both as text and as a double, so a half-copied one is noticed. Consumers
 * record into separate vectors, which are merged after the joins.
 */
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "utils/base/include/ring_buffer.h"

namespace zuvo {
namespace {

struct Command {
  std::string joint_name;
  double vel;
};

TEST(SPMCRingBuffer, FifoFullAndClear) {
  SPMCRingBuffer<Command> rb(3);
  EXPECT_TRUE(rb.empty());
  EXPECT_FALSE(rb.pop().has_value());
  EXPECT_FALSE(rb.getLast().has_value());

  EXPECT_TRUE(rb.push({"a", 1.0}));
  EXPECT_TRUE(rb.push({"b", 2.0}));
  EXPECT_TRUE(rb.push({"c", 3.0}));
  EXPECT_TRUE(rb.full());
  EXPECT_FALSE(rb.push({"d", 4.0}));  // refused, nothing overwritten
  EXPECT_EQ(rb.size(), 3u);
  EXPECT_EQ(rb.getLast()->joint_name, "c");

  size_t index = 99;
  auto first = rb.pop(index);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->joint_name, "a");
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(rb.push({"d", 4.0}));  // wraps into the freed slot
  for (const char* expected : {"b", "c", "d"}) {
    auto item = rb.pop();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->joint_name, expected);
  }
  EXPECT_TRUE(rb.empty());
  // Both counters run on past the capacity: four accepted pushes and four pops leave them at 4,
  // not at 4 mod 3 = 1. Only clear() below takes them back to 0.
  EXPECT_EQ(rb.getHead(), 4u);
  EXPECT_EQ(rb.getTail(), 4u);

  EXPECT_TRUE(rb.push({"e", 5.0}));
  EXPECT_TRUE(rb.push({"f", 6.0}));
  rb.clear();
  EXPECT_EQ(rb.getHead(), 0u);
  EXPECT_EQ(rb.getTail(), 0u);
  EXPECT_TRUE(rb.empty());
  EXPECT_FALSE(rb.pop().has_value());
  EXPECT_TRUE(rb.push({"g", 7.0}));
  EXPECT_EQ(rb.pop()->vel, 7.0);
}

TEST(SPMCRingBuffer, ZeroCapacityHoldsNothing) {
  SPMCRingBuffer<Command> rb(0);
  EXPECT_FALSE(rb.push({"a", 1.0}));
  EXPECT_FALSE(rb.pop().has_value());
  EXPECT_FALSE(rb.getLast().has_value());
  EXPECT_TRUE(rb.empty());
  rb.clear();
}

// One producer, several consumers: every element arrives exactly once.
TEST(SPMCRingBuffer, ConcurrentConsumersReceiveEachElementOnce) {
  constexpr int kCount = 20000;
  constexpr int kConsumers = 3;
  SPMCRingBuffer<Command> rb(8);
  std::atomic<bool> done{false};
  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    // The index c is copied because the loop goes on changing it. The outer vector already has its
    // full size, so the consumers need no lock.
    consumers.emplace_back([&, c] {
      for (;;) {
        auto item = rb.pop();
        if (item) {
          EXPECT_EQ(item->joint_name, "j" + std::to_string(static_cast<int>(item->vel)));
          received[c].push_back(static_cast<int>(item->vel));
        } else if (done.load()) {
          // The order of checks matters: done is set after the last push, so a buffer found empty
          // once done is seen stays empty. Leaving on a failed pop alone could quit between two
          // pushes.
          if (rb.empty()) break;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (int i = 0; i < kCount; ++i) {
    const Command cmd{"j" + std::to_string(i), static_cast<double>(i)};
    while (!rb.push(cmd)) std::this_thread::yield();
  }
  done.store(true);
  for (auto& t : consumers) t.join();

  std::vector<int> all;
  for (const auto& r : received) {
    EXPECT_TRUE(std::is_sorted(r.begin(), r.end()));  // each consumer sees FIFO order
    all.insert(all.end(), r.begin(), r.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kCount));
  // A lost element paired with a duplicate would keep the count right, but would shift some value
  // off its index.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace zuvo
