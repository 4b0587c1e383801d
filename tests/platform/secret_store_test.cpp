// ctest-labels: storage
//
// The file fallback runs in this process. The Secret Service cases run a real
// gnome-keyring-daemon inside dbus-run-session: this test program starts itself again as
// a child inside the session (the child case exists only when VELLANO_KEYRING_CHILD is
// set), so every keyring session is a fresh process with the session's bus.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "db/database.h"
#include "delivery/signing_key.h"
#include "platform/secret_store.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "support/error.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
namespace ss = vellano::platform::secret_store;
using vellano::testing::make_temp_dir;
using vellano::testing::read_file;
using vellano::testing::write_file;

namespace {

// Mixes ASCII with multi-byte Turkish letters, so a round trip has to keep the bytes intact. The
// same text is searched for in database files, error texts and stderr to show that the secret did
// not end up there.
const std::string kValue = "p@rola-ğüşİ çalışıyor";

// Keeps the permission and special bits and drops the file type. If stat fails, the failure is
// recorded and the zeroed struct gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Turns a thrown Error into its full text and a normal return into "", so a non-empty result means
// that the call failed. Other exception types are not caught here and fail the calling test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const vellano::support::Error& e) {
    return e.full();
  }
  return "";
}

// Points the session bus at an address where nothing listens, so no case in this
// process can reach a Secret Service, whatever the machine runs.
class NoBusTest : public ::testing::Test {
 protected:
  // saved_ stays empty when the variable was not set, which lets TearDown tell "unset" from "set
  // to some value". The socket path lies in a newly made folder where nothing creates a socket.
  void SetUp() override {
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = v;
    const auto dir = make_temp_dir("nobus");
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    folder_ = make_temp_dir("data");
  }
  // Puts the variable back as SetUp found it, removing it when it was absent, so that later tests
  // in the same process see the original environment.
  void TearDown() override {
    if (saved_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ss::set_for_testing(nullptr);
  }
  fs::path folder_;

 private:
  std::optional<std::string> saved_;
};

// Each test runs in a fresh process under CTest; this one must come first for a plain run
// of the whole program, before any test names a data folder.
TEST_F(NoBusTest, ProcessStoreWorksOnlyInTheFolderStartUpNames) {
  // Before a data folder is named, both get and set must throw; a read that answered "absent" here
  // would hide a start-up order mistake. The searched text is Turkish for "not ready".
  const auto before = error_of([] { ss::instance()->get("smtp_password"); });
  EXPECT_NE(before.find("hazır değil"), std::string::npos) << before;
  EXPECT_FALSE(error_of([] { ss::instance()->set("smtp_password", "x"); }).empty());

  ::testing::internal::CaptureStderr();
  // From here on the same process-wide instance must work. Stderr is captured around the first
  // write because falling back to the file prints a notice.
  ss::set_data_folder(folder_);
  ss::instance()->set("smtp_password", kValue);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ss::instance()->get("smtp_password"), kValue);
  EXPECT_EQ(read_file(folder_ / ss::kBackendRecordFile), "file\n");
  EXPECT_NE(read_file(folder_ / ss::kSecretsFile).find("smtp_password"), std::string::npos);
}

TEST_F(NoBusTest, FileFallbackRoundTrip) {
  ::testing::internal::CaptureStderr();
  auto store = ss::open_store(folder_);
  EXPECT_EQ(store->get("smtp_password"), std::nullopt);
  store->set("smtp_password", kValue);
  store->set("download_secret", "k2");
  // One more read while stderr is still captured: if the notice were printed per call, the
  // single-line check below would see it.
  store->get("smtp_password");
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_NE(err.find("Secret Service"), std::string::npos) << err;
  EXPECT_EQ(err.find(kValue), std::string::npos);
  // The first newline must also be the last character, which means exactly one line. On empty text
  // both sides would be npos and compare equal, so it is the "Secret Service" check above that
  // demands some text.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "the fallback is announced once: " << err;

  EXPECT_EQ(store->get("smtp_password"), kValue);
  EXPECT_EQ(read_file(folder_ / ss::kBackendRecordFile), "file\n");
  // Both the secrets file and its folder must be closed to group and others: 0600 and 0700.
  EXPECT_EQ(mode_of(folder_ / ss::kSecretsFile), 0600u);
  EXPECT_EQ(mode_of(folder_), 0700u);
  // The name check and the count work together: two entries, each with a known name, leave no room
  // for a temporary file from the two writes.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(folder_)) {
    ++entries;
    const auto name = e.path().filename().string();
    EXPECT_TRUE(name == ss::kSecretsFile || name == ss::kBackendRecordFile) << "left behind: " << name;
  }
  EXPECT_EQ(entries, 2);

  // A new store (a later start) reads the same file.
  auto again = ss::open_store(folder_);
  // This store did not make the writes, so the value has to come from disk. The removal is then
  // checked through further new stores, which also show that download_secret is untouched by
  // removing smtp_password.
  EXPECT_EQ(again->get("smtp_password"), kValue);
  again->remove("smtp_password");
  EXPECT_EQ(again->get("smtp_password"), std::nullopt);
  EXPECT_EQ(ss::open_store(folder_)->get("smtp_password"), std::nullopt);
  EXPECT_EQ(ss::open_store(folder_)->get("download_secret"), "k2");
}

