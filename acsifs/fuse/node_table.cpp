#include "acsifs/fuse/node_table.h"

#include <algorithm>
#include <mutex>

namespace acs::ifs {

NodeTable::NodeTable() { nodes_.try_emplace(kRootNode, 0, "", 1); }

void NodeTable::erase_child(NodeId parent, std::string_view name) {
  auto it = children_.find(ChildRef{parent, name});
  if (it != children_.end()) children_.erase(it);
}

NodeId NodeTable::add_lookup(NodeId parent, const std::string& name) {
  {
    // A name known already: one lookup more, counted under the shared lock. A forget that would
    // end the node takes the lock alone, so the node cannot go meanwhile.
    std::shared_lock g(mu_);
    auto it = children_.find(ChildRef{parent, name});
    if (it != children_.end()) {
      nodes_.at(it->second).lookups.fetch_add(1);
      return it->second;
    }
  }
  std::unique_lock g(mu_);
  auto it = children_.find(ChildRef{parent, name});
  if (it != children_.end()) {
    nodes_.at(it->second).lookups.fetch_add(1);
    return it->second;
  }
  NodeId node = next_++;
  nodes_.try_emplace(node, parent, name, 1);
  children_.emplace(ChildKey{parent, name}, node);
  return node;
}

void NodeTable::forget(NodeId node, std::uint64_t n) {
  if (node == kRootNode) return;
  std::unique_lock g(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return;
  Node& x = it->second;
  const std::uint64_t had = x.lookups.load();
  x.lookups.store(had > n ? had - n : 0);
  if (had <= n) {
    if (x.linked) erase_child(x.parent, x.name);
    nodes_.erase(it);
  }
}

bool NodeTable::path(NodeId node, Path& out) const {
  std::shared_lock g(mu_);
  out.clear();
  while (node != kRootNode) {
    auto it = nodes_.find(node);
    if (it == nodes_.end() || !it->second.linked) return false;
    out.push_back(it->second.name);
    node = it->second.parent;
  }
  std::reverse(out.begin(), out.end());
  return true;
}

void NodeTable::unlinked(NodeId parent, const std::string& name) {
  std::unique_lock g(mu_);
  auto it = children_.find(ChildRef{parent, name});
  if (it == children_.end()) return;
  nodes_.at(it->second).linked = false;
  children_.erase(it);
}

void NodeTable::renamed(NodeId parent, const std::string& name, NodeId new_parent,
                        const std::string& new_name) {
  std::unique_lock g(mu_);
  auto it = children_.find(ChildRef{parent, name});
  auto target = children_.find(ChildRef{new_parent, new_name});
  if (it != children_.end() && it == target) return;  // the same spelling: nothing moves
  if (target != children_.end()) {
    nodes_.at(target->second).linked = false;
    children_.erase(target);  // the moved entry's iterator stays valid
  }
  if (it == children_.end()) return;
  NodeId node = it->second;
  children_.erase(it);
  Node& x = nodes_.at(node);
  x.parent = new_parent;
  x.name = new_name;
  children_.emplace(ChildKey{new_parent, new_name}, node);
}

std::size_t NodeTable::size() const {
  std::shared_lock g(mu_);
  return nodes_.size();
}

}  // namespace acs::ifs
