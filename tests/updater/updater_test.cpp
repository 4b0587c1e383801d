// ctest-labels: update
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge_fixture.h"
#include "commands/updates.h"
#include "installer/fake_bundle.h"
#include "installer/install.h"
#include "settings/store.h"
#include "support/http_test_server.h"
#include "support/temp_home.h"
#include "support/tree_snapshot.h"

namespace vellano::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vellano::testing::ExitRecorder;
using vellano::testing::HttpTestServer;
using vellano::testing::list_names;
using vellano::testing::make_fake_bundle;
using vellano::testing::make_temp_dir;
using vellano::testing::read_file;
using vellano::testing::RecordedRequest;
using vellano::testing::run_command;
using vellano::testing::snapshot_tree;
using vellano::testing::wait_for_file;
using vellano::testing::write_file;

// Single quotes keep spaces and dollar signs in a path away from the shell. The path itself must
// hold no single quote, since that would end the quoting early; the temporary folders used here
// meet that.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A part counts only by its leading digits, and a part without them is 0 while the parts after it
// still count: "1.x.3" gives 1, 0, 3. Small v's are dropped from the front, a capital V is not, so
// "V1.2.3" starts with 0. The largest 64-bit value is kept as it is, and a number too long for 64
// bits becomes 0 instead of failing.
TEST(UpdateVersion, ParsesLikeTheServiceWritesIt) {
  struct Case {
    const char* text;
    VersionTriple v;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {"  v1.2.3 \n", {1, 2, 3}},
      {"vv2.0.1", {2, 0, 1}},
      {"V1.2.3", {0, 2, 3}},
      {"1.2", {1, 2, 0}},
      {"1.2.3-beta", {1, 2, 3}},
      {"1.x.3", {1, 0, 3}},
      {"1.2.3.4", {1, 2, 3}},
      {"", {0, 0, 0}},
      {"123456789012345678901.1.1", {0, 1, 1}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.v) << c.text;
  // Earlier parts outrank later ones: 0.2.0 beats 0.1.99 because 2 against 1 settles it before 0
  // is compared with 99.
  EXPECT_GT(parse_version("0.1.17"), parse_version("0.1.16"));
  EXPECT_GT(parse_version("0.2.0"), parse_version("0.1.99"));
  EXPECT_GT(parse_version("1.0.0"), parse_version("0.99.99"));
}

// An update is available only when the version is newer and there is a Linux address: 0.2.0 with
// only a macOS package is newer, yet not available. The version is reported as written, spaces and
// "v" included, but compared in its parsed form. Lines in "changes" are trimmed, blank ones
// dropped, and the rest replace "notes"; if nothing is left, "notes" is used. A null field counts
// as absent and an unknown one is ignored.
TEST(UpdateInfo, NotesAndAvailabilityFromTheManifest) {
  struct Case {
    const char* manifest;
    const char* latest;
    const char* notes;
    const char* url;
    bool available;
  } cases[] = {
      {"{}", "", "", "", false},
      {R"({"version": "0.1.17", "linux": "http://h/p.tar.gz"})", "0.1.17", "", "http://h/p.tar.gz", true},
      {R"({"version": "v0.1.17", "linux": "http://h/p"})", "v0.1.17", "", "http://h/p", true},
      {R"({"version": "0.1.16", "linux": "http://h/p"})", "0.1.16", "", "http://h/p", false},
      {R"({"version": "0.1.15", "linux": "http://h/p"})", "0.1.15", "", "http://h/p", false},
      {R"({"version": "0.2.0", "macos": "http://h/p.dmg"})", "0.2.0", "", "", false},
      {R"({"version": " 0.2.0 ", "linux": "u", "notes": "n", "changes": ["  ", ""]})", " 0.2.0 ", "n", "u", true},
      {R"({"notes": "n", "changes": [" bir ", "", "iki\t"]})", "", "bir\niki", "", false},
      {R"({"version": null, "notes": null, "changes": null, "linux": null, "windows": "w", "extra": 5})", "", "", "",
       false},
  };
  for (const Case& c : cases) {
    const AppUpdateInfo info = build_update_info(parse_remote_latest(c.manifest), "0.1.16");
    EXPECT_EQ(info.current_version, "0.1.16") << c.manifest;
    EXPECT_EQ(info.latest_version, c.latest) << c.manifest;
    EXPECT_EQ(info.notes, c.notes) << c.manifest;
    EXPECT_EQ(info.download_url, c.url) << c.manifest;
    EXPECT_EQ(info.available, c.available) << c.manifest;
  }
  // Comparing the dumped text fixes the order of the keys as well as their values. The order is
  // not alphabetical, which is what a plain nlohmann::json object would print, so the type to_json
  // returns has to keep insertion order.
  EXPECT_EQ(to_json(build_update_info(parse_remote_latest("{}"), "0.1.16")).dump(),
            R"({"current_version":"0.1.16","latest_version":"","notes":"","download_url":"","available":false})");
}

// These texts reach the caller through e.what(), so they are compared whole. A wrong type is
// refused even inside the "changes" list, and a repeated field is an error instead of the last
// value winning.
TEST(UpdateInfo, InvalidManifestsGiveTheReadersText) {
  struct Case {
    const char* manifest;
    const char* error;
  } cases[] = {
      {R"({"version": 17})", "invalid type: integer `17`, expected a string"},
      {R"({"changes": ["a", null]})", "invalid type: null, expected a string"},
      {R"({"version": "1", "version": "2"})", "duplicate field `version`"},
      {R"("1.0.0")", "invalid type: string \"1.0.0\", expected struct RemoteLatest"},
  };
  for (const Case& c : cases) {
    try {
      parse_remote_latest(c.manifest);
      FAIL() << c.manifest;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error) << c.manifest;
    }
  }
}

// The setting is trimmed, loses its trailing slashes and goes before the built-in base; an equal
// one is listed once. Whether the setting is empty is judged before the slashes are cut, so "///"
// still yields an empty candidate in first place, while blank space yields none.
TEST(UpdateCheck, CandidateBases) {
  const std::string builtin = "https://api.vellano.app";
  EXPECT_EQ(candidate_bases("", builtin), std::vector<std::string>{builtin});
  EXPECT_EQ(candidate_bases("  \t", builtin), std::vector<std::string>{builtin});
  EXPECT_EQ(candidate_bases(" http://a:1/// ", builtin), (std::vector<std::string>{"http://a:1", builtin}));
  EXPECT_EQ(candidate_bases(builtin + "/", builtin), std::vector<std::string>{builtin});
  EXPECT_EQ(candidate_bases("///", builtin), (std::vector<std::string>{"", builtin}));
}

// Keys, packages and a stand-in for the vendor service.
class UpdaterTest : public vellano::testing::AppFixture {
 protected:
  // The key pairs are made once for the whole suite and shared by its tests through static
  // members, so no test may change them. "release" is the key the configuration accepts; "other"
  // is equally valid but signs packages that must be refused.
  static void SetUpTestSuite() {
    keys = make_temp_dir("keys");
    ASSERT_EQ(run_command("openssl genpkey -algorithm ed25519 -out " + q(keys / "release.pem") + " 2>/dev/null"), 0);
    ASSERT_EQ(run_command("openssl genpkey -algorithm ed25519 -out " + q(keys / "other.pem") + " 2>/dev/null"), 0);
    // The DER form of an Ed25519 public key is a short fixed header followed by the 32 raw key
    // bytes, so the last 32 bytes are the key in the form the configuration takes.
    ASSERT_EQ(run_command("openssl pkey -in " + q(keys / "release.pem") + " -pubout -outform DER | tail -c 32 > " +
                          q(keys / "release.pub")),
              0);
    const std::string raw = read_file(keys / "release.pub");
    public_key.assign(raw.begin(), raw.end());
    ASSERT_EQ(public_key.size(), 32u);
  }

  // The order matters: root must exist before the bundle and the configuration paths are built
  // from it, and the server must be running before its base address can be copied. The installed
  // copy and current_version both say 0.1.16, so a package is newer from 0.1.17 on. The old
  // program would write "old-ran" and the new ones "ran", which lets a test tell which of them was
  // started.
  void SetUp() override {
    AppFixture::SetUp();
    root = make_temp_dir("update");
    installed = root / "opt" / "Vellano";
    make_fake_bundle(installed, "0.1.16", root / "old-ran", "eski");
    service = std::make_unique<HttpTestServer>([this](const RecordedRequest& r) { return answer(r); });
    config.builtin_base = service->base();
    config.public_key = public_key;
    config.current_version = "0.1.16";
    config.running_bundle = installed;
    config.default_destination = root / "home" / ".local" / "opt" / "Vellano";
    config.lock_file = root / "vellano.lock";
    write_file(config.lock_file, "");
  }
  void TearDown() override {
    // The override is not held by the fixture, so it would outlast this test and hand the next one
    // paths and a server address that are gone.
    commands::updates::testing::override_config(std::nullopt);
    // The server's handler calls answer(), which uses mu, manifest and the package strings. These
    // are declared after service and would be destroyed before it, so the server has to go here,
    // while they still exist.
    service.reset();
    AppFixture::TearDown();
  }

  // Called from the server's handler while the test may be changing the replies, hence the lock. A
  // target other than the two known ones gets a 404, which is how the "/missing.tar.gz" case gets
  // its answer.
  std::string answer(const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    if (r.target == "/api/app/latest") return HttpTestServer::reply(200, "OK", manifest);
    if (r.target == "/pkg.tar.gz") return package_reply.empty() ? HttpTestServer::reply(200, "OK", package) : package_reply;
    return HttpTestServer::reply(404, "Not Found", "yok");
  }

  // Sets the manifest and package together under one lock, so a request cannot see one new and the
  // other old. It also drops a raw reply left by an earlier case, so a case that wants
  // package_reply must set it after calling this.
  void serve(const std::string& manifest_text, const std::string& package_bytes) {
    std::lock_guard<std::mutex> lock(mu);
    manifest = manifest_text;
    package = package_bytes;
    package_reply.clear();
  }

  // Ed25519 signs the message itself and not a digest of it, which is what -rawin asks for. Base64
  // is written without line breaks because the text goes straight into a JSON string in
  // manifest_for. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  static std::string sign(const std::string& bytes, const fs::path& key) {
    const fs::path f = make_temp_dir("sig") / "p";
    write_file(f, bytes);
    std::string sig;
    EXPECT_EQ(run_command("openssl pkeyutl -sign -rawin -inkey " + q(key) + " -in " + q(f) + " | base64 -w0", &sig), 0);
    return sig;
  }

  // A bundle of `version` with an incompressible file, so its package passes the size floor.
  fs::path new_bundle(const std::string& version, const std::string& folder = "Vellano") {
    const fs::path dir = make_temp_dir("nb") / folder;
    make_fake_bundle(dir, version, root / "ran", "yeni " + version);
    // Random bytes do not shrink under gzip, so 150,000 of them keep the package above the floor
    // of 102,400 bytes. Without this file a case could fail for its size before reaching the check
    // it is about.
    EXPECT_EQ(run_command("head -c 150000 /dev/urandom > " + q(dir / "share" / "big.bin")), 0);
    return dir;
  }

  // Packs with the release script; returns {package bytes, printed signature}.
  std::pair<std::string, std::string> pack_with_script(const fs::path& bundle, const fs::path& key) {
    // The script leaves its package in the current folder, so it runs from a fresh one and the
    // result is read back from there.
    const fs::path out = make_temp_dir("pack");
    std::string sig;
    EXPECT_EQ(run_command("cd " + q(out) + " && " + std::string(VELLANO_SOURCE_DIR) + "/scripts/sign-release.sh " +
                              q(bundle) + " " + q(key) + " 2>/dev/null",
                          &sig),
              0);
    // The package is named after the version in the bundle's marker, so the bundle must have a
    // readable one; an absent version would be dereferenced here.
    const std::string version = *installer::read_bundle_version(bundle);
    while (!sig.empty() && sig.back() == '\n') sig.pop_back();
    // The script's output ends in a newline, which was cut above: a raw line break is not allowed
    // inside the JSON string the signature is put into.
    return {read_file(out / ("Vellano-" + version + "-linux-x86_64.tar.gz")), sig};
  }

  // A tar.gz made entry by entry (kind: f file from a path, d folder, l link, h hard link,
  // c device), with the names exactly as given.
  static std::string pack_entries(const std::vector<std::array<std::string, 3>>& entries) {
    // Entries are written in the order given and may repeat a name, which the link cases depend
    // on. Each is a triple of kind, name and value; the value is a source file for "f", a target
    // for "l" and "h", and is ignored for "d" and "c".
    const fs::path out = make_temp_dir("tar") / "p.tar.gz";
    std::string cmd =
        "/usr/bin/python3 -c 'import sys,tarfile\n"
        "a=sys.argv[2:]\n"
        "t=tarfile.open(sys.argv[1],\"w:gz\")\n"
        "for i in range(0,len(a),3):\n"
        "  k,n,v=a[i],a[i+1],a[i+2]\n"
        "  ti=tarfile.TarInfo(n)\n"
        "  if k==\"d\":\n    ti.type=tarfile.DIRTYPE; ti.mode=0o755; t.addfile(ti)\n"
        "  elif k==\"l\":\n    ti.type=tarfile.SYMTYPE; ti.linkname=v; t.addfile(ti)\n"
        "  elif k==\"h\":\n    ti.type=tarfile.LNKTYPE; ti.linkname=v; t.addfile(ti)\n"
        "  elif k==\"c\":\n    ti.type=tarfile.CHRTYPE; ti.devmajor=1; ti.devminor=3; t.addfile(ti)\n"
        "  else:\n    b=open(v,\"rb\").read(); ti.size=len(b); ti.mode=0o755; t.addfile(ti, open(v,\"rb\"))\n"
        "t.close()' " + q(out);
    // The quotes keep an empty third value as an argument of its own. Without them the shell would
    // drop it and the Python loop, which steps by three, would read the following entries shifted
    // by one.
    for (const auto& e : entries) cmd += " '" + e[0] + "' '" + e[1] + "' '" + e[2] + "'";
    EXPECT_EQ(run_command(cmd), 0) << cmd;
    return read_file(out);
  }

  // An empty signature leaves the "linux_sig" field out altogether instead of sending an empty
  // one. The values are inserted without escaping, so they must hold no double quote or backslash;
  // Base64 has neither.
  std::string manifest_for(const std::string& version, const std::string& sig, const std::string& path = "/pkg.tar.gz") {
    std::string m = "{\"version\": \"" + version + "\", \"linux\": \"" + service->base() + path + "\"";
    if (!sig.empty()) m += ", \"linux_sig\": \"" + sig + "\"";
    return m + "}";
  }

  void set_service_url(const std::string& url) {
    auto g = db->lock();
    settings::store::set_setting(g.conn(), "service_url", url);
  }

  // Runs an install and turns its outcome into text: the exception's message, or an empty string
  // on success. Without an address the one in the manifest is used, so a case then covers the
  // whole path from check to install.
  std::string install_error(const std::optional<std::string>& url = std::nullopt) {
    try {
      install_app_update(*db, config, url);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  static inline fs::path keys;
  static inline std::vector<std::uint8_t> public_key;
  fs::path root;
  fs::path installed;
  std::unique_ptr<HttpTestServer> service;
  UpdaterConfig config;
  std::mutex mu;
  // Until a test calls serve(), the service answers with a valid manifest that offers nothing.
  std::string manifest = "{}";
  std::string package;
  // A complete raw HTTP response sent instead of the package when not empty, so that a test can
  // send headers that do not match the body.
  std::string package_reply;
};

TEST_F(UpdaterTest, CheckAsksTheSettingThenTheBuiltInBase) {
  HttpTestServer first([](const RecordedRequest&) {
    return HttpTestServer::reply(200, "OK", R"({"version": "0.1.17", "linux": "http://h/p", "changes": ["a"]})");
  });
  // The spaces and slashes must be gone before the path is added, or the target checked below
  // would not be exactly "/api/app/latest".
  set_service_url("  " + first.base() + "///  ");
  AppUpdateInfo info = check_app_update(*db, config);
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.notes, "a");
  ASSERT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(first.requests()[0].target, "/api/app/latest");
  EXPECT_EQ(first.requests()[0].method, "GET");
  EXPECT_EQ(first.requests()[0].body, "");
  // The first base gave a usable answer, so the built-in one is not asked.
  EXPECT_TRUE(service->requests().empty());

  // A setting equal to the built-in base is asked once.
  set_service_url(service->base());
  serve(R"({"version": "0.1.16"})", "");
  EXPECT_FALSE(check_app_update(*db, config).available);
  EXPECT_EQ(service->requests().size(), 1u);
}

// Only the service address is needed for the check, and it is an ordinary setting, so failing
// secret reads must not matter. Availability also proves which server answered: the fixture's own
// service still serves "{}", which would give false.
TEST_F(UpdaterTest, ALockedKeyringDoesNotStopTheCheck) {
  HttpTestServer own([](const RecordedRequest&) {
    return HttpTestServer::reply(200, "OK", R"({"version": "0.1.17", "linux": "http://h/p"})");
  });
  set_service_url(own.base());
  secrets->fail_reads(true);
  EXPECT_TRUE(check_app_update(*db, config).available);
  secrets->fail_reads(false);
  EXPECT_EQ(own.requests().size(), 1u);
}

TEST_F(UpdaterTest, CheckFallsThroughFailuresAndReportsTheLast) {
  // Two ways for a base to fail: an HTTP error, and a 200 answer whose manifest cannot be read.
  // Both must lead on to the next base.
  HttpTestServer failing([](const RecordedRequest&) { return HttpTestServer::reply(500, "Internal Server Error", "x"); });
  HttpTestServer repeated([](const RecordedRequest&) {
    return HttpTestServer::reply(200, "OK", R"({"version": "1.0.0", "version": "1.0.1"})");
  });
  serve(R"({"version": "0.1.17", "linux": "http://h/p"})", "");

  set_service_url(failing.base());
  EXPECT_TRUE(check_app_update(*db, config).available);
  set_service_url(repeated.base());
  EXPECT_TRUE(check_app_update(*db, config).available);

  // Both fail: the built-in base's failure is the answer.
  serve(R"({"version": "1.0.0", "version": "1.0.1"})", "");
  set_service_url(failing.base());
  // The inner catch checks the text and throws again, so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          check_app_update(*db, config);
        } catch (const support::Error& e) {
          EXPECT_STREQ(e.what(), "duplicate field `version`");
          throw;
        }
      },
      support::Error);
  // The same two failures in the opposite order. Now the HTTP failure comes last and is the one
  // reported, which shows that position decides and not the kind of failure.
  set_service_url(repeated.base());
  config.builtin_base = failing.base();
  try {
    check_app_update(*db, config);
    FAIL();
  } catch (const support::Error& e) {
    EXPECT_STREQ(e.what(), "güncelleme bilgisi alınamadı");
  }
}

TEST_F(UpdaterTest, CheckCommandAnswersTheInfo) {
  // The command takes no configuration of its own from the caller, so the override is what points
  // it at the test's service and version.
  commands::updates::testing::override_config(config);
  serve(R"({"version": "0.1.20", "notes": "yenilikler", "linux": "http://h/p"})", "");
  EXPECT_EQ(ok("check_app_update_cmd").dump(),
            R"({"current_version":"0.1.16","latest_version":"0.1.20","notes":"yenilikler","download_url":"http://h/p","available":true})");
  // A missing version parses as 0.0.0, which is not newer than 0.1.16.
  serve("{}", "");
  EXPECT_EQ(ok("check_app_update_cmd")["available"], false);
}

TEST_F(UpdaterTest, SignedPackageIsSwappedInAndStartsAfterTheLockIsFree) {
  const fs::path bundle = new_bundle("0.1.17");
  auto [bytes, sig] = pack_with_script(bundle, keys / "release.pem");
  // A smaller package would be refused for its size, and the rest of the test would say nothing
  // about swapping.
  ASSERT_GE(bytes.size(), kMinPackageBytes);
  EXPECT_TRUE(verify_signature(bytes, sig, public_key));
  serve(manifest_for("0.1.17", sig), bytes);
  commands::updates::testing::override_config(config);

  // The stand-in for this program: holds the instance lock a while, then lets go.
  const fs::path released = root / "released";
  // The word after the sh script becomes its $0, so the time is written to the "released" file. It
  // is written while flock still holds the lock, so the recorded time is never later than the real
  // release. The redirection and the final & let std::system return at once.
  const std::string stand_in = "flock " + q(config.lock_file) + " sh -c 'sleep 1; date +%s%N > \"$0\"' " +
                               q(released) + " >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(stand_in.c_str()), 0);
  for (int i = 0; i < 200; ++i) {
    if (std::system(("flock -n " + q(config.lock_file) + " true").c_str()) != 0) break;
    std::this_thread::sleep_for(10ms);
  }

  ExitRecorder exits;
  app::Bridge with_exit(state().clone_for_background(), sink, 2, exits.callback());
  // The exit delay starts inside the call, so it is measured from before the call: a
  // thread slow to return from invoke must not make the delay look shorter.
  const auto asked = std::chrono::steady_clock::now();
  const app::CommandReply reply = app::invoke(with_exit, "install_app_update_cmd", nlohmann::json::object());
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value, "restart");

  EXPECT_EQ(snapshot_tree(installed), snapshot_tree(bundle));
  // The parent folder holds just the installed copy, so neither staging nor a backup of the old
  // version is left beside it.
  EXPECT_EQ(list_names(installed.parent_path()), std::vector<std::string>{"Vellano"});

  const std::string ran_at = wait_for_file(root / "ran", 15s);
  const std::string released_at = wait_for_file(released, 1s);
  ASSERT_FALSE(ran_at.empty());
  ASSERT_FALSE(released_at.empty());
  // Both files hold nanoseconds since 1970, 19 digits, which fit a long long. The new program
  // starting no earlier than the recorded time shows that it waited for the lock.
  EXPECT_GE(std::stoll(ran_at), std::stoll(released_at));
  EXPECT_FALSE(fs::exists(root / "old-ran"));

  ASSERT_NO_FATAL_FAILURE(exits.expect_one_clean_exit(asked, 800ms));
}

// Each case arranges one broken download, installs, and then checks the error and that the disk is
// as before. The installed tree is compared with a single snapshot taken before the loop, so a
// change made by one case would also show in those after it.
TEST_F(UpdaterTest, FailuresLeaveTheInstalledCopyAndNoStaging) {
  const fs::path good = new_bundle("0.1.17");
  auto [bytes, sig] = pack_with_script(good, keys / "release.pem");
  const fs::path big = good / "share" / "big.bin";
  const fs::path marker_new = good / "vellano-bundle.json";
  const fs::path prog = good / "bin" / "vellano";
  // Where "Vellano/../escaped" would land if it were unpacked next to the installed folder. The
  // absolute-name case aims at the same path, so one check after each case covers both.
  const fs::path outside = root / "opt" / "escaped";

  // Exactly one of error and prefix is meant to be compared: the prefix is for messages whose end
  // is not fixed here, and when it is set the exact text is ignored.
  struct Case {
    std::string label;
    std::function<void()> arrange;
    std::string error;       // exact, or
    std::string prefix = {};  // when set: the start of the text
    std::optional<std::string> url = std::nullopt;
  };
  // Signs the given bytes with the accepted key, so the case gets past the signature and must be
  // stopped by a later check. The 102,400 letters x, for example, pass both signature and size,
  // and fail only because they are no archive.
  auto signed_package = [&](const std::string& b) { serve(manifest_for("0.1.17", sign(b, keys / "release.pem")), b); };
  std::vector<Case> cases = {
      {"flipped byte",
       [&] {
         // One bit changes in the middle while the length and the signature stay those of the real
         // package, so only the signature check can notice.
         std::string b = bytes;
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x40);
         serve(manifest_for("0.1.17", sig), b);
       },
       kUnverifiedText},
      {"wrong key", [&] { serve(manifest_for("0.1.17", sign(bytes, keys / "other.pem")), bytes); }, kUnverifiedText},
      {"no linux_sig", [&] { serve(manifest_for("0.1.17", ""), bytes); }, kUnverifiedText},
      {"not Base64", [&] { serve(manifest_for("0.1.17", "%%%%"), bytes); }, kUnverifiedText},
      {"truncated body", [&] { serve(manifest_for("0.1.17", sig), bytes.substr(0, bytes.size() - 1000)); },
       kUnverifiedText},
      {"connection closed early",
       [&] {
         serve(manifest_for("0.1.17", sig), bytes);
         // Taken only after serve() has returned: serve() locks the same non-recursive mutex and
         // also clears package_reply. The reply then promises the full length but carries half of
         // it, and the short body must end in the same refusal as a bad signature.
         std::lock_guard<std::mutex> lock(mu);
         package_reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes.size()) +
                         "\r\nConnection: close\r\n\r\n" + bytes.substr(0, bytes.size() / 2);
       },
       kUnverifiedText},
      {"102,399 bytes", [&] { signed_package(std::string(102'399, 'x')); }, kTooSmallText},
      {"102,400 bytes pass the floor", [&] { signed_package(std::string(102'400, 'x')); }, "",
       "Güncelleme hazırlanamadı: "},
      {"older marker",
       [&] {
         // The manifest promises 0.1.17 but the signed package holds 0.1.15. The version in the
         // package decides, so a manifest cannot bring back an older release that carries a valid
         // signature.
         auto [b, s] = pack_with_script(new_bundle("0.1.15"), keys / "release.pem");
         serve(manifest_for("0.1.17", s), b);
       },
       kNotNewerText},
      {"equal marker",
       [&] {
         auto [b, s] = pack_with_script(new_bundle("0.1.16"), keys / "release.pem");
         serve(manifest_for("0.1.17", s), b);
       },
       kNotNewerText},
      {"dot-dot name",
       [&] {
         signed_package(pack_entries({{"d", "Vellano", ""}, {"f", "Vellano/vellano-bundle.json", marker_new.string()},
                                      {"f", "Vellano/share/big.bin", big.string()},
                                      {"f", "Vellano/../escaped", prog.string()}}));
       },
       "", "Güncelleme hazırlanamadı: Vellano/../escaped"},
      {"absolute name",
       [&] {
         signed_package(pack_entries({{"d", "Vellano", ""}, {"f", "Vellano/share/big.bin", big.string()},
                                      {"f", outside.string(), prog.string()}}));
       },
       "", "Güncelleme hazırlanamadı: " + outside.string()},
      {"link out",
       [&] {
         // From Vellano/share the first ".." reaches Vellano and the second the folder above it,
         // so the link would point beside the bundle.
         signed_package(pack_entries({{"d", "Vellano", ""}, {"f", "Vellano/share/big.bin", big.string()},
                                      {"l", "Vellano/share/out", "../../escaped"}}));
       },
       "", "Güncelleme hazırlanamadı: Vellano/share/out"},
      // Links judged by where they land through the links placed before and after them,
      // never by their text alone; "Vellano/share/." is placed as "Vellano/share".
      {"link out through a link placed before it",
       [&] {
         // By its text alone s/s/s/../../.. cancels out to the starting folder. But s is a link to
         // ".", so s/s/s is still Vellano and the three ".." climb three levels above it.
         signed_package(pack_entries({{"d", "Vellano", ""}, {"f", "Vellano/vellano-bundle.json", marker_new.string()},
                                      {"f", "Vellano/big.bin", big.string()}, {"l", "Vellano/s", "."},
                                      {"l", "Vellano/share/.", "s/s/s/../../.."}}));
       },
       "Güncelleme hazırlanamadı: Vellano/share/.: paket dışını gösteren bağlantı"},
      {"link out through a link placed after it",
       [&] {
         // When x is placed, d/a does not exist yet and d/a/../.. looks like Vellano itself. Once
         // a points to "..", d/a is Vellano and the two ".." leave the bundle, so x has to be
         // judged again after the later link.
         signed_package(pack_entries({{"d", "Vellano", ""}, {"f", "Vellano/vellano-bundle.json", marker_new.string()},
                                      {"f", "Vellano/big.bin", big.string()}, {"d", "Vellano/d", ""},
                                      {"l", "Vellano/x", "d/a/../.."}, {"l", "Vellano/d/a", ".."}}));
       },
       "Güncelleme hazırlanamadı: Vellano/x: paket dışını gösteren bağlantı"},
      {"link out once a link it goes through is replaced",
       [&] {
         // With a leading to sub/deep, x resolves to Vellano and is fine. The second entry named a
         // replaces the first with ".", and the unchanged x now climbs two levels above the
         // bundle.
         signed_package(pack_entries({{"d", "Vellano", ""}, {"f", "Vellano/vellano-bundle.json", marker_new.string()},
                                      {"f", "Vellano/big.bin", big.string()}, {"d", "Vellano/sub/deep", ""},
                                      {"l", "Vellano/a", "sub/deep"}, {"l", "Vellano/x", "a/../.."},
                                      {"l", "Vellano/a", "."}}));
       },
       "Güncelleme hazırlanamadı: Vellano/x: paket dışını gösteren bağlantı"},
      // The bundle is installed under the destination's name, not its own.
      {"link out of the top folder and back in",
       [&] {
         signed_package(pack_entries({{"d", "Vellano", ""}, {"f", "Vellano/vellano-bundle.json", marker_new.string()},
                                      {"f", "Vellano/big.bin", big.string()}, {"l", "Vellano/bin", "../Vellano"}}));
       },
       "Güncelleme hazırlanamadı: Vellano/bin: paket dışını gösteren bağlantı"},
      {"links in a circle",
       [&] {
         // The first link only points to a name that is not there yet; the error names Vellano/b,
         // the entry that closes the circle.
         signed_package(pack_entries({{"d", "Vellano", ""}, {"f", "Vellano/vellano-bundle.json", marker_new.string()},
                                      {"f", "Vellano/big.bin", big.string()}, {"l", "Vellano/a", "b"},
                                      {"l", "Vellano/b", "a"}}));
       },
       "Güncelleme hazırlanamadı: Vellano/b: sonu gelmeyen bağlantı zinciri"},
      {"device entry",
       [&] {
         signed_package(pack_entries({{"d", "Vellano", ""}, {"f", "Vellano/share/big.bin", big.string()},
                                      {"c", "Vellano/null", ""}}));
       },
       "", "Güncelleme hazırlanamadı: Vellano/null"},
      {"hard link",
       [&] {
         // Refused although its target lies inside the package.
         signed_package(pack_entries({{"d", "Vellano", ""}, {"f", "Vellano/share/big.bin", big.string()},
                                      {"h", "Vellano/bin/vellano", "Vellano/share/big.bin"}}));
       },
       "", "Güncelleme hazırlanamadı: Vellano/bin/vellano"},
      // The top entry a link or a file rather than the bundle folder, also when its name
      // is written with a "." that the disk writer drops: refused as no bundle, in the
      // program's words, never a failure of writing through the link.
      {"top entry a link",
       [&] {
         signed_package(pack_entries({{"l", "Vellano", "share"},
                                      {"f", "Vellano/vellano-bundle.json", marker_new.string()},
                                      {"f", "Vellano/share/big.bin", big.string()}}));
       },
       kNoBundleText},
      {"top entry a link written as Vellano/.",
       [&] {
         signed_package(pack_entries({{"l", "Vellano/.", "share"},
                                      {"f", "Vellano/vellano-bundle.json", marker_new.string()},
                                      {"f", "Vellano/share/big.bin", big.string()}}));
       },
       kNoBundleText},
      {"top entry a file written as ./Vellano/.",
       [&] {
         signed_package(
             pack_entries({{"f", "./Vellano/.", big.string()}, {"f", "Vellano/vellano-bundle.json", marker_new.string()}}));
       },
       kNoBundleText},
      {"two top folders",
       [&] {
         // The first folder has a marker and would do as a bundle alone; the second top folder is
         // what gets the package refused.
         signed_package(pack_entries({{"f", "Vellano/vellano-bundle.json", marker_new.string()},
                                      {"f", "Vellano/share/big.bin", big.string()},
                                      {"f", "Other/bin/vellano", prog.string()}}));
       },
       kNoBundleText},
      {"no marker",
       [&] { signed_package(pack_entries({{"f", "Vellano/share/big.bin", big.string()}, {"f", "Vellano/bin/vellano", prog.string()}})); },
       kNoBundleText},
      {"404", [&] { serve(manifest_for("0.1.17", sig, "/missing.tar.gz"), bytes); }, "İndirme başarısız (404 Not Found)"},
      {"no address", [&] { serve(R"({"version": "0.1.17"})", bytes); }, kNoAddressText},
  };

  const auto before = snapshot_tree(installed);
  for (const Case& c : cases) {
    c.arrange();
    const std::string error = install_error(c.url);
    if (c.prefix.empty()) {
      EXPECT_EQ(error, c.error) << c.label;
    } else {
      // With a start position of 0, rfind can match only at the very beginning, so this tests that
      // the text starts with the prefix.
      EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << c.label << ": " << error;
    }
    EXPECT_EQ(snapshot_tree(installed), before) << c.label;
    EXPECT_EQ(list_names(installed.parent_path()), std::vector<std::string>{"Vellano"}) << c.label;
    EXPECT_FALSE(fs::exists(outside)) << c.label;
    // The bundles' programs write this file when run, so its absence shows that no refused package
    // was started.
    EXPECT_FALSE(fs::exists(root / "ran")) << c.label;
  }

  // The service unreachable: the check's error, also with an address given.
  config.builtin_base = "http://127.0.0.1:" + std::to_string(vellano::testing::unused_port());
  std::string check_error;
  try {
    check_app_update(*db, config);
  } catch (const std::exception& e) {
    check_error = e.what();
  }
  ASSERT_FALSE(check_error.empty());
  // The package server is still up and the address is good, yet the install fails with the check's
  // own error: the check comes first, even when the caller names an address.
  EXPECT_EQ(install_error(service->base() + "/pkg.tar.gz"), check_error);
  EXPECT_EQ(snapshot_tree(installed), before);
}

// The unpacker itself: a package whose top entry is no folder is refused at that entry,
// before anything is written into the staging folder; names with "./" and "." pieces are
// the same names as without them.
TEST_F(UpdaterTest, UnpackerRefusesATopEntryThatIsNoFolderBeforeWritingAnything) {
  const fs::path src = new_bundle("0.1.17");
  const std::string marker = (src / "vellano-bundle.json").string();
  const std::string program = (src / "bin" / "vellano").string();
  // Calls the unpacker directly, without the signature and size checks, so small unsigned packages
  // will do. The errors come without the "Güncelleme hazırlanamadı: " that an install puts before
  // them. An empty string means it succeeded.
  auto unpack_error = [](const std::string& bytes, const fs::path& into) {
    try {
      unpack_package(bytes, into);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };

  struct Case {
    std::string label;
    std::vector<std::array<std::string, 3>> entries;
  };
  const std::vector<Case> refused = {
      {"link", {{"l", "Vellano", "bin"}, {"f", "Vellano/bin/vellano", program}}},
      {"link written as Vellano/.", {{"l", "Vellano/.", "bin"}, {"f", "Vellano/bin/vellano", program}}},
      {"link written as ./Vellano//.",
       {{"l", "./Vellano//.", "Vellano/bin"}, {"f", "Vellano/vellano-bundle.json", marker}}},
      {"link written as Vellano/", {{"l", "Vellano/", "bin"}, {"f", "Vellano/vellano-bundle.json", marker}}},
      {"file", {{"f", "Vellano", marker}, {"f", "Vellano/bin/vellano", program}}},
      {"file written as Vellano/.", {{"f", "Vellano/.", marker}, {"f", "Vellano/bin/vellano", program}}},
  };
  for (const Case& c : refused) {
    const fs::path into = make_temp_dir("unpack");
    EXPECT_EQ(unpack_error(pack_entries(c.entries), into), kNoBundleText) << c.label;
    // In these packages a valid entry follows the refused one, so an empty folder also shows that
    // unpacking did not carry on past it.
    EXPECT_EQ(list_names(into), std::vector<std::string>{}) << c.label;
  }

  // A link inside the bundle whose name holds a "." is checked from the folder it lands
  // in: one pointing out of the bundle is refused, one inside it kept. A refused link
  // leaves nothing unpacked behind, also when it is found only once the whole package is
  // on disk.
  const std::vector<std::pair<Case, std::string>> links_out = {
      {{"link written as Vellano/share/.", {{"d", "Vellano", ""}, {"f", "Vellano/vellano-bundle.json", marker},
                                            {"l", "Vellano/share/.", "../x"}}},
       "Vellano/share/.: paket dışını gösteren bağlantı"},
      {{"through a link placed before", {{"d", "Vellano", ""}, {"f", "Vellano/vellano-bundle.json", marker},
                                         {"l", "Vellano/s", "."}, {"l", "Vellano/share/.", "s/s/s/../../.."}}},
       "Vellano/share/.: paket dışını gösteren bağlantı"},
      {{"through a link placed after", {{"d", "Vellano/d", ""}, {"f", "Vellano/vellano-bundle.json", marker},
                                        {"l", "Vellano/x", "d/a/../../y"}, {"l", "Vellano/d/a", ".."}}},
       "Vellano/x: paket dışını gösteren bağlantı"},
  };
  for (const auto& [c, expected] : links_out) {
    const fs::path into = make_temp_dir("unpack");
    EXPECT_EQ(unpack_error(pack_entries(c.entries), into), expected) << c.label;
    EXPECT_EQ(list_names(into), std::vector<std::string>{}) << c.label;
  }
  // Links through links that stay inside, the top folder itself included, are kept.
  const fs::path into = make_temp_dir("unpack");
  // The last link is the long one to follow: s is Vellano, bin/up leads back to Vellano, s stays
  // there, bin/.. returns to it again, and bin/vellano is the program. The function returns the
  // name of the top folder, without the "./" and the slash it was packed with.
  EXPECT_EQ(unpack_package(pack_entries({{"d", "./Vellano/", ""},
                                         {"f", "./Vellano/./vellano-bundle.json", marker},
                                         {"f", "Vellano//bin/vellano", program},
                                         {"l", "Vellano/bin/./marker", "../vellano-bundle.json"},
                                         {"l", "Vellano/s", "."},
                                         {"l", "Vellano/bin/up", ".."},
                                         {"l", "Vellano/run", "s/bin/up/s/bin/../bin/vellano"}}),
                           into),
            "Vellano");
  EXPECT_EQ(list_names(into), std::vector<std::string>{"Vellano"});
  EXPECT_EQ(read_file(into / "Vellano" / "run"), read_file(program));
  const auto tree = snapshot_tree(into / "Vellano");
  // The counts are asserted first because at() throws on a missing key, which would hide what was
  // absent.
  ASSERT_EQ(tree.count("vellano-bundle.json"), 1u);
  EXPECT_EQ(tree.at("vellano-bundle.json").content, read_file(marker));
  ASSERT_EQ(tree.count("bin/vellano"), 1u);
  EXPECT_EQ(tree.at("bin/vellano").content, read_file(program));
  ASSERT_EQ(tree.count("bin/marker"), 1u);
  EXPECT_EQ(tree.at("bin/marker").kind, 'l');
  // The link keeps its text as packed: it is checked, but not rewritten to the place it resolves
  // to.
  EXPECT_EQ(tree.at("bin/marker").content, "../vellano-bundle.json");
  EXPECT_EQ(installer::read_bundle_version(into / "Vellano"), "0.1.17");
}

TEST_F(UpdaterTest, BuildTreeInstallsToTheDefaultDestinationAndOneRunsAtATime) {
  const fs::path bundle = new_bundle("0.2.0");
  auto [bytes, sig] = pack_with_script(bundle, keys / "release.pem");
  serve(manifest_for("0.2.0", sig), bytes);

  {
    // Holds the install slot for this block only. It must be freed before the installs below,
    // which would otherwise get the same busy error.
    installer::InstallSlot busy;
    EXPECT_EQ(install_error(), installer::kInstallBusyText);
  }
  // No running bundle stands for a program started from its build tree: there is no installed copy
  // to replace, so the default destination is used. The fixture has not created that folder or its
  // parents.
  config.running_bundle.reset();
  EXPECT_EQ(install_error(), "");
  EXPECT_EQ(snapshot_tree(config.default_destination), snapshot_tree(bundle));
  EXPECT_FALSE(wait_for_file(root / "ran", 10s).empty());

  // Running from a removable disk: the default destination too, never the disk.
  const fs::path newer = new_bundle("0.3.0");
  auto [bytes3, sig3] = pack_with_script(newer, keys / "release.pem");
  serve(manifest_for("0.3.0", sig3), bytes3);
  // Only the path matters here, the folder need not exist. The default destination already holds
  // 0.2.0 from the install above, so this also covers replacing a copy there, and the equal trees
  // show that nothing of the old one stays behind.
  config.running_bundle = fs::path("/media/usb/Vellano");
  EXPECT_EQ(install_error(), "");
  EXPECT_EQ(snapshot_tree(config.default_destination), snapshot_tree(newer));
  EXPECT_EQ(list_names(config.default_destination.parent_path()), std::vector<std::string>{"Vellano"});
}

TEST_F(UpdaterTest, FailedInstallCommandDoesNotExit) {
  commands::updates::testing::override_config(config);
  // 200,000 bytes are above the size floor, so the missing signature is the reason for the
  // refusal. The caller gives the address directly, which does not get round the signature check.
  serve(manifest_for("0.1.17", ""), std::string(200'000, 'x'));
  ExitRecorder exits;
  app::Bridge with_exit(state().clone_for_background(), sink, 2, exits.callback());
  const app::CommandReply reply =
      app::invoke(with_exit, "install_app_update_cmd", {{"downloadUrl", service->base() + "/pkg.tar.gz"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, kUnverifiedText);
  // Waits longer than the 800 ms used for the exit after a successful install, so an exit
  // scheduled by mistake with that delay would still be counted.
  EXPECT_EQ(exits.wait_first(1200ms), 0u);
}

}  // namespace
}  // namespace vellano::updater