TEST_F(NoBusTest, SecretSettingNeverReachesTheDatabase) {
  ss::set_for_testing(ss::open_store(folder_));
  // The database gets a folder apart from the secrets file, so the search through its files below
  // covers what the database layer wrote and nothing else.
  const auto db_path = make_temp_dir("db") / "v.db";
  {
    // The inner block closes the database before its files are read as plain bytes. Within it, the
    // value must read back through the settings layer while the settings table stays at 0 rows.
    vellano::db::Database db(db_path.string());
    ::testing::internal::CaptureStderr();
    vellano::settings::store::set_setting(db.conn(), "smtp_password", kValue);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(vellano::settings::store::get_setting(db.conn(), "smtp_password"), kValue);
    EXPECT_EQ(db.conn().query_row("SELECT COUNT(*) FROM settings", [](auto& st) { return st.int64(0); }), 0);
  }
  // Searches the whole folder rather than v.db alone, so side files that the database may leave
  // next to it are covered too.
  for (const auto& e : fs::directory_iterator(db_path.parent_path())) {
    EXPECT_EQ(read_file(e.path()).find(kValue), std::string::npos) << e.path();
  }
  EXPECT_NE(read_file(folder_ / ss::kSecretsFile).find("smtp_password"), std::string::npos);
}

TEST_F(NoBusTest, DamagedSecretsFileIsAnErrorAndIsKept) {
  write_file(folder_ / ss::kBackendRecordFile, "file\n");
  // The JSON stops after a comma and its object is never closed, so it cannot be parsed, yet it
  // still holds a readable secret that an error text could leak by quoting its input.
  const std::string damaged = "{\"smtp_password\": \"" + kValue + "\", ";
  write_file(folder_ / ss::kSecretsFile, damaged);
  auto store = ss::open_store(folder_);
  const auto read_err = error_of([&] { store->get("smtp_password"); });
  EXPECT_NE(read_err.find("Gizli ayar dosyası bozuk"), std::string::npos) << read_err;
  EXPECT_EQ(read_err.find(kValue), std::string::npos) << "no secret in error texts";
  // The write names a different key and must still fail: starting again from an empty set would
  // drop the smtp_password text that a person could still recover from the file.
  EXPECT_FALSE(error_of([&] { store->set("imap_password", "x"); }).empty());
  EXPECT_EQ(read_file(folder_ / ss::kSecretsFile), damaged) << "a file that cannot be read is never replaced";
}

TEST_F(NoBusTest, RecordedSecretServiceUnavailableIsAnErrorNotASwitch) {
  // The record pins the backend. With no bus to reach, both reads and writes must fail; a quiet
  // move to the file would split the secrets between two places and make a stored key look
  // missing.
  write_file(folder_ / ss::kBackendRecordFile, "secret-service\n");
  auto store = ss::open_store(folder_);
  const auto read_err = error_of([&] { store->get("download_secret"); });
  EXPECT_NE(read_err.find("Secret Service"), std::string::npos) << read_err;
  const auto write_err = error_of([&] { store->set("download_secret", kValue); });
  EXPECT_NE(write_err.find("kaydedilemedi"), std::string::npos) << write_err;
  EXPECT_EQ(write_err.find(kValue), std::string::npos);
  EXPECT_FALSE(fs::exists(folder_ / ss::kSecretsFile));
  EXPECT_EQ(read_file(folder_ / ss::kBackendRecordFile), "secret-service\n");
}

