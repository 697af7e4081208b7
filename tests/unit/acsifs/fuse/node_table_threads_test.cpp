// The names the kernel knows, asked from many workers at once: lookups of the same names, forgets
// and paths meet on one table, and every node is counted exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "acsifs/fuse/node_table.h"

namespace {

using acs::ifs::kRootNode;
using acs::ifs::NodeId;
using acs::ifs::NodeTable;
using acs::ifs::Path;

// Each worker looks up, by turns, the same few names in one folder, checks the path of what it got,
// and forgets it again. A lookup counted on a node that a forget ends meanwhile would leave the
// worker a node with no path, or a table that never empties.
TEST(NodeTableThreads, LookupsAndForgetsOfTheSameNamesKeepEveryNodeCounted) {
  NodeTable t;
  const NodeId dir = t.add_lookup(kRootNode, "DIR");
  constexpr int kWorkers = 8, kRounds = 3000;
  const std::vector<std::string> names = {"a", "b", "a-rather-long-name-that-no-string-keeps-inline.txt"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string& name = names[static_cast<std::size_t>(i + w) % names.size()];
        const NodeId n = t.add_lookup(dir, name);
        Path p;
        if (!t.path(n, p) || p != Path{"DIR", name}) ++wrong;
        t.forget(n, 1);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(t.size(), 2u) << "only the root and the folder are left";
  t.forget(dir, 1);
  EXPECT_EQ(t.size(), 1u);
}

// Renames and unlinks change the table's shape while other workers read paths: a path read is
// always one the entry had, never a mix.
TEST(NodeTableThreads, PathsReadDuringRenamesAreWhole) {
  NodeTable t;
  const NodeId a = t.add_lookup(kRootNode, "A");
  const NodeId b = t.add_lookup(kRootNode, "B");
  const NodeId f = t.add_lookup(a, "F");
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!done) {
        Path p;
        if (!t.path(f, p) || (p != Path{"A", "F"} && p != Path{"B", "G"})) ++wrong;
      }
    });
  for (int i = 0; i < 2000; ++i) {
    t.renamed(a, "F", b, "G");
    t.renamed(b, "G", a, "F");
  }
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  t.unlinked(a, "F");
  Path p;
  EXPECT_FALSE(t.path(f, p));
}

}  // namespace
