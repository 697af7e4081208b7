// The files whose pages the kernel may hold: which are remembered, which a drop reaches, and when
// one is let go.
#include "acsifs/fuse/kernel_pages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace acs::ifs {
namespace {

using Node = KernelPages::Node;

// A kernel that knows some nodes: a drop or probe of another answers -ENOENT.
struct FakeKernel {
  std::set<Node> known;
  std::vector<Node> asked;
  int operator()(Node n) {
    asked.push_back(n);
    return known.count(n) ? 0 : -ENOENT;
  }
};

TEST(KernelPages, ADropReachesEveryOpenedNodeUntilTheKernelForgetsIt) {
  KernelPages pages;
  FakeKernel k{{5, 6, 7}, {}};
  EXPECT_EQ(pages.drop(std::ref(k)), 0u) << "nothing opened, nothing to drop";
  EXPECT_FALSE(pages.opened(5, 1));
  EXPECT_FALSE(pages.opened(6, 2));
  EXPECT_TRUE(pages.opened(6, 3)) << "two handles of one node: the second finds it held";
  EXPECT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages.drop(std::ref(k)), 2u);
  // Closed handles leave the node remembered: its pages may stay in the kernel.
  pages.closed(5, 1);
  pages.closed(6, 2);
  pages.closed(6, 3);
  EXPECT_EQ(pages.drop(std::ref(k)), 2u);
  // The kernel forgets node 5: the next drop finds it gone and lets it go.
  k.known.erase(5);
  k.asked.clear();
  EXPECT_EQ(pages.drop(std::ref(k)), 1u);
  EXPECT_EQ(pages.size(), 1u);
  k.asked.clear();
  pages.drop(std::ref(k));
  EXPECT_EQ(k.asked, std::vector<Node>{6});
}

TEST(KernelPages, ANodeOpenedWhileTheDropRanOrStillHeldIsKept) {
  KernelPages pages;
  pages.opened(9, 1);
  pages.closed(9, 1);
  // The kernel answers that it no longer knows node 9, but 9 is opened again during the drop.
  EXPECT_EQ(pages.drop([&](Node n) {
    pages.opened(n, 2);
    return -ENOENT;
  }),
            0u);
  EXPECT_EQ(pages.size(), 1u) << "opened again: still remembered";
  // A node with a handle open is never let go, whatever the kernel says.
  pages.drop([](Node) { return -ENOENT; });
  EXPECT_EQ(pages.size(), 1u);
  pages.closed(9, 2);
  pages.drop([](Node) { return -ENOENT; });
  EXPECT_EQ(pages.size(), 0u);
}

TEST(KernelPages, AForgottenNodeIsProbedOnlyWhenNothingHoldsIt) {
  KernelPages pages;
  int probes = 0;
  auto gone = [&](Node) {
    ++probes;
    return -ENOENT;
  };
  pages.forgotten(3, gone);
  EXPECT_EQ(probes, 0) << "a node never opened is not asked about";
  pages.opened(3, 4);
  pages.forgotten(3, gone);
  EXPECT_EQ(probes, 0) << "a held node is not asked about";
  EXPECT_EQ(pages.open_handle(3), std::optional<KernelPages::Sfn>(4));
  pages.closed(3, 4);
  EXPECT_EQ(pages.open_handle(3), std::nullopt);
  pages.forgotten(3, [&](Node) {
    ++probes;
    return 0;  // the kernel still knows it (it forgot only some lookups)
  });
  EXPECT_EQ(pages.size(), 1u);
  pages.forgotten(3, gone);
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(pages.size(), 0u);
}

TEST(KernelPages, OtherFailuresOfADropKeepTheNode) {
  KernelPages pages;
  pages.opened(1, 1);
  pages.closed(1, 1);
  EXPECT_EQ(pages.drop([](Node) { return -EBADF; }), 0u) << "the session has ended";
  EXPECT_EQ(pages.size(), 1u);
}

}  // namespace
}  // namespace acs::ifs
