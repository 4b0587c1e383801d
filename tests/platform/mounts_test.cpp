// ctest-labels: platform
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/mounts.h"

namespace {

bool lists(const std::optional<std::vector<std::string>>& table, const std::string& point) {
  return table && std::find(table->begin(), table->end(), point) != table->end();
}

// The table is kept between calls: a mount and an unmount made after it was read must
// still show at the next call. Run in a child with a mount namespace of its own, so the
// test's mounts touch nothing outside it; skipped where the user may not make one.
TEST(MountTable, KeptTableFollowsEveryMountAndUnmount) {
  char tmpl[] = "/tmp/vellano-mounts-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string point = tmpl;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes: 0 passed, 77 no namespace to be had, others the step that failed.
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    const auto before = vellano::platform::mounts::mount_points();
    if (!before || lists(before, point)) _exit(1);
    if (vellano::platform::mounts::mount_points() != before) _exit(2);  // nothing moved
    if (mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(77);
    if (!lists(vellano::platform::mounts::mount_points(), point)) _exit(3);
    if (!lists(vellano::platform::mounts::mount_points(), point)) _exit(4);  // still there
    if (umount(point.c_str()) != 0) _exit(5);
    if (lists(vellano::platform::mounts::mount_points(), point)) _exit(6);
    if (mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(7);
    if (!lists(vellano::platform::mounts::mount_points(), point)) _exit(8);
    umount(point.c_str());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  rmdir(point.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for this user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
}

}  // namespace
