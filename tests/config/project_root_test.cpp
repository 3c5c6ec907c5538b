#include "config/project_root.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vorkel::config {
namespace {

// Each test runs in a process of its own, so nothing has set the root yet.
TEST(ProjectRoot, EmptyUntilSet) { EXPECT_EQ(ProjectRoot(), ""); }

TEST(ProjectRoot, ReadersSeeWholeValues) {
  const std::string a = "/srv/vorkel";
  const std::string b = "/opt/monitoring/vorkel-instance";
  SetProjectRoot(a);
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::string root = ProjectRoot();
        ASSERT_TRUE(root == a || root == b) << root;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) SetProjectRoot(i % 2 ? a : b);
  for (auto& r : readers) r.join();
  SetProjectRoot(b);
  EXPECT_EQ(ProjectRoot(), b);
}

}  // namespace
}  // namespace vorkel::config
