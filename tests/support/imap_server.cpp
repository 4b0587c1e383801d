/*
 * Runs real and deliberately mute mail servers as child processes, so that IMAP client code can be
 * tested over actual TLS. The first server builds a folder with certificate, user file and
 * Maildir, writes a dovecot configuration, and starts dovecot until it holds its port. Tests then
 * talk to it only through files: mail goes in by rename, and flags come back from file names. The
 * second runs a small Python script that reports its port through a pipe. Both keep the child's
 * pid and end it through the same stop routine.
 */
#include "support/imap_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/http_test_server.h"
#include "support/temp_home.h"

namespace vellano::testing {

namespace {

constexpr uid_t kMailUid = 65534;  // nobody: dovecot will not run mail processes as root

// Makes one shell word of any string. Inside single quotes only the quote itself is special, so it
// closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Dovecot's helper processes run as other users and must traverse the folder, so it lives
// outside the test's private home, 0755.
std::filesystem::path make_shared_dir(const char* prefix) {
  // mkdtemp writes the chosen name over the X's, so it needs a writable string, and tmpl then
  // holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp creates the folder with mode 0700, which would keep other users out.
  chmod(tmpl.c_str(), 0755);
  return tmpl;
}

void make_cert(const std::filesystem::path& dir) {
  std::string out;
  // 2>&1 puts openssl's messages into out, so the exception below can say what went wrong.
  const int rc = run_command("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + quote((dir / "key.pem").string()) +
                                 " -out " + quote((dir / "cert.pem").string()) +
                                 " -days 2 -subj /CN=localhost -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' 2>&1",
                             &out);
  if (rc != 0) throw std::runtime_error("openssl failed: " + out);
  chmod((dir / "key.pem").c_str(), 0644);
}

// A bare TCP connect, closed at once. It shows that something listens on the port, not that it is
// dovecot or that TLS works.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void stop_child(pid_t& pid) {
  // This guard matters: kill() with -1 signals every process it may reach, and with 0 the caller's
  // own group. Setting pid to -1 below makes a second call harmless.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Fifty looks 100 ms apart give the child about five seconds to end by itself before SIGKILL.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    usleep(100 * 1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// READY is printed after listen(), so the port already takes connections when the test reads it.
// The held list keeps each accepted socket referenced; without it Python would close the
// connection and the client would see an end instead of silence. A failed handshake is dropped and
// the loop goes on.
constexpr const char* kSilent = R"PY(
import socket, ssl, sys
mode, cert, key = sys.argv[1:4]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 0)); s.listen(8)
print('READY %d' % s.getsockname()[1], flush=True)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(cert, key)
held = []
while True:
    c, _ = s.accept()
    if mode == 'tls':
        try:
            c = ctx.wrap_socket(c, server_side=True)
        except Exception:
            continue
    held.append(c)
)PY";

}  // namespace

