#include "runtime/lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace telvaro::runtime {
namespace {

using namespace std::chrono_literals;

// root <- child <- grandchild, and a sibling of child: firing a signal fires
// what derives from it, never its parent or its siblings.
TEST(StopSignal, FiringReachesDerivedSignalsOnly) {
  struct Case {
    const char* name;
    int fire;  // index of the signal fired: 0 root, 1 child, 2 grandchild, 3 sibling
    bool fired[4];
  };
  const Case cases[] = {
      {"root", 0, {true, true, true, true}},
      {"child", 1, {false, true, true, false}},
      {"grandchild", 2, {false, false, true, false}},
      {"sibling", 3, {false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = std::make_shared<StopSignal>();
    auto child = StopSignal::Derive(root);
    auto grandchild = StopSignal::Derive(child);
    auto sibling = StopSignal::Derive(root);
    StopSignal* all[] = {root.get(), child.get(), grandchild.get(), sibling.get()};
    for (auto* s : all) EXPECT_FALSE(s->Fired());
    all[c.fire]->Fire();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(all[i]->Fired(), c.fired[i]) << i;
  }
}

TEST(TaskCounter, WaitZeroWaitsForTheLastTask) {
  TaskCounter wg;
  EXPECT_TRUE(wg.WaitZero(0ns)) << "no task yet";
  wg.Add();
  wg.Add();
  EXPECT_EQ(wg.Count(), 2);
  EXPECT_FALSE(wg.WaitZero(10ms));
  std::thread worker([&] {
    wg.Done();
    std::this_thread::sleep_for(20ms);
    wg.Done();
  });
  EXPECT_TRUE(wg.WaitZero(10s));
  EXPECT_EQ(wg.Count(), 0);
  worker.join();
}

}  // namespace
}  // namespace telvaro::runtime
