#include "acsifs/fuse/kernel_pages.h"

#include <cerrno>
#include <utility>
#include <vector>

namespace acs::ifs {

bool KernelPages::opened(Node node, Sfn sfn) {
  std::lock_guard g(mu_);
  Entry& e = nodes_[node];
  const bool held = !e.handles.empty();
  e.opened_at = ++opens_;
  e.handles.insert(sfn);
  return held;
}

void KernelPages::closed(Node node, Sfn sfn) {
  std::lock_guard g(mu_);
  auto it = nodes_.find(node);
  if (it != nodes_.end()) it->second.handles.erase(sfn);
}

std::optional<KernelPages::Sfn> KernelPages::open_handle(Node node) const {
  std::lock_guard g(mu_);
  auto it = nodes_.find(node);
  if (it == nodes_.end() || it->second.handles.empty()) return std::nullopt;
  return *it->second.handles.begin();
}

void KernelPages::forgotten(Node node, const std::function<int(Node)>& probe) {
  std::uint64_t at = 0;
  {
    std::lock_guard g(mu_);
    auto it = nodes_.find(node);
    if (it == nodes_.end() || !it->second.handles.empty()) return;
    at = it->second.opened_at;
  }
  if (probe(node) != -ENOENT) return;
  std::lock_guard g(mu_);
  auto it = nodes_.find(node);
  if (it != nodes_.end() && it->second.opened_at == at && it->second.handles.empty()) nodes_.erase(it);
}

std::size_t KernelPages::drop(const std::function<int(Node)>& drop_node) {
  std::lock_guard one(drop_mu_);
  std::vector<std::pair<Node, std::uint64_t>> todo;
  {
    std::lock_guard g(mu_);
    todo.reserve(nodes_.size());
    for (const auto& [node, e] : nodes_) todo.emplace_back(node, e.opened_at);
  }
  std::size_t dropped = 0;
  std::vector<std::pair<Node, std::uint64_t>> gone;
  for (const auto& [node, at] : todo) {
    const int r = drop_node(node);
    if (r == 0) {
      ++dropped;
    } else if (r == -ENOENT) {
      gone.emplace_back(node, at);
    }
  }
  if (!gone.empty()) {
    std::lock_guard g(mu_);
    for (const auto& [node, at] : gone) {
      auto it = nodes_.find(node);
      // Opened again while the drop ran, or still held: the kernel knows it again.
      if (it != nodes_.end() && it->second.opened_at == at && it->second.handles.empty()) nodes_.erase(it);
    }
  }
  return dropped;
}

std::size_t KernelPages::size() const {
  std::lock_guard g(mu_);
  return nodes_.size();
}

}  // namespace acs::ifs
