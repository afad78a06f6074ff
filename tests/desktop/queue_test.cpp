// The UI queue as background tasks see it: post waits for room and gives up once the window's
// token is cancelled. Draining it is the window's part (the window tests).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "desktop/ui.h"

namespace corvane::desktop {
namespace {

using namespace std::chrono_literals;

// Fills the queue to capacity with functions that record their number.
void fill(UI& u, std::vector<int>& ran) {
  for (int i = 0; i < static_cast<int>(UI::kQueueCapacity); i++) post(u, [&ran, i] { ran.push_back(i); });
}

std::function<void()> takeFront(UI& u) {
  std::lock_guard lk(u.queueMu);
  auto fn = std::move(u.queue.front());
  u.queue.pop_front();
  u.queueRoom.notify_all();
  return fn;
}

TEST(UIQueue, PostWaitsWhileFullAndKeepsTheOrder) {
  UI u;
  std::vector<int> ran;
  fill(u, ran);
  std::atomic<bool> posted = false;
  std::thread late([&] {
    post(u, [&ran] { ran.push_back(-1); });
    posted = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(posted);
  takeFront(u)();
  late.join();
  EXPECT_TRUE(posted);
  while (!u.queue.empty()) takeFront(u)();
  ASSERT_EQ(ran.size(), UI::kQueueCapacity + 1);
  for (size_t i = 0; i < UI::kQueueCapacity; i++) EXPECT_EQ(ran[i], static_cast<int>(i));
  EXPECT_EQ(ran.back(), -1);
}

TEST(UIQueue, CancelledTokenReleasesAWaitingPostAndDropsLaterOnes) {
  UI u;
  std::vector<int> ran;
  fill(u, ran);
  std::atomic<bool> posted = false;
  std::thread late([&] {
    post(u, [] {});
    posted = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(posted);
  u.ctx.Cancel();
  late.join();
  EXPECT_TRUE(posted);
  EXPECT_EQ(u.queue.size(), UI::kQueueCapacity);
  takeFront(u);
  post(u, [] {});
  EXPECT_EQ(u.queue.size(), UI::kQueueCapacity - 1);
}

}  // namespace
}  // namespace corvane::desktop
