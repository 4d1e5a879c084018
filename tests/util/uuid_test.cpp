#include "util/uuid.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace telvaro::util {
namespace {

// The value of hex digit `c`, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Canonical lower-case form, version 4, variant 10, all distinct; and every
// one of the 122 random bits takes both values over a few thousand draws (a
// byte left out of the formatting or a stuck generator shows here).
void expectRandomVersion4(const std::vector<std::string>& drawn) {
  std::vector<int> ones(128, 0);
  for (const auto& u : drawn) {
    ASSERT_EQ(u.size(), 36u) << u;
    int bit = 0;
    for (size_t i = 0; i < u.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        ASSERT_EQ(u[i], '-') << u;
        continue;
      }
      const int v = hexValue(u[i]);
      ASSERT_GE(v, 0) << u;
      for (int b = 3; b >= 0; --b, ++bit) ones[static_cast<size_t>(bit)] += (v >> b) & 1;
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
  EXPECT_EQ(std::set<std::string>(drawn.begin(), drawn.end()).size(), drawn.size());
  const int n = static_cast<int>(drawn.size());
  for (int bit = 0; bit < 128; ++bit) {
    const bool fixed = (bit >= 48 && bit < 52) || bit == 64 || bit == 65;  // version and variant
    if (fixed) continue;
    EXPECT_GT(ones[static_cast<size_t>(bit)], n / 4) << "bit " << bit;
    EXPECT_LT(ones[static_cast<size_t>(bit)], n * 3 / 4) << "bit " << bit;
  }
}

TEST(UUID, RandomVersion4OneByOneAndSorted) {
  constexpr size_t kDraws = 4000;
  std::vector<std::string> single;
  for (size_t i = 0; i < kDraws; ++i) single.push_back(NewUUID());
  expectRandomVersion4(single);

  const auto sorted = NewSortedUUIDs(kDraws);
  ASSERT_EQ(sorted.size(), kDraws);
  expectRandomVersion4(sorted);
  for (size_t i = 1; i < sorted.size(); ++i) ASSERT_LT(sorted[i - 1], sorted[i]) << i;
  EXPECT_TRUE(NewSortedUUIDs(0).empty());
}

// Threads and a forked child each draw their own sequence.
TEST(UUID, ThreadsAndForkedChildDrawDifferentSequences) {
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::string>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& out : drawn)
    threads.emplace_back([&out] {
      for (int i = 0; i < kPerThread; ++i) out.push_back(NewUUID());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : drawn) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), drawn.size() * kPerThread);

  (void)NewUUID();  // this thread's generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string u = NewUUID();
    const ssize_t w = ::write(fds[1], u.data(), u.size());
    ::_exit(w == static_cast<ssize_t>(u.size()) ? 0 : 1);
  }
  const std::string mine = NewUUID();
  char buf[36];
  ssize_t got = 0;
  while (got < 36) {
    const ssize_t n = ::read(fds[0], buf + got, sizeof(buf) - static_cast<size_t>(got));
    if (n <= 0) break;
    got += n;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_EQ(got, 36);
  EXPECT_NE(std::string(buf, 36), mine);
}

}  // namespace
}  // namespace telvaro::util
