// The names the kernel knows on the mount: lookups, forgets, unlinks and renames, and the path each
// node then has.
#include "acsifs/fuse/node_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using acs::ifs::kRootNode;
using acs::ifs::NodeId;
using acs::ifs::NodeTable;
using acs::ifs::Path;

// One step of a scenario. Nodes are named by labels; "/" is the root.
struct Step {
  enum Kind {
    lookup,    // node = lookup of name in parent
    forget,    // forget n lookups of node
    unlinked,  // name gone from parent
    renamed,   // name in parent becomes name2 in parent2
    path_is,   // node's path is want ("a/b"; "" for the root)
    no_path,   // node has no path
    same_as,   // lookup of name in parent answers node itself (and is forgotten again)
    again,     // one lookup more of name in parent, which answers node itself
    size_is,   // nodes known, the root included
  } kind;
  std::string node, parent, name, parent2, name2;
  std::uint64_t n = 0;
  std::string want;
};

Step lookup(std::string node, std::string parent, std::string name) {
  return {Step::lookup, node, parent, name, "", "", 0, ""};
}
Step forget(std::string node, std::uint64_t n) { return {Step::forget, node, "", "", "", "", n, ""}; }
Step unlinked(std::string parent, std::string name) {
  return {Step::unlinked, "", parent, name, "", "", 0, ""};
}
Step renamed(std::string parent, std::string name, std::string parent2, std::string name2) {
  return {Step::renamed, "", parent, name, parent2, name2, 0, ""};
}
Step path_is(std::string node, std::string want) { return {Step::path_is, node, "", "", "", "", 0, want}; }
Step no_path(std::string node) { return {Step::no_path, node, "", "", "", "", 0, ""}; }
Step same_as(std::string node, std::string parent, std::string name) {
  return {Step::same_as, node, parent, name, "", "", 0, ""};
}
Step again(std::string node, std::string parent, std::string name) {
  return {Step::again, node, parent, name, "", "", 0, ""};
}
Step size_is(std::uint64_t n) { return {Step::size_is, "", "", "", "", "", n, ""}; }

std::string joined(const Path& p) {
  std::string s;
  for (const auto& n : p) s += (s.empty() ? "" : "/") + n;
  return s;
}

struct Scenario {
  const char* why;
  std::vector<Step> steps;
};

TEST(NodeTable, LookupForgetUnlinkAndRename) {
  const Scenario scenarios[] = {
      {"a lookup names a node from the root down",
       {lookup("d", "/", "Dir"), lookup("f", "d", "File.txt"), path_is("f", "Dir/File.txt"),
        path_is("d", "Dir"), path_is("/", ""), size_is(3)}},
      {"one spelling is one node, another spelling another node",
       {lookup("a", "/", "x"), same_as("a", "/", "x"), lookup("b", "/", "X"), path_is("b", "X"), size_is(3)}},
      {"a node lives while the kernel holds a lookup of it",
       {lookup("a", "/", "f"), again("a", "/", "f"), forget("a", 1), path_is("a", "f"), forget("a", 1),
        no_path("a"), size_is(1), lookup("b", "/", "f"), path_is("b", "f")}},
      {"forgetting more than was looked up ends the node",
       {lookup("a", "/", "f"), forget("a", 5), no_path("a"), size_is(1)}},
      {"the root is never forgotten", {forget("/", 10), path_is("/", ""), size_is(1)}},
      {"an unlinked name goes at once, the node stays for its lookups, nothing under it has a path",
       {lookup("d", "/", "d"), lookup("f", "d", "f"), unlinked("/", "d"), no_path("d"), no_path("f"),
        size_is(3), lookup("d2", "/", "d"), path_is("d2", "d"),
        // The old node going must not take the new one's name with it.
        forget("f", 1), forget("d", 1), same_as("d2", "/", "d"), path_is("d2", "d"), size_is(2)}},
      {"unlinking a name nobody looked up changes nothing",
       {lookup("a", "/", "a"), unlinked("/", "b"), path_is("a", "a"), size_is(2)}},
      {"a rename moves the node and everything under it",
       {lookup("d", "/", "Old"), lookup("f", "d", "f"), renamed("/", "Old", "/", "New"), path_is("d", "New"),
        path_is("f", "New/f"), same_as("d", "/", "New"), lookup("o", "/", "Old"), path_is("o", "Old"),
        size_is(4)}},
      {"a rename into another folder",
       {lookup("a", "/", "a"), lookup("s", "/", "sub"), renamed("/", "a", "s", "b"), path_is("a", "sub/b"),
        same_as("a", "s", "b")}},
      {"a change of case takes the name from the node of the new spelling",
       {lookup("a", "/", "a"), lookup("A", "/", "A"), renamed("/", "a", "/", "A"), path_is("a", "A"),
        no_path("A"), same_as("a", "/", "A"), forget("A", 1), path_is("a", "A"), size_is(2)}},
      {"a rename to the same spelling changes nothing",
       {lookup("a", "/", "a"), renamed("/", "a", "/", "a"), path_is("a", "a"), same_as("a", "/", "a")}},
      {"a renamed node still goes when it is forgotten",
       {lookup("a", "/", "a"), renamed("/", "a", "/", "b"), forget("a", 1), no_path("a"), size_is(1),
        lookup("b", "/", "b"), path_is("b", "b")}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.why);
    NodeTable t;
    std::map<std::string, NodeId> ids = {{"/", kRootNode}};
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& s = sc.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      Path p;
      switch (s.kind) {
        case Step::lookup: {
          NodeId id = t.add_lookup(ids.at(s.parent), s.name);
          for (const auto& [label, known] : ids) {
            if (label != s.node) {
              EXPECT_NE(id, known) << "a new node: " << s.node << " is not " << label;
            }
          }
          ids[s.node] = id;
          break;
        }
        case Step::forget: t.forget(ids.at(s.node), s.n); break;
        case Step::unlinked: t.unlinked(ids.at(s.parent), s.name); break;
        case Step::renamed: t.renamed(ids.at(s.parent), s.name, ids.at(s.parent2), s.name2); break;
        case Step::path_is:
          ASSERT_TRUE(t.path(ids.at(s.node), p)) << s.node;
          EXPECT_EQ(joined(p), s.want) << s.node;
          break;
        case Step::no_path: EXPECT_FALSE(t.path(ids.at(s.node), p)) << s.node << " is " << joined(p); break;
        case Step::same_as: {
          NodeId id = t.add_lookup(ids.at(s.parent), s.name);
          EXPECT_EQ(id, ids.at(s.node)) << s.name;
          t.forget(id, 1);
          break;
        }
        case Step::again: EXPECT_EQ(t.add_lookup(ids.at(s.parent), s.name), ids.at(s.node)) << s.name; break;
        case Step::size_is: EXPECT_EQ(t.size(), s.n); break;
      }
    }
  }
}

TEST(NodeTable, AnUnknownNodeHasNoPathAndForgettingItChangesNothing) {
  NodeTable t;
  Path p{"junk"};
  EXPECT_FALSE(t.path(12345, p));
  t.forget(12345, 1);
  EXPECT_EQ(t.size(), 1u);
  ASSERT_TRUE(t.path(kRootNode, p));
  EXPECT_TRUE(p.empty());
}

}  // namespace
