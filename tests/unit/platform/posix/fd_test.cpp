// The owners of descriptors: what they close, when, and what they leave open.
#include "platform/posix/fd.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

namespace {

using acs::posix::Dir;
using acs::posix::Fd;

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesWhatItOwnsAndOnlyThat) {
  int raw;
  {
    Fd f(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = f.get();
    ASSERT_TRUE(f.valid());
    Fd moved = std::move(f);
    EXPECT_FALSE(f.valid()) << "a moved-from owner holds nothing";
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw)) << "closed when its owner went";

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  { Fd borrowed = Fd::borrow(raw); }
  EXPECT_TRUE(is_open(raw)) << "a borrowed descriptor is left open";
  {
    Fd given(raw);
    EXPECT_EQ(given.release(), raw);
  }
  EXPECT_TRUE(is_open(raw)) << "a released descriptor is left open";
  ::close(raw);

  Fd f(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  raw = f.get();
  f = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(is_open(raw)) << "a new descriptor in its place closes the old one";
  EXPECT_EQ(f.close(), 0);
  EXPECT_FALSE(f.valid());
  EXPECT_EQ(f.close(), 0) << "closing nothing is no failure";
}

TEST(Fd, CloseTellsWhatTheSystemSaid) {
  Fd f(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ::close(f.get());  // closed behind its owner's back
  EXPECT_EQ(f.close(), EBADF);
}

TEST(Dir, ListsAFolderAndClosesItsDescriptorEvenWhenItCannotList) {
  const testing_support::TempDir temp(testing_support::TempDir::Enter::no, "acs-posix");
  const std::string dir = temp.path().string();
  for (const char* n : {"a", "b"})
    ::close(::open((dir + "/" + n).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  {
    Dir d = Dir::of(Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    ASSERT_TRUE(d.valid());
    EXPECT_TRUE(is_open(d.fd()));
    std::set<std::string> names;
    while (dirent* e = d.next()) names.insert(e->d_name);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b"}));
  }
  // A file is no folder: no listing, and its descriptor is closed all the same.
  Fd file(::open((dir + "/a").c_str(), O_RDONLY | O_CLOEXEC));
  const int raw = file.get();
  Dir none = Dir::of(std::move(file));
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(is_open(raw));
  EXPECT_EQ(none.next(), nullptr);
  EXPECT_FALSE(Dir::of(Fd()).valid()) << "nothing to list";
}

}  // namespace