ImapServer::ImapServer(const std::string& password) {
  dir_ = make_shared_dir("vellano-imap");
  make_cert(dir_);
  ca_file = dir_ / "cert.pem";
  const auto home = dir_ / "home";
  maildir_ = home / "Maildir";
  for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(maildir_ / sub);
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::create_directories(dir_ / "state");
  // The mail process runs as this user and must be able to move and rename files in the Maildir.
  run_command("chown -R 65534:65534 " + quote(home.string()));
  // One passwd-file line serves as both password and user database. Colons separate its fields, so
  // a password for this server must not contain one.
  write_file(dir_ / "users", std::string(kUser) + ":{PLAIN}" + password + ":65534:65534::" + home.string() + "::\n");
  chmod((dir_ / "users").c_str(), 0644);
  // The port is looked up, then bound by dovecot: another test's server can take it in
  // between. Dovecot then ends at once (or another server answers while it goes), and
  // the start is tried again on another port.
  for (int attempt = 0;; ++attempt) {
    // A new port on every attempt, which is why the configuration is written again inside the
    // loop.
    port = unused_port();
    const std::string d = dir_.string();
    std::ostringstream conf;
    // Port 0 turns the plain imap listener off, leaving implicit TLS on imaps as the only way in.
    conf << "protocols = imap\n"
         << "listen = 127.0.0.1\n"
         << "base_dir = " << d << "/run\n"
         << "state_dir = " << d << "/state\n"
         << "log_path = " << d << "/dovecot.log\n"
         << "ssl = required\n"
         << "ssl_cert = <" << d << "/cert.pem\n"
         << "ssl_key = <" << d << "/key.pem\n"
         << "auth_mechanisms = plain login\n"
         << "mail_location = maildir:~/Maildir\n"
         << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << d << "/users\n}\n"
         << "userdb {\n  driver = passwd-file\n  args = " << d << "/users\n}\n"
         << "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
         << "  inet_listener imaps {\n    port = " << port << "\n    ssl = yes\n  }\n}\n";
    write_file(dir_ / "dovecot.conf", conf.str());
    const std::string conf_path = (dir_ / "dovecot.conf").string();
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      // -F keeps dovecot in the foreground, so pid_ stays the process to signal and wait for. If
      // it forked away, the wait loop would take it for ended.
      execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", conf_path.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit skips the exit handlers and buffered output copied
      // from the test process.
      _exit(127);
    }
    bool ended = false;
    // Up to 200 rounds of 25 ms, about five seconds, cut short when the port accepts or the child
    // ends.
    for (int i = 0; i < 200 && !accepts(port); ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // waitpid has already collected the child, so its number may go to another process and
        // must not be signalled later.
        pid_ = -1;
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!ended && accepts(port)) {
      // The answer may have come from another server on the same port. A dovecot that lost the
      // port ends shortly, so the start counts only if the child is still alive after this pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (waitpid(pid_, nullptr, WNOHANG) != pid_) return;
      pid_ = -1;
      ended = true;
    }
    // Attempts 0 to 3 may be repeated, which makes five starts at most. A dovecot that runs but
    // does not accept is not retried.
    if (ended && attempt < 4) continue;
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // stopped here.
    stop_child(pid_);
    std::string log;
    try {
      log = read_file(dir_ / "dovecot.log");
    } catch (...) {
    }
    throw std::runtime_error("dovecot did not start: " + log);
  }
}

ImapServer::~ImapServer() {
  stop();
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void ImapServer::stop() { stop_child(pid_); }

void ImapServer::deliver(const std::string& name, const std::string& content, std::chrono::seconds age) {
  // Written, given its owner and dated in tmp, then renamed into new in one step, so dovecot
  // cannot pick up a half-written mail. The rename keeps the file time.
  const auto tmp = maildir_ / "tmp" / name;
  write_file(tmp, content);
  chown(tmp.c_str(), kMailUid, kMailUid);
  if (age.count() > 0) {
    const auto when = static_cast<time_t>(time(nullptr) - age.count());
    utimbuf t{when, when};
    utime(tmp.c_str(), &t);
  }
  std::filesystem::rename(tmp, maildir_ / "new" / name);
}

std::optional<std::string> ImapServer::flags(const std::string& name) const {
  // Dovecot moves a mail from new to cur and adds its flags to the name, so both folders are
  // searched. For "mail1:2,S" the part before the colon is compared with name, and the text after
  // the comma, "S", is returned.
  for (const char* sub : {"new", "cur"}) {
    for (const auto& e : std::filesystem::directory_iterator(maildir_ / sub)) {
      const std::string file = e.path().filename().string();
      const std::size_t colon = file.find(':');
      if (file.substr(0, colon) != name) continue;
      if (colon == std::string::npos) return std::string();
      const std::size_t comma = file.find(',', colon);
      return comma == std::string::npos ? std::string() : file.substr(comma + 1);
    }
  }
  return std::nullopt;
}

SilentServer::SilentServer(bool tls) {
  const auto dir = make_temp_dir("silent");
  make_cert(dir);
  ca_file = dir / "cert.pem";
  write_file(dir / "silent.py", kSilent);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string script = (dir / "silent.py").string(), cert = (dir / "cert.pem").string(),
                    key = (dir / "key.pem").string();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/usr/bin/python3", "python3", script.c_str(), tls ? "tls" : "tcp", cert.c_str(), key.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The child must hold the only write end: then its death ends the read at once instead of
  // leaving the loop to run into the deadline.
  close(fds[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A pipe may deliver the line in pieces, so they are gathered up to the line break, for 20
  // seconds at most.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  std::istringstream in(line);
  std::string word;
  in >> word >> port;
  // "READY 40123" gives the word and then the port. After a timeout or an early exit the line is
  // empty or cut short, the word does not match, and the child is stopped before the throw.
  if (word != "READY") {
    stop_child(pid_);
    throw std::runtime_error("silent server did not start: " + line);
  }
}

SilentServer::~SilentServer() { stop_child(pid_); }

}  // namespace vellano::testing
