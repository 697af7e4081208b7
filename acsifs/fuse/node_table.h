// The names the kernel knows on the mount: the FUSE node numbers it holds and the path of each.
//
// One node per (folder node, name as the kernel spelled it), so two spellings of one entry are two
// nodes that both resolve to it, and no folder is ever aliased. A node lives while the kernel holds
// lookups of it: each lookup (or create, or mkdir) adds one, a forget takes its count away, and at
// none the node is gone. An unlink, rmdir or rename takes the name away at once: the node stays for
// the lookups the kernel still holds, but has no path any more, and neither has anything under it.
// Safe to use from many threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "acsifs/backing/backing_fs.h"

namespace acs::ifs {

using NodeId = std::uint64_t;
inline constexpr NodeId kRootNode = 1;  // the root folder, FUSE_ROOT_ID: never forgotten

class NodeTable {
 public:
  NodeTable();

  // The node of `name` in folder node `parent`, with one lookup more; a new node when that
  // spelling has none.
  NodeId add_lookup(NodeId parent, const std::string& name);
  // The kernel forgets n lookups of the node.
  void forget(NodeId node, std::uint64_t n);
  // The names from the root down to the node; false for a node that is gone or has no path.
  bool path(NodeId node, Path& out) const;
  // The name is gone from the folder (unlink, rmdir).
  void unlinked(NodeId parent, const std::string& name);
  // The entry of `name` in `parent` is now `new_name` in `new_parent`. A node of the new spelling
  // names the moved entry from then on only if it is the moved node itself.
  void renamed(NodeId parent, const std::string& name, NodeId new_parent, const std::string& new_name);

  // Nodes known now, the root included.
  std::size_t size() const;

 private:
  // Every request reads the table (a path, a lookup of a name known already), few change its shape
  // (a new node, a node gone, an unlink, a rename): readers share the lock, and a lookup of a known
  // name counts itself on the node's own counter.
  struct Node {
    Node(NodeId p, std::string n, std::uint64_t l) : parent(p), name(std::move(n)), lookups(l) {}
    NodeId parent = 0;
    std::string name;
    std::atomic<std::uint64_t> lookups{0};
    bool linked = true;
  };
  // A name in a folder, found without making a string of the name asked for.
  struct ChildKey {
    NodeId parent;
    std::string name;
  };
  struct ChildRef {
    NodeId parent;
    std::string_view name;
  };
  struct ChildHash {
    using is_transparent = void;
    std::size_t operator()(const ChildRef& k) const {
      return std::hash<std::string_view>()(k.name) ^ (std::hash<NodeId>()(k.parent) * 0x9E3779B97F4A7C15ull);
    }
    std::size_t operator()(const ChildKey& k) const { return (*this)(ChildRef{k.parent, k.name}); }
  };
  struct ChildEqual {
    using is_transparent = void;
    static ChildRef ref(const ChildKey& k) { return {k.parent, k.name}; }
    static ChildRef ref(const ChildRef& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return ref(a).parent == ref(b).parent && ref(a).name == ref(b).name;
    }
  };
  void erase_child(NodeId parent, std::string_view name);  // with mu_ held alone

  mutable std::shared_mutex mu_;
  std::unordered_map<NodeId, Node> nodes_;
  std::unordered_map<ChildKey, NodeId, ChildHash, ChildEqual> children_;
  NodeId next_ = kRootNode + 1;
};

}  // namespace acs::ifs