TEST_F(NoBusTest, UnknownRecordIsAnError) {
  // An unrecognised backend name must not be treated as if there were no record, because that
  // would pick a backend anew and write secrets beside those kept elsewhere.
  write_file(folder_ / ss::kBackendRecordFile, "keychain\n");
  auto store = ss::open_store(folder_);
  EXPECT_NE(error_of([&] { store->get("smtp_password"); }).find("tanınmıyor"), std::string::npos);
  EXPECT_NE(error_of([&] { store->set("smtp_password", "x"); }).find("tanınmıyor"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder_ / ss::kSecretsFile));
}

TEST_F(NoBusTest, ReadingCreatesNoRecord) {
  ::testing::internal::CaptureStderr();
  // A read on an untouched folder answers "absent" and leaves the choice of backend open. In the
  // round-trip test the record is there once values have been set.
  EXPECT_EQ(ss::open_store(folder_)->get("smtp_password"), std::nullopt);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(folder_ / ss::kBackendRecordFile));
}

// Secret Service through a real gnome-keyring-daemon.

bool have_program(const char* name) {
  // The shell's command -v exits with 0 when it finds the program. The name goes into the command
  // line unquoted, so callers pass plain literals.
  return vellano::testing::run_command(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

// Runs inside dbus-run-session: unlocks (or creates) the login keyring with the password
// on stdin, runs the child case, then stops the keyring daemon by its process id so that
// no daemon outlives its session.
constexpr const char* kSessionScript = R"(
printf %s "$KEYRING_PW" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
VELLANO_KEYRING_BUS="$DBUS_SESSION_BUS_ADDRESS" "$1" --gtest_filter=KeyringChild.Run
rc=$?
pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
  awk '/uint32/ {print $2}')
[ -n "$pid" ] && kill "$pid"
exit $rc
)";

// One dbus-run-session with a keyring daemon unlocked by `password`; inside it this
// program runs the child case `mode` on the data folder. Returns the child's status.
int run_session(const fs::path& keyring_home, const std::string& password, const std::string& mode,
                const fs::path& data, std::string* out) {
  // This folder becomes XDG_RUNTIME_DIR for the session, which the XDG rules require to be
  // accessible to its owner alone, hence 0700.
  fs::create_directories(keyring_home / "run");
  fs::permissions(keyring_home / "run", fs::perms::owner_all);
  write_file(keyring_home / "session.sh", kSessionScript);
  // Resolves the running binary to its real path; the session script receives it as $1 and starts
  // it again as the child.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string h = keyring_home.string();
  // The daemon is activated by the bus and inherits the bus's environment, so HOME and
  // the XDG folders are set before dbus-run-session, not inside it.
  const std::string cmd = "env HOME='" + h + "' XDG_DATA_HOME='" + h + "/.local/share' XDG_CONFIG_HOME='" + h +
                          "/.config' XDG_CACHE_HOME='" + h + "/.cache' XDG_RUNTIME_DIR='" + h +
                          "/run' KEYRING_PW='" + password + "' VELLANO_KEYRING_CHILD='" + mode +
                          "' VELLANO_KEYRING_DATA='" + data.string() + "' dbus-run-session -- sh '" + h +
                          "/session.sh' '" + self + "' 2>&1";
  // Paths, password and mode sit inside single quotes in this command, so none of them may contain
  // one. Stderr is merged into the output, so the child's failure messages reach the caller
  // through out.
  return vellano::testing::run_command(cmd, out);
}

// home_ and data_ live for one whole test, so successive session() calls share a keyring and a
// data folder. That is how a value stored by one session can be read by the next, although the
// daemon and the child are new processes.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("dbus-run-session") || !have_program("gnome-keyring-daemon")) {
      GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    }
    home_ = make_temp_dir("keyring-home");
    data_ = make_temp_dir("keyring-data");
  }
  void session(const std::string& password, const std::string& mode) {
    std::string out;
    int rc = run_session(home_, password, mode, data_, &out);
    EXPECT_EQ(rc, 0) << "child '" << mode << "' failed:\n" << out;
    // A zero status is not enough: a run whose filter matches no test also exits with 0. The
    // summary line proves that the child case was registered and ran.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << "child did not run:\n" << out;
  }
  fs::path home_, data_;
};

