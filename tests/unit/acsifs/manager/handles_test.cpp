// System file numbers: lowest free first, reuse only after the final close, exhaustion; and the
// choice of a call's file-system function.
#include <gtest/gtest.h>

#include "acsifs/manager/ifsmgr.h"

namespace {

using acs::ifs::HandleInfo;
using acs::ifs::HandleTable;

TEST(HandleTable, LowestFreeNumberFirstAndReuseAfterClose) {
  HandleTable t;
  int a_tag = 0, b_tag = 0, c_tag = 0;
  EXPECT_EQ(t.open(HandleInfo{&a_tag}), 0);
  EXPECT_EQ(t.open(HandleInfo{&b_tag}), 1);
  EXPECT_EQ(t.open(HandleInfo{&c_tag}), 2);
  EXPECT_TRUE(t.close(1));
  EXPECT_FALSE(t.close(1)) << "closed already";
  EXPECT_FALSE(t.close(9)) << "never opened";
  HandleInfo info;
  EXPECT_FALSE(t.lookup(1, &info));
  ASSERT_TRUE(t.lookup(2, &info));
  EXPECT_EQ(info.fh, &c_tag);
  EXPECT_TRUE(t.close(0));
  EXPECT_EQ(t.open(HandleInfo{}), 0) << "the lowest free one";
  EXPECT_EQ(t.open(HandleInfo{}), 1);
  EXPECT_EQ(t.open(HandleInfo{}), 3);
  EXPECT_EQ(t.size(), 4u);
}

TEST(HandleTable, AllNumbersInUse) {
  HandleTable t;
  for (int i = 0; i < 0xFFFF; ++i) ASSERT_EQ(t.open(HandleInfo{}), i);
  EXPECT_EQ(t.open(HandleInfo{}), acs::ifs::kNoSfn);
  EXPECT_TRUE(t.close(0x1234));
  EXPECT_EQ(t.open(HandleInfo{}), 0x1234);
}

TEST(HandleTable, PrepareFillsTheHandleFields) {
  HandleTable t;
  hndlfunc funcs{};
  int fh = 0, rh = 0;
  const std::uint16_t n = t.open(HandleInfo{&fh, &rh, &funcs, 1, false});
  ifsreq req = acs::ifs::make_request();
  ASSERT_TRUE(t.prepare(n, &req));
  EXPECT_EQ(req.ifsir.ir_sfn, n);
  EXPECT_EQ(req.ifsir.ir_fh, &fh);
  EXPECT_EQ(req.ifsir.ir_rh, &rh);
  EXPECT_EQ(req.ifs_hndl, &funcs);
  ifsreq other = acs::ifs::make_request();
  other.ifsir.ir_sfn = 77;
  EXPECT_FALSE(t.prepare(99, &other));
  EXPECT_EQ(other.ifsir.ir_sfn, 77) << "untouched";
}

int f_read(pioreq) { return 100; }
int f_write(pioreq) { return 101; }
int f_seek(pioreq) { return 102; }
int f_close(pioreq) { return 103; }
int f_commit(pioreq) { return 104; }
int f_locks(pioreq) { return 105; }
int f_times(pioreq) { return 106; }
int f_enum(pioreq) { return 107; }
int v_open(pioreq) { return 200; }
int v_delete(pioreq) { return 201; }

TEST(FunctionFor, HandleCallsUseTheHandleTableNamedCallsTheDrive) {
  hndlmisc misc{};
  misc.hm_seek = &f_seek;
  misc.hm_close = &f_close;
  misc.hm_commit = &f_commit;
  misc.hm_filelocks = &f_locks;
  misc.hm_filetimes = &f_times;
  misc.hm_enumhandle = &f_enum;
  hndlfunc funcs{&f_read, &f_write, &misc};
  acs::ifs::VolumeFunctions volume;
  volume.by_fn[IFSFN_OPEN] = &v_open;
  volume.by_fn[IFSFN_DELETE] = &v_delete;
  ASSERT_TRUE(acs::ifs::mount_drive(1, &volume, nullptr));
  ifsreq req = acs::ifs::make_request();
  req.ifs_hndl = &funcs;
  struct Case {
    int fn;
    int answer;  // of the function picked; -1 for none
  };
  const Case cases[] = {
      {IFSFN_READ, 100},      {IFSFN_FINDNEXT, 100},   {IFSFN_WRITE, 101},  {IFSFN_SEEK, 102},
      {IFSFN_CLOSE, 103},     {IFSFN_FINDCLOSE, 103},  {IFSFN_COMMIT, 104}, {IFSFN_FILELOCKS, 105},
      {IFSFN_FILETIMES, 106}, {IFSFN_ENUMHANDLE, 107}, {IFSFN_OPEN, 200},   {IFSFN_DELETE, 201},
      {IFSFN_RENAME, -1},     {IFSFN_HANDLEINFO, -1},
  };
  for (const Case& c : cases) {
    const pIFSFunc f = acs::ifs::function_for(1, c.fn, &req);
    if (c.answer < 0) {
      EXPECT_EQ(f, nullptr) << c.fn;
    } else {
      ASSERT_NE(f, nullptr) << c.fn;
      EXPECT_EQ(f(&req.ifsir), c.answer) << c.fn;
    }
  }
  EXPECT_EQ(acs::ifs::function_for(2, IFSFN_OPEN, &req), nullptr) << "another drive";
  req.ifs_hndl = nullptr;
  EXPECT_EQ(acs::ifs::function_for(1, IFSFN_READ, &req), nullptr) << "no handle table";
  acs::ifs::unmount_drive(1);
  EXPECT_EQ(acs::ifs::function_for(1, IFSFN_OPEN, &req), nullptr);
}

TEST(CallDrive, UnmountedDriveIsInvalid) {
  ifsreq req = acs::ifs::make_request();
  EXPECT_EQ(acs::ifs::call_drive(3, IFSFN_OPEN, IFSFH_RES_LOCAL, BCS_WANSI, &req), ERROR_INVALID_DRIVE);
  EXPECT_EQ(req.ifsir.ir_error, ERROR_INVALID_DRIVE);
  EXPECT_EQ(acs::ifs::call_drive(IFS_NO_DRIVE, IFSFN_OPEN, 0, 0, &req), ERROR_INVALID_DRIVE);
  EXPECT_FALSE(acs::ifs::mount_drive(0, nullptr, nullptr));
  EXPECT_FALSE(acs::ifs::mount_drive(27, nullptr, nullptr));
}

}  // namespace
