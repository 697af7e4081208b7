#include "acsifs/fuse/node_table.h"

#include <algorithm>

namespace acs::ifs {

NodeTable::NodeTable() { nodes_[kRootNode] = Node{0, "", 1, true}; }

NodeId NodeTable::add_lookup(NodeId parent, const std::string& name) {
  std::lock_guard g(mu_);
  auto key = std::make_pair(parent, name);
  auto it = children_.find(key);
  if (it != children_.end()) {
    ++nodes_[it->second].lookups;
    return it->second;
  }
  NodeId node = next_++;
  nodes_[node] = Node{parent, name, 1, true};
  children_[key] = node;
  return node;
}

void NodeTable::forget(NodeId node, std::uint64_t n) {
  if (node == kRootNode) return;
  std::lock_guard g(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end()) return;
  it->second.lookups = it->second.lookups > n ? it->second.lookups - n : 0;
  if (it->second.lookups == 0) {
    if (it->second.linked) children_.erase({it->second.parent, it->second.name});
    nodes_.erase(it);
  }
}

bool NodeTable::path(NodeId node, Path& out) const {
  std::lock_guard g(mu_);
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
  std::lock_guard g(mu_);
  auto it = children_.find({parent, name});
  if (it == children_.end()) return;
  nodes_[it->second].linked = false;
  children_.erase(it);
}

void NodeTable::renamed(NodeId parent, const std::string& name, NodeId new_parent,
                        const std::string& new_name) {
  std::lock_guard g(mu_);
  auto it = children_.find({parent, name});
  auto target = children_.find({new_parent, new_name});
  if (it != children_.end() && it == target) return;  // the same spelling: nothing moves
  if (target != children_.end()) {
    nodes_[target->second].linked = false;
    children_.erase(target);
  }
  if (it == children_.end()) return;
  NodeId node = it->second;
  children_.erase(it);
  nodes_[node].parent = new_parent;
  nodes_[node].name = new_name;
  children_[{new_parent, new_name}] = node;
}

std::size_t NodeTable::size() const {
  std::lock_guard g(mu_);
  return nodes_.size();
}

}  // namespace acs::ifs
