// ctest-labels: bridge
//
// Start-up as the studio sees it: the built program run as a child process with a home
// folder of its own, the file secret store (no session bus) and a private X server for
// its window, one for the whole test program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/instance_lock.h"
#include "sanitize/reports.h"
#include "support/temp_home.h"
#include "support/xserver.h"

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built program as a child process and judges it from outside, by its exit status, its
// standard error and the files in its data folder. A test lays out any earlier state first, then
// calls start, wait_ready and finally stop or wait_exit. Standard error goes to a file, which
// wait_ready polls for this line. A child can be reaped only once, so wait_ready and wait_exit
// share the saved statuses, and TearDown uses the list of started programs to end what is left.
const char* kReadyLine = "olay döngüsü başladı";

// The pid and pgid start out equal. Once the program is reaped, the copy in the running list gets
// pid -1 but keeps its pgid, so helpers left in the group can still be killed.
struct Program {
  pid_t pid = -1;
  pid_t pgid = -1;
  fs::path err;
};

class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_server_ = std::make_unique<XServer>(); }
  static void TearDownTestSuite() { x_server_.reset(); }

  void SetUp() override {
    ASSERT_FALSE(x_server_->display().empty()) << "Xvfb did not start";
    home = make_temp_dir("home");
    // Must match the XDG_DATA_HOME that start passes on, since the tests read and plant files here
    // directly.
    data = home / ".local/share/Vellano";
    fs::create_directories(home / "run");
    // This becomes XDG_RUNTIME_DIR, which the XDG specification wants open to its owner alone.
    fs::permissions(home / "run", fs::perms::owner_all);
  }

  // Every program ran in a process group of its own; whatever of it is left (the program
  // itself, or WebKit's helpers after it) is killed, so nothing outlives the test.
  void TearDown() override {
    for (auto& p : running) {
      kill(-p.pgid, SIGKILL);
      // An unreaped child stays in its group as a zombie and would keep the wait below from seeing
      // the group empty. A pid of -1 means wait_exit has already collected it.
      if (p.pid > 0) {
        int st;
        waitpid(p.pid, &st, 0);
      }
      // Signal 0 only probes; ESRCH means no process of the group remains. The wait gives up after
      // 200 rounds of 50 ms, about 10 seconds.
      for (int i = 0; i < 200 && !(kill(-p.pgid, 0) != 0 && errno == ESRCH); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::string err;
      try {
        err = read_file(p.err);
      } catch (...) {
      }
      // Read after the group was killed, so reports from the whole run are included, and a test
      // fails on them even if its own checks passed.
      if (const auto reports = sanitizer_reports(err); !reports.empty())
        ADD_FAILURE() << "the program's sanitizer reports:\n" << reports;
    }
  }

  Program start() {
    Program p;
    p.err = make_temp_dir("err") / "stderr.txt";
    const std::string exe = std::string(VELLANO_BINARY_DIR) + "/vellano";
    // execve receives this list alone, so the child inherits no variable from the shell that runs
    // the tests.
    std::vector<std::string> env = {
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "DISPLAY=" + x_server_->display(),
        "PATH=/usr/bin:/bin",
    };
    for (auto& e : sanitizer_environment()) env.push_back(std::move(e));
    std::vector<char*> envp;
    // The pointers lead into the strings of env, so env must not grow after this loop: a
    // reallocation could leave them dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      FILE* f = freopen(p.err.c_str(), "w", stderr);
      (void)f;
      char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
      execve(exe.c_str(), argv, envp.data());
      // Reached only if execve fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process.
      _exit(127);
    }
    // Parent and child both set the group, so it exists whichever of them runs first after the
    // fork.
    setpgid(pid, pid);
    p.pid = pid;
    p.pgid = pid;
    running.push_back(p);
    return p;
  }

  // Waits until the program reports its event loop running (true) or ends (false).
  bool wait_ready(const Program& p) {
    // 600 rounds of 50 ms give about 30 seconds. Running out of time also returns false, with the
    // child still alive.
    for (int i = 0; i < 600; ++i) {
      std::string text;
      try {
        text = read_file(p.err);
      } catch (...) {
      }
      // Checked before waitpid, so a program that wrote the line and then ended still counts as
      // ready.
      if (text.find(kReadyLine) != std::string::npos) return true;
      int st;
      if (waitpid(p.pid, &st, WNOHANG) == p.pid) {
        // This waitpid has reaped the child, so the status is kept for wait_exit, which could not
        // collect it again.
        exit_status_[p.pid] = st;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The exit status, or 128 + signal when a signal ended it.
  int wait_exit(const Program& p) {
    int st = 0;
    auto it = exit_status_.find(p.pid);
    if (it != exit_status_.end()) {
      st = it->second;
    } else {
      // Blocks without a time limit, so a program that ignores its stop signal hangs the test
      // here.
      waitpid(p.pid, &st, 0);
    }
    // Callers hold their own copies of Program, so the entry is found by pid and marked as reaped
    // for TearDown.
    for (auto& r : running)
      if (r.pid == p.pid) r.pid = -1;
    // A program killed by an unhandled SIGTERM (15) gives 143, which keeps it apart from an
    // orderly exit with 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  int stop(const Program& p, int signo = SIGTERM) {
    kill(p.pid, signo);
    return wait_exit(p);
  }

  // A missing key gives a 5-character placeholder, which fails the tests' length check of 36
  // instead of passing for a key.
  std::string stored_key() {
    auto j = nlohmann::json::parse(read_file(data / "secrets.json"));
    return j.value("download_secret", std::string("<yok>"));
  }

  fs::path home, data;
  std::vector<Program> running;
  std::map<pid_t, int> exit_status_;
  static std::unique_ptr<XServer> x_server_;
};

std::unique_ptr<XServer> StartupTest::x_server_;

TEST_F(StartupTest, FirstStartMakesFolderDatabaseAndKeyAndTheNextStartKeepsIt) {
  auto p = start();
  ASSERT_TRUE(wait_ready(p)) << read_file(p.err);
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(data / "vellano.db"));
  const std::string key = stored_key();
  EXPECT_EQ(key.size(), 36u) << key;
  EXPECT_EQ(stop(p), 0);
  // The key never reaches standard error.
  EXPECT_EQ(read_file(p.err).find(key), std::string::npos);

  auto again = start();
  ASSERT_TRUE(wait_ready(again)) << read_file(again.err);
  EXPECT_EQ(stored_key(), key);
  EXPECT_EQ(stop(again), 0);
}

// What kills leave behind (an export's snapshot and its temporary beside the user's
// destination, a restore's folder and unfinished safety copy, a secrets file's temporary,
// a settings save's other generation) is gone once the program has started again; the
// finished safety copy of a restore stays.
TEST_F(StartupTest, LeftoversOfKillsAreGoneAfterTheNextStart) {
  auto first = start();
  ASSERT_TRUE(wait_ready(first)) << read_file(first.err);
  // The first run creates a genuine data folder and key. The leftovers are planted only after it
  // has ended, so the next start is the one that meets them.
  EXPECT_EQ(stop(first), 0);
  const std::string key = stored_key();

  const fs::path docs = home / "Belgeler";
  write_file(data / ".vellano-export-Ab12Cd", "kopya");
  write_file(data / ".vellano-pre-restore-Ef34Gh", "kopya");
  write_file(data / "restore_tmp" / "vellano.db", "ayiklanan");
  write_file(data / ".secrets.json.tmp-1a2b", R"({"smtp_password": "acik"})");
  write_file(data / "vellano.db.pre-restore-20250101000000.bak", "geri donus");
  write_file(docs / ".yedek.zip.tmp-77aa", "yarim");
  // This temporary lies outside the data folder, and the entry written here holds its full path.
  write_file(data / "pending-temporaries" / "0f0e", (docs / ".yedek.zip.tmp-77aa").string() + "\n");
  auto secrets = nlohmann::json::parse(read_file(data / "secrets.json"));
  // The extra entry is added to the parsed file, so the real download_secret survives the rewrite
  // and can be compared at the end.
  secrets["smtp_password#9"] = "yarim-kayit";
  write_file(data / "secrets.json", secrets.dump());

  auto again = start();
  ASSERT_TRUE(wait_ready(again)) << read_file(again.err);
  EXPECT_EQ(stop(again), 0);
  for (const char* gone : {".vellano-export-Ab12Cd", ".vellano-pre-restore-Ef34Gh", "restore_tmp",
                           ".secrets.json.tmp-1a2b", "pending-temporaries"}) {
    EXPECT_FALSE(fs::exists(data / gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(docs / ".yedek.zip.tmp-77aa"));
  EXPECT_TRUE(fs::exists(data / "vellano.db.pre-restore-20250101000000.bak"));
  const auto after = nlohmann::json::parse(read_file(data / "secrets.json"));
  EXPECT_FALSE(after.contains("smtp_password#9")) << after.dump();
  EXPECT_EQ(stored_key(), key);
}

TEST_F(StartupTest, EmptyStoredKeyIsReplaced) {
  write_file(data / "secret-backend", "file");
  write_file(data / "secrets.json", R"({"download_secret": ""})");
  fs::permissions(data / "secrets.json", fs::perms::owner_read | fs::perms::owner_write);
  auto p = start();
  ASSERT_TRUE(wait_ready(p)) << read_file(p.err);
  EXPECT_EQ(stored_key().size(), 36u);
  EXPECT_EQ(stop(p), 0);
}

TEST_F(StartupTest, FailingSecretStoreLeavesTheStoredKeyAlone) {
  const std::string secrets = R"({"download_secret": "kayitli-anahtar-1234"})";
  // A store name the program cannot use makes reading the key fail. Start-up must still succeed,
  // and both files must keep their exact content, so a newly made key written over the old one
  // would be noticed.
  write_file(data / "secret-backend", "bilinmeyen-depo");
  write_file(data / "secrets.json", secrets);
  auto p = start();
  ASSERT_TRUE(wait_ready(p)) << read_file(p.err);
  EXPECT_EQ(stop(p), 0);
  EXPECT_EQ(read_file(data / "secrets.json"), secrets);
  EXPECT_EQ(read_file(data / "secret-backend"), "bilinmeyen-depo");
  const std::string err = read_file(p.err);
  EXPECT_NE(err.find("Bağlantı imza anahtarı okunamadı"), std::string::npos) << err;
  // Searching for just the front part of the key also catches a shortened copy in the log.
  EXPECT_EQ(err.find("kayitli-anahtar"), std::string::npos) << err;
}

TEST_F(StartupTest, FileThatIsNoDatabaseIsFatal) {
  write_file(data / "vellano.db", std::string(4096, 'x'));
  auto p = start();
  // The program ends by itself here, so wait_ready saves its status and wait_exit returns 101 from
  // there.
  EXPECT_FALSE(wait_ready(p));
  EXPECT_EQ(wait_exit(p), 101);
  EXPECT_NE(read_file(p.err).find("Failed to initialize database"), std::string::npos) << read_file(p.err);
}

TEST_F(StartupTest, SecondCopyOnTheSameDataFolderIsRefused) {
  auto first = start();
  ASSERT_TRUE(wait_ready(first)) << read_file(first.err);
  auto second = start();
  EXPECT_FALSE(wait_ready(second));
  EXPECT_EQ(wait_exit(second), 101);
  EXPECT_NE(read_file(second.err).find(platform::kAlreadyRunningText), std::string::npos) << read_file(second.err);
  // The first copy must still be running and end with 0, so the refused start did not disturb it.
  EXPECT_EQ(stop(first), 0);
  // With the first one gone, the next start goes through.
  auto third = start();
  ASSERT_TRUE(wait_ready(third)) << read_file(third.err);
  EXPECT_EQ(stop(third), 0);
}

TEST_F(StartupTest, ExitSignalsEndTheProgramCleanly) {
  // All three rounds use the same data folder, so each start also needs the previous program to
  // have given it up.
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    auto p = start();
    ASSERT_TRUE(wait_ready(p)) << read_file(p.err);
    EXPECT_EQ(stop(p, signo), 0) << strsignal(signo);
  }
}

}  // namespace
}  // namespace vellano::testing
