// The files whose data the kernel may hold in its page cache, so that the host can drop those
// pages before a change of the guard's state takes effect.
//
// File data goes through the host (direct I/O), but the kernel still fills pages of its own for a
// private map, and for splice, sendfile and copy_file_range, which read through the page cache. A
// page filled while a call was allowed would stay readable after the guard locks the drive, with
// no request reaching the host. Pages are filled only through an open file, so the files that may
// have pages are those opened while the kernel knew their node: each open is remembered here,
// and a drop asks the kernel to forget the pages (and cached attributes) of every remembered node.
// A node the kernel no longer knows has no pages; the kernel says so at the drop, and the node is
// forgotten here unless it was opened again meanwhile; so is a node the kernel forgets.
//
// The open handles of each node are kept too: an open tells the kernel the file's size only when
// no other handle of it is open (then the kernel has the size already).
//
// Safe to use from many threads; drops are made one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace acs::ifs {

class KernelPages {
 public:
  using Node = std::uint64_t;
  using Sfn = std::uint16_t;

  // A handle of the node was opened: its pages may fill from now on. Answers whether another
  // handle of the node was open already (in the same step, so that no lookup in between can find
  // the node held by neither).
  bool opened(Node node, Sfn sfn);
  // That handle was closed (the node is still remembered: its pages may stay).
  void closed(Node node, Sfn sfn);
  // One handle of the node that is open now, if any.
  std::optional<Sfn> open_handle(Node node) const;

  // The kernel forgot lookups of the node. A remembered node with no open handle is probed with
  // `probe` (answers as drop_node does, but need not touch pages): when the kernel no longer knows
  // it, it is forgotten here too, so the table holds only nodes the kernel still has.
  void forgotten(Node node, const std::function<int(Node)>& probe);

  // Drops the pages of every remembered node with `drop_node`, which answers 0, a negative errno,
  // or -ENOENT when the kernel no longer knows the node (that node is then forgotten, unless it was
  // opened during the drop). Answers the number of nodes the kernel dropped.
  std::size_t drop(const std::function<int(Node)>& drop_node);

  // Nodes remembered now.
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t opened_at = 0;      // the open count of the whole table when last opened
    std::unordered_set<Sfn> handles;  // the node's handles open now
  };
  mutable std::mutex mu_;
  std::mutex drop_mu_;  // one drop at a time
  std::unordered_map<Node, Entry> nodes_;
  std::uint64_t opens_ = 0;
};

}  // namespace acs::ifs
