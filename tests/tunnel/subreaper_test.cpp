// ctest-labels: tunnel
//
// A tunnel program must not outlive the program that started it, and must see none of
// its descriptors. Here a subreaper process forks a helper that starts a fake bore
// through a manager; the subreaper then SIGKILLs the helper and collects the orphaned
// fake bore, which must have died of SIGKILL having seen only descriptors 0 to 2.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_home.h"
#include "tunnel/manager.h"

namespace vellano::testing {
namespace {

const std::string kProbe = std::string(VELLANO_BINARY_DIR) + "/tests/tunnel_fd_probe";

TEST(Subreaper, ChildDiesWithItsParentAndSeesOnlyStandardDescriptors) {
  const auto dir = make_temp_dir("reap");
  const std::string out = (dir / "fds").string();
  const std::string pid_file = (dir / "pid").string();
  // An open descriptor without close-on-exec, which the child must not see.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);

  pid_t reaper = ::fork();
  ASSERT_GE(reaper, 0);
  if (reaper == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(10);
    pid_t helper = ::fork();
    if (helper == 0) {
      ::close(ready[0]);
      auto manager = std::make_shared<tunnel::TunnelManager>();
      tunnel::SpawnSpec spec;
      spec.program = kProbe;
      spec.args = {"local", "19847"};
      spec.env = {{"FD_PROBE_OUT", out}};
      tunnel::Spawned s;
      try {
        s = manager->spawn(spec);
      } catch (...) {
        ::_exit(11);
      }
      std::ofstream(pid_file) << s.pid;
      // Wait until the fake wrote its list, then report readiness.
      for (int i = 0; i < 500 && ::access(out.c_str(), F_OK) != 0; ++i) ::usleep(10'000);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    if (::read(ready[0], &c, 1) != 1) ::_exit(12);
    ::kill(helper, SIGKILL);
    int st = 0;
    ::waitpid(helper, &st, 0);
    // The orphaned fake is ours now.
    pid_t bore = 0;
    {
      std::ifstream in(pid_file);
      in >> bore;
    }
    if (bore <= 0) ::_exit(13);
    for (int i = 0; i < 500; ++i) {
      pid_t r = ::waitpid(bore, &st, WNOHANG);
      if (r == bore) ::_exit(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL ? 0 : 14);
      ::usleep(10'000);
    }
    ::kill(bore, SIGKILL);
    ::_exit(15);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(reaper, &st, 0), reaper);
  ::close(leak);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(read_file(out), "0\n1\n2\n");
}

}  // namespace
}  // namespace vellano::testing