TEST_F(KeyringTest, StoresAndReadsBackAcrossSessions) {
  session("right-pw", "store");
  session("right-pw", "read");
}

TEST_F(KeyringTest, LockedKeyringIsAnErrorAndOverwritesNothing) {
  session("right-pw", "create-signing-key");
  // The wrong password leaves the login keyring locked.
  session("wrong-pw", "startup-while-locked");
  // Opens the same keyring with the right password again, to show that neither the failed start-up
  // nor the refused write replaced the stored key.
  session("right-pw", "signing-key-unchanged");
}

TEST_F(KeyringTest, LockingDuringTheSessionMakesReadsFail) {
  session("right-pw", "lock-then-read");
  // The first session tried to overwrite and remove the value while the keyring was locked;
  // reading kValue back here shows that neither attempt took effect.
  session("right-pw", "read");
}

TEST_F(KeyringTest, SavesKeepOneGenerationInTheService) {
  session("right-pw", "generations");
}

TEST_F(KeyringTest, RecordedFileBackendStaysInUseBesideAWorkingService) {
  // The record is written before the session starts, so the child finds the file backend already
  // chosen while an unlocked service is within reach.
  write_file(data_ / ss::kBackendRecordFile, "file\n");
  session("right-pw", "recorded-file");
}

// The child side: runs inside the session.

std::string child_data(const char* name) { return (fs::path(std::getenv("VELLANO_KEYRING_DATA")) / name).string(); }

using vellano::delivery::load_or_create_signing_key;

// Locks the default keyring directly through libsecret, behind the back of the stores under test.
// The ASSERT checks return from this helper alone; the caller carries on after a failure.
void lock_default_collection() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(service, nullptr) << (err ? err->message : "");
  SecretCollection* coll =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(coll, nullptr) << (err ? err->message : "");
  // The list node holds a bare pointer without a reference of its own, so g_list_free releases
  // just the node and coll needs its own unref afterwards. The expected 1 is the number of objects
  // locked.
  GList* objects = g_list_append(nullptr, coll);
  EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &err), 1) << (err ? err->message : "");
  g_list_free(objects);
  g_object_unref(coll);
  g_object_unref(service);
}

