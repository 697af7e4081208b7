// Whether nobody but root (and one further owner, when a program trusts its own user too) can
// have changed what a path names: a program the host loads, a folder a link may lead into.
//
// What the path names must be owned by a trusted owner and writable by nobody else; so must every
// folder above it up to /, since whoever can write a folder on the way could swap what lies below
// for something of their own. A folder above it that others may write passes when its sticky bit
// is set (/tmp): nobody may then rename or remove an entry they do not own, and the entry below is
// checked in turn. The path is taken as it is written: it must be absolute and plain (no empty,
// "." or ".." part), and a link anywhere on it is refused, so resolve it first (realpath) where a
// link may lead to the real place, and use the resolved path afterwards.
#pragma once

#include <sys/types.h>

#include <string>

namespace acs::posix {

// What the path must name.
enum class TrustedKind { folder, file };

struct TrustRule {
  // A further owner trusted beside root (the program's own user), or none.
  static constexpr uid_t kRootOnly = static_cast<uid_t>(-1);
  uid_t also = kRootOnly;
  // The folder named is only the holder of an entry the caller checks itself (a link in it, say):
  // it may then be one that others write when it is sticky, as the folders above may be.
  bool sticky_itself = false;
};

// An absolute path of plain names: no empty, "." or ".." part, so the path says where it leads.
bool plain_absolute_path(const std::string& path);

// True when the path passes the rule; false with the reason in *why ("/x/y is writable by group
// or others", "/x is not root's", ...) and, when `failed` is given, the path of the entry that
// failed the rule in *failed (the path itself or a folder above it).
bool trusted_path(const std::string& path, TrustedKind kind, const TrustRule& rule, std::string* why,
                  std::string* failed = nullptr);

}  // namespace acs::posix