// One test body with a branch for each mode. Modes depend on what earlier sessions left in the
// keyring and data folder: "read" needs a value from "store" or "lock-then-read", and
// "signing-key-unchanged" needs the file written by "create-signing-key".
class KeyringChild : public ::testing::Test {
 public:
  void TestBody() override {
    // The session script hands over its bus address in a second variable. It must be in place
    // before a store is opened, so that the calls reach this session's daemon.
    if (const char* bus = std::getenv("VELLANO_KEYRING_BUS")) setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
    const std::string mode = std::getenv("VELLANO_KEYRING_CHILD");
    const fs::path data = std::getenv("VELLANO_KEYRING_DATA");
    const fs::path record = data / ss::kBackendRecordFile;
    // Carries the key from the creating session to the later one that compares against it.
    const fs::path signing_key_file = data / "expected-signing-key";

    if (mode == "store") {
      auto store = ss::open_store(data);
      EXPECT_EQ(store->get("smtp_password"), std::nullopt);
      store->set("smtp_password", kValue);
      EXPECT_EQ(store->get("smtp_password"), kValue);
      EXPECT_EQ(read_file(record), "secret-service\n");
      EXPECT_FALSE(fs::exists(data / ss::kSecretsFile));
      // Past the cache: the service itself holds the item.
      EXPECT_EQ(ss::open_secret_service_store()->get("smtp_password"), kValue);
    } else if (mode == "read") {
      EXPECT_EQ(ss::open_store(data)->get("smtp_password"), kValue);
    } else if (mode == "create-signing-key") {
      ss::set_for_testing(ss::open_store(data));
      vellano::db::Database db(child_data("v.db"));
      const auto key = load_or_create_signing_key(db.conn());
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(key->size(), 36u) << *key;
      write_file(signing_key_file, *key);
      // A second call must return the stored key rather than make another.
      EXPECT_EQ(load_or_create_signing_key(db.conn()), key);
      EXPECT_EQ(read_file(record), "secret-service\n");
    } else if (mode == "startup-while-locked") {
      ss::set_for_testing(ss::open_store(data));
      vellano::db::Database db(child_data("v.db"));
      // The read itself fails: a locked keyring must not look like a missing key.
      const auto read_err =
          error_of([&] { vellano::settings::store::get_setting(db.conn(), "download_secret"); });
      EXPECT_NE(read_err.find("kilitli"), std::string::npos) << read_err;
      // Start-up goes on without a key rather than making one over the stored key.
      EXPECT_EQ(load_or_create_signing_key(db.conn()), std::nullopt);
      EXPECT_NE(error_of([&] { ss::instance()->set("download_secret", "other"); }).find("kilitli"),
                std::string::npos);
      EXPECT_FALSE(fs::exists(data / ss::kSecretsFile)) << "no switch to the file";
    } else if (mode == "signing-key-unchanged") {
      ss::set_for_testing(ss::open_store(data));
      vellano::db::Database db(child_data("v.db"));
      EXPECT_EQ(load_or_create_signing_key(db.conn()), read_file(signing_key_file));
    } else if (mode == "lock-then-read") {
      ss::open_store(data)->set("smtp_password", kValue);
      lock_default_collection();
      // Opened after the lock, so it has no value in memory from the earlier write and must ask
      // the locked service.
      auto fresh = ss::open_store(data);
      const auto err = error_of([&] { fresh->get("smtp_password"); });
      EXPECT_NE(err.find("kilitli"), std::string::npos) << err;
      EXPECT_FALSE(error_of([&] { fresh->set("smtp_password", "other"); }).empty());
      EXPECT_FALSE(error_of([&] { fresh->remove("smtp_password"); }).empty());
      // A failed read is not cached: it fails again rather than answering "absent".
      EXPECT_FALSE(error_of([&] { fresh->get("smtp_password"); }).empty());
    } else if (mode == "generations") {
      namespace settings_store = vellano::settings::store;
      ss::set_for_testing(ss::open_store(data));
      vellano::db::Database db(child_data("v.db"));
      vellano::settings::AppSettings s;
      s.smtp_password = "bir";
      vellano::settings::save_settings(db.conn(), s);
      s.smtp_password = "iki";
      vellano::settings::save_settings(db.conn(), s);
      // A save cut off after writing its set leaves a third generation behind.
      ss::instance()->set(settings_store::secret_item_key("smtp_password", 7), "yarim");
      // Removing exactly 1 item means that just the stray generation 7 was left over: the second
      // save had already cleared the smtp_password item of the first. The keys that remain must
      // all carry generation 2.
      EXPECT_EQ(settings_store::remove_other_secret_generations(db.conn()), 1u);
      auto keys = ss::open_secret_service_store()->keys();
      EXPECT_FALSE(keys.empty());
      for (const auto& k : keys) {
        const auto parsed = settings_store::parse_secret_item_key(k);
        ASSERT_TRUE(parsed.has_value()) << k;
        EXPECT_EQ(parsed->second, 2u) << k;
      }
      EXPECT_EQ(vellano::settings::load_settings(db.conn()).smtp_password, "iki");
      ss::set_for_testing(nullptr);
    } else if (mode == "recorded-file") {
      auto store = ss::open_store(data);
      store->set("smtp_password", kValue);
      EXPECT_EQ(ss::open_store(data)->get("smtp_password"), kValue);
      EXPECT_TRUE(fs::exists(data / ss::kSecretsFile));
      // Asks the service itself, which is unlocked and working, to show that the write went to the
      // file alone and not to both.
      EXPECT_EQ(ss::open_secret_service_store()->get("smtp_password"), std::nullopt);
      EXPECT_EQ(read_file(record), "file\n");
    } else {
      FAIL() << "unknown child mode " << mode;
    }
  }
};

// The initialiser runs before main, because a test has to be registered before RUN_ALL_TESTS
// starts. Without the variable nothing is registered, so an ordinary run does not list the child
// case. GoogleTest deletes the object that the factory returns.
const bool kChildRegistered = [] {
  if (!std::getenv("VELLANO_KEYRING_CHILD")) return false;
  ::testing::RegisterTest("KeyringChild", "Run", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new KeyringChild; });
  return true;
}();

}  // namespace
