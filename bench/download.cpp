// The customer download server beside nginx on the same machine, in the same run: a 1 GiB
// package for 1 and 16 clients, whole and in 4 MiB ranges, "/health" per second with and
// without keep-alive, the latency of "/health" on new connections while 1,000 clients each
// trickle 10 bytes a second into never-ending request heads, and each server's peak
// resident memory (VmHWM).
//
// Our server runs in its own process (this program started again with --serve) on a
// temporary database and data folder, and is asked through /indir/dosya?t=… as a customer's
// browser asks it. nginx (Debian's nginx-light) gets its own configuration: no daemon,
// sendfile, tcp_nopush, no access log, one worker per core, user root, "/health" answering
// "Vellano OK". One client of our own drives both: it reads every body into a fixed buffer
// and checks the byte counts. Figures are medians of 5 runs (--runs N), printed as our
// figure, nginx's and the ratio. Skipped when the temporary folder has less than 3 GiB free.
//
//   bench_download [--runs N] [--dir FOLDER]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/state.h"
#include "branding/paths.h"
#include "db/database.h"
#include "db/time.h"
#include "delivery/http_server.h"
#include "delivery/packaging.h"
#include "delivery/records.h"
#include "delivery/server.h"
#include "mail/services.h"
#include "platform/data_dir.h"
#include "platform/secret_store.h"
#include "support/clock.h"
#include "support/url.h"
#include "support/uuid.h"
#include "wedding/records.h"
#include "wedding/repository.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The braces make the shift a 64-bit one. The size is a whole multiple of write_package's 8 MiB
// blocks (128 of them) and of kChunk (256 ranges), and download_once takes any other byte count
// for a failed download.
constexpr std::uint64_t kFileSize = std::uint64_t{1} << 30;
constexpr std::uint64_t kChunk = 4u << 20;
// Three shifted by 30 is 3221225472, more than a 32-bit int holds, hence the 64-bit operand.
constexpr std::uint64_t kNeedFree = std::uint64_t{3} << 30;
// Compared with the whole body of each health answer, so the text in nginx_config must stay the
// same as this one. It must also stay within the 64 bytes that read_reply keeps in small_body.
constexpr const char* kHealth = "Vellano OK";

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "bench_download: %s\n", text.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------- our server (--serve)

// Runs the customer server for the package at `file` with the data folder under `home`;
// prints "PORT TOKEN" and serves until standard input closes.
int serve(const fs::path& home, const fs::path& file) {
  // The variables are set before the first path lookup and before the server starts: lookups that
  // go by them then land under `home` and not in the user's own folders, and setenv does not run
  // beside other threads reading the environment.
  for (const auto& [name, sub] : std::vector<std::pair<const char*, const char*>>{
           {"XDG_DATA_HOME", ".local/share"}, {"XDG_CONFIG_HOME", ".config"}, {"XDG_CACHE_HOME", ".cache"},
           {"XDG_STATE_HOME", ".local/state"}}) {
    fs::create_directories(home / sub);
    ::setenv(name, (home / sub).c_str(), 1);
  }
  ::setenv("HOME", home.c_str(), 1);
  vellano::delivery::http::ignore_sigpipe();
  const auto db_path = vellano::branding::resolve_db_path();
  vellano::platform::data_dir::create_private_dir(db_path.parent_path());
  vellano::platform::secret_store::set_data_folder(db_path.parent_path());
  auto db = std::make_shared<vellano::db::DbMutex>(vellano::db::Database(db_path.string()));
  auto services = vellano::app::build_services(db, vellano::support::new_uuid_v4());

  // The delivery row inserted below carries a wedding_id, so a job is made first to supply it.
  vellano::wedding::CreateWeddingInput in;
  in.date = "2024-06-01";
  in.venue = "Salon";
  in.bride_name = std::string("Ayşe");
  in.groom_name = std::string("Can");
  in.email_primary = "musteri@example.com";
  in.phone_primary = "+905321234567";
  const std::string delivery = vellano::support::new_uuid_v4();
  // The server serves packages only from its delivery cache: the package is linked there.
  fs::create_directories(vellano::delivery::deliveries_dir());
  // A hard link gives the same inode a second name: no second GiB is written, and both servers
  // read the same pages of the page cache. It needs both names on one file system, which holds
  // because main puts `home` and the package in one temporary folder.
  const fs::path cached = vellano::delivery::deliveries_dir() / "paket.zip";
  fs::create_hard_link(file, cached);
  {
    // The lock lasts for this block only and is given back before the server starts.
    auto g = db->lock();
    const auto job = vellano::wedding::repository::create_wedding(g.conn(), in).id;
    g->execute(
        "INSERT INTO deliveries (id, wedding_id, channel, file_count, zip_size, zip_path, download_filename, status, "
        "created_at, packaging, link_expires_at) VALUES (?1, ?2, 'email', 1, ?3, ?4, 'paket.zip', 'sent', ?5, 'zip', ?6)",
        delivery, job, static_cast<std::int64_t>(fs::file_size(file)), cached.string(), vellano::db::now_iso(),
        vellano::delivery::link_expires_iso_for_days(7));
  }
  auto server = std::make_shared<vellano::delivery::DownloadServer>(
      services.state.download_secret, services.slot, vellano::mail::web_verifier(services.slot), 0);
  server->start();
  // Up to 1000 waits of 10 ms, about ten seconds. Port and token are printed only after this, so
  // the parent's read_line also serves as its wait for a listening server.
  for (int i = 0; i < 1000 && !server->listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!server->listening()) die("our server does not listen");
  // The token holds for a day (86400 s), less than the link's seven days. It is percent-encoded
  // when printed because main pastes it into a query string with another parameter after it.
  const auto token = server->create_token(delivery, vellano::support::clock::unix_now() + 86400);
  std::printf("%u %s\n", static_cast<unsigned>(server->port()),
              vellano::support::url::percent_encode(token).c_str());
  // Standard output is a pipe here and therefore fully buffered; without the flush the parent
  // would wait in read_line for a line still held in this process.
  std::fflush(stdout);
  char c;
  // Whatever arrives is ignored; only end of input or a read error ends the loop. The end also
  // comes when the parent dies, since the kernel then closes its end of the pipe.
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  server->shutdown();
  // Leaves without running static destructors or exit handlers, once the server has been told to
  // shut down.
  std::_Exit(0);
}

// ---------------------------------------------------------------- processes

struct Child {
  // A value of -1 means "nothing held". stop() puts each field back to it, so main can call stop()
  // itself and the destructor's second call does nothing. One object must own the process and its
  // pipes, which is why spawn fills it by reference.
  pid_t pid = -1;
  int in = -1;   // its standard input (ours closes it to stop --serve)
  int out = -1;  // its standard output
  ~Child() { stop(); }
  void stop() {
    if (in >= 0) ::close(in);
    in = -1;
    // The guard matters: kill with a pid of -1 would signal every process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      // Waits until the process has really ended and reaps it, so its files are no longer in use
      // when the temporary folder is removed.
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    pid = -1;
    // Closed only after the child has ended, so that a last write of the child does not meet a
    // broken pipe.
    if (out >= 0) ::close(out);
    out = -1;
  }
};

// Starts argv[0] with pipes as its standard input and output and `log` as its standard error.
// execv searches no PATH, so argv[0] must be a path. Both calls come before main starts any client
// thread, which is what allows the child to allocate memory between fork and execv.
void spawn(Child& child, const std::vector<std::string>& argv, const fs::path& log) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of programs started later. Otherwise nginx, started second,
  // would hold the write end of our server's input and that server would not see its end. The dup2
  // copies on 0 and 1 do not carry the flag and survive execv.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // If the log cannot be opened, the child keeps the parent's standard error.
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err >= 0) ::dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the list by this null pointer.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    // Reached only when execv failed. _Exit keeps the forked copy from flushing the parent's stdio
    // buffers or running its exit handlers; the parent notices through an empty read_line or a
    // failed wait_healthy.
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent's copy of out[1] is closed by now; while it stayed open, read_line would not see
  // the end of a child that died without printing.
  child.pid = pid;
  child.in = in[1];
  child.out = out[0];
}

// Reads byte by byte so that nothing after the newline is taken from the pipe. At end of input it
// returns what it has, possibly nothing, which main recognises by the missing space.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// VmHWM of one process in KiB (0 when unknown).
std::uint64_t vm_hwm_kib(pid_t pid) {
  // A line such as "VmHWM:     2048 kB" gives 2048: six characters are skipped, strtoull passes
  // over the blanks and stops at the unit. For a process that has ended the file does not open,
  // the loop does not run and the result is 0.
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Direct children only, which is enough for nginx, whose workers are forked by the master itself.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The process name stands in parentheses and may itself contain spaces and parentheses, so the
    // fields are counted from the last one: for "12 (a) b) S 7" the scan starts at " S 7" and
    // reads state S and parent 7. A process that ended after the listing leaves an empty text and
    // is skipped.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Binding to port 0 makes the kernel choose an unused port, and getsockname tells which. The
// socket is closed again because nginx has to bind the port itself.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---------------------------------------------------------------- the client

int connect_to(std::uint16_t port) {
  // Returns a blocking socket that the caller must close, or -1 with nothing left open.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Small writes, such as a ten-byte trickle or a range request on a kept connection, go out at
  // once instead of being held back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// False can mean that part of the text went out, so a caller must drop the connection and not send
// again on it. MSG_NOSIGNAL turns a connection closed by the server into that false; without it
// SIGPIPE would end the benchmark.
bool send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

struct Reply {
  // A fresh Reply stands for a failure, and read_reply returns it unfinished on any error. `ok`
  // says only that the body came complete; the status has to be checked beside it.
  int status = 0;
  std::uint64_t length = 0;  // body bytes received (checked against Content-Length)
  bool close = false;
  bool ok = false;
  std::string small_body;  // the body when it is short (health)
};

// One response: the head, then the body into the caller's fixed buffer.
Reply read_reply(int fd, std::vector<char>& buf) {
  // There must be one unanswered request at most on the connection: bytes of a second answer
  // arriving with the first would make `got` larger than the Content-Length and the reply would
  // count as wrong. The caller's buffer must be able to hold the whole head.
  Reply r;
  std::string head;
  std::size_t have = 0;
  std::size_t body_start = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n <= 0) return r;
    have += static_cast<std::size_t>(n);
    std::string_view seen(buf.data(), have);
    // Searched from the start after each receive, because the four bytes that end the head can be
    // split between two receives.
    auto end = seen.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      head.assign(buf.data(), end);
      body_start = end + 4;
      break;
    }
    if (have == buf.size()) return r;
  }
  // Twelve characters are the least for "HTTP/1.1 200"; the status digits start at offset 9.
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return r;
  r.status = std::atoi(head.c_str() + 9);
  std::optional<std::uint64_t> content_length;
  // `pos` stands on the line break before each header line. The head was cut off before its
  // closing blank line, so the last header has no break after it and takes the rest of the text.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    // Header names may come in any case, so the part before the colon is lowered; the value stays
    // as sent.
    for (std::size_t i = 0; i < line.size() && line[i] != ':'; ++i)
      if (line[i] >= 'A' && line[i] <= 'Z') line[i] = static_cast<char>(line[i] - 'A' + 'a');
    if (line.rfind("content-length:", 0) == 0) content_length = std::strtoull(line.c_str() + 15, nullptr, 10);
    if (line.rfind("connection:", 0) == 0 && line.find("close") != std::string::npos) r.close = true;
    pos = next;
  }
  // A body sent without a Content-Length, for example a chunked one, is taken as a failed reply,
  // since its byte count could not be checked.
  if (!content_length) return r;
  // Part of the body usually arrives with the head: with 1000 bytes received and the body starting
  // at 240, 760 are counted already.
  std::uint64_t got = have - body_start;
  if (*content_length <= 64) r.small_body.assign(buf.data() + body_start, std::min<std::uint64_t>(got, 64));
  while (got < *content_length) {
    // Each receive overwrites the buffer from its start, so memory stays fixed whatever the size
    // of the body. Asking for no more than what is left keeps the next answer on a kept connection
    // unread.
    const std::uint64_t want = std::min<std::uint64_t>(buf.size(), *content_length - got);
    ssize_t n = ::recv(fd, buf.data(), want, 0);
    if (n <= 0) return r;
    if (*content_length <= 64) r.small_body.append(buf.data(), static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
  }
  r.length = got;
  r.ok = got == *content_length;
  return r;
}

struct Target {
  const char* name;
  std::uint16_t port;
  std::string path;  // the download's path and query
};

// `extra` must be made of whole header lines, each with its own line break, because the break
// after it ends the head. HTTP/1.1 keeps connections open by default, so only the closing case
// needs a header.
std::string get_request(const std::string& path, bool keep_alive, const std::string& extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n{}{}\r\n", path,
                     keep_alive ? "" : "Connection: close\r\n", extra);
}

// One client reading the whole file in one request, or in 4 MiB ranges on one
// connection; false on any short or wrong answer.
bool download_once(const Target& t, bool ranges) {
  std::vector<char> buf(256 * 1024);
  int fd = connect_to(t.port);
  if (fd < 0) return false;
  bool ok = true;
  if (!ranges) {
    ok = send_all(fd, get_request(t.path, false));
    Reply r = ok ? read_reply(fd, buf) : Reply{};
    ok = ok && r.ok && r.status == 200 && r.length == kFileSize;
  } else {
    // Range ends are inclusive, hence the minus one: the first request is bytes 0-4194303, the
    // last of the 256 is 1069547520-1073741823. All go over one connection, each sent after the
    // previous answer is complete.
    for (std::uint64_t off = 0; ok && off < kFileSize; off += kChunk) {
      const std::uint64_t end = std::min(off + kChunk, kFileSize) - 1;
      if (!send_all(fd, get_request(t.path, true, fmt::format("Range: bytes={}-{}\r\n", off, end)))) {
        ok = false;
        break;
      }
      Reply r = read_reply(fd, buf);
      // An answer that announces a close fails the download, since the remaining ranges are to use
      // the same connection.
      ok = r.ok && r.status == 206 && r.length == end - off + 1 && !r.close;
    }
  }
  ::close(fd);
  return ok;
}

// Bytes per second for `clients` parallel downloads of the whole file.
double download_rate(const Target& t, int clients, bool ranges) {
  // The time runs from before the threads start until the last one has finished, connecting
  // included, and the rate is the sum over the clients: 16 downloads in 4 s give 4 GiB/s. One
  // failure ends the program, because the formula assumes that each client received the full size.
  std::atomic<int> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      if (!download_once(t, ranges)) ++failed;
    });
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) die(fmt::format("{}: {} of {} downloads came back short or wrong", t.name, failed.load(), clients));
  return static_cast<double>(kFileSize) * clients / secs;
}

// "/health" answers per second from `clients` threads for `duration`, each on one
// keep-alive connection or on a new connection per request.
double health_rate(const Target& t, bool keep_alive, int clients, std::chrono::milliseconds duration) {
  std::atomic<std::uint64_t> answers{0};
  std::atomic<int> failed{0};
  // The deadline is looked at only between requests, so a last answer may come after it. The rate
  // is therefore divided by the time really taken and not by `duration`.
  const auto stop_at = Clock::now() + duration;
  const std::string req = get_request("/health", keep_alive);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      std::vector<char> buf(16 * 1024);
      // Counted per thread and added to the shared total once at the end, so the clients do not
      // contend for one atomic on each answer.
      std::uint64_t mine = 0;
      int fd = -1;
      while (Clock::now() < stop_at) {
        if (fd < 0 && (fd = connect_to(t.port)) < 0) {
          ++failed;
          break;
        }
        // Stays a failed reply when sending fails, so the one check below covers both directions.
        Reply r;
        if (send_all(fd, req)) r = read_reply(fd, buf);
        if (!r.ok || r.status != 200 || r.small_body != kHealth) {
          ++failed;
          break;
        }
        ++mine;
        // In keep-alive mode a server may still announce a close; the answer counts, and the next
        // pass connects anew within the measured time.
        if (!keep_alive || r.close) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
      answers += mine;
    });
  for (auto& th : threads) th.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) die(fmt::format("{}: {} health clients got a wrong answer", t.name, failed.load()));
  return static_cast<double>(answers.load()) / secs;
}

// `count` connections that each send 10 bytes a second of a request head that never
// ends, each opened again whenever the server closes it or answers; until destroyed.
class Tricklers {
 public:
  // The connections are opened one after another before the thread starts, so the whole crowd has
  // been tried once when the constructor returns. From then on the thread alone changes the
  // descriptors.
  Tricklers(std::uint16_t port, int count) : port_(port), fds_(static_cast<std::size_t>(count), -1) {
    for (auto& fd : fds_) open(fd);
    thread_ = std::thread([this] { run(); });
  }
  ~Tricklers() {
    // The thread must have ended before the descriptors are closed, because it may be sending on
    // them or replacing them.
    stop_.store(true);
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  std::uint64_t reopened() const { return reopened_.load(); }
  int holding() const {
    int n = 0;
    for (int fd : fds_) n += fd >= 0;
    return n;
  }

 private:
  void open(int& fd) {
    // The X-Slow line is left without a line break, so each trickled byte only makes its value
    // longer and the head stays unfinished. After a failure the entry is -1 and run() tries it
    // again on its next pass.
    fd = connect_to(port_);
    if (fd >= 0 && !send_all(fd, "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ")) {
      ::close(fd);
      fd = -1;
    }
  }
  void run() {
    while (!stop_.load()) {
      const auto tick = Clock::now();
      for (auto& fd : fds_) {
        if (stop_.load()) return;
        if (fd >= 0) {
          char b[512];
          // On a connection that still waits there is nothing to read, and a non-blocking receive
          // fails with EAGAIN. Data means the server answered, 0 means it closed; both end this
          // connection, as does any other error.
          const ssize_t r = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
          const bool gone = r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
          if (gone || ::send(fd, "aaaaaaaaaa", 10, MSG_NOSIGNAL | MSG_DONTWAIT) != 10) {
            ::close(fd);
            fd = -1;
            // Counts connections lost, not attempts to open: an entry that could not connect is
            // tried on each pass without adding to it.
            ++reopened_;
          }
        }
        if (fd < 0) open(fd);
      }
      // The second is measured from the start of the pass, so the time spent on the sockets is
      // part of it. Short sleeps let the destructor's join return soon.
      while (!stop_.load() && Clock::now() < tick + std::chrono::seconds(1))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> reopened_{0};
  std::thread thread_;
};

struct Latency {
  double p50_ms = 0, p99_ms = 0;
  int answered = 0, asked = 0;
};

// The time of `asks` "/health" requests, one after another, each on a new connection.
Latency health_latency(const Target& t, int asks) {
  std::vector<double> ms;
  std::vector<char> buf(16 * 1024);
  Latency out;
  out.asked = asks;
  for (int i = 0; i < asks; ++i) {
    // The clock starts before connecting, so the time a server needs to take a new connection is
    // part of the latency. Failed requests leave no time behind and show only as `answered` below
    // `asked`.
    const auto start = Clock::now();
    int fd = connect_to(t.port);
    Reply r;
    if (fd >= 0 && send_all(fd, get_request("/health", false))) r = read_reply(fd, buf);
    if (fd >= 0) ::close(fd);
    if (r.ok && r.status == 200 && r.small_body == kHealth) {
      ++out.answered;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    // With 200 answers these are the entries at index 100 and 198 of the sorted times. Without any
    // answer both stay 0, which main checks before dividing.
    out.p50_ms = ms[ms.size() / 2];
    out.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  return out;
}

bool wait_healthy(std::uint16_t port) {
  // 500 tries with 20 ms between them, about ten seconds when connections are refused at once. The
  // body is compared too, so another program answering on the port does not pass for the server.
  for (int i = 0; i < 500; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) {
      std::vector<char> buf(4096);
      bool ok = send_all(fd, get_request("/health", false));
      Reply r = ok ? read_reply(fd, buf) : Reply{};
      ::close(fd);
      if (r.ok && r.small_body == kHealth) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Sorts its own copy. The list must not be empty, which main ensures with at least one run. Five
// runs give the third value, four the mean of the second and third.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void write_package(const fs::path& file) {
  std::vector<char> block(8u << 20);
  // The fixed start value gives the same package on each run. The arithmetic wraps at 32 bits, and
  // the top byte is taken because the low bits of such a generator repeat after short periods.
  std::uint32_t x = 12345;
  for (auto& c : block) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot write the package");
  for (std::uint64_t off = 0; off < kFileSize; off += block.size()) {
    // Shifting by 23 divides by the 8 MiB block size: offset 16 MiB gives 2, the last block 127.
    block[0] = static_cast<char>(off >> 23);  // no two blocks alike
    std::size_t done = 0;
    // write may take fewer bytes than it was given, so the rest of the block is offered again.
    while (done < block.size()) {
      ssize_t n = ::write(fd, block.data() + done, block.size() - done);
      if (n <= 0) die("cannot write the package");
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
}

std::string nginx_config(const fs::path& prefix, const fs::path& root, std::uint16_t port, unsigned workers) {
  // Braces of the nginx syntax are doubled because fmt reads single ones as arguments. The pid,
  // log and temporary paths lie under the prefix, so nothing of an installed nginx is touched. The
  // high keepalive_requests keeps nginx from closing connections in the middle of the keep-alive
  // case, and 4096 connections per worker leave room for the thousand trickling clients.
  return fmt::format(R"(daemon off;
master_process on;
user root;
worker_processes {workers};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path {prefix}/body;
  proxy_temp_path {prefix}/proxy;
  fastcgi_temp_path {prefix}/fastcgi;
  uwsgi_temp_path {prefix}/uwsgi;
  scgi_temp_path {prefix}/scgi;
  default_type application/zip;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    location = /health {{ default_type text/plain; return 200 "Vellano OK"; }}
  }}
}}
)",
                     fmt::arg("workers", workers), fmt::arg("prefix", prefix.string()),
                     fmt::arg("root", root.string()), fmt::arg("port", port));
}

std::string rate_text(double bytes_per_s) { return fmt::format("{:.2f} GiB/s", bytes_per_s / (1u << 30)); }
std::string rps_text(double per_s) { return fmt::format("{:.0f} /s", per_s); }

}  // namespace

int main(int argc, char** argv) {
  // A thousand clients and the servers' ends of them need descriptors: the hard limit.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    // Done before the --serve branch, so our server's process raises its limit as well; nginx
    // inherits it from this process.
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Has to come before the options are parsed, which would refuse --serve as unknown.
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  int runs = 5;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A value that is no number reads as 0 and becomes one run; an option without its value falls
    // through to the usage message.
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--dir" && i + 1 < argc) base = argv[++i];
    else die("usage: bench_download [--runs N] [--dir FOLDER]");
  }
  const char* nginx_bin = "/usr/sbin/nginx";
  if (::access(nginx_bin, X_OK) != 0) die("nginx is missing (Debian package nginx-light: bash scripts/setup.sh)");
  struct statvfs sv {};
  if (::statvfs(base.c_str(), &sv) != 0) die("cannot read the free space of " + base.string());
  // f_bavail counts the blocks an unprivileged user may take, in units of f_frsize.
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
  if (free_bytes < kNeedFree) {
    std::printf("bench_download: skipped, %s has %.1f GiB free (needs 3 GiB)\n", base.c_str(),
                static_cast<double>(free_bytes) / (1u << 30));
    return 0;
  }

  // mkdtemp writes the final name over the X characters, so it needs this string's own buffer.
  std::string templ = (base / "vellano-bench-download-XXXXXX").string();
  if (!::mkdtemp(templ.data())) die("cannot make a temporary folder");
  const fs::path dir = templ;
  // Declared before both Child objects and therefore destroyed after them: the servers have
  // stopped before their folder is removed. The error_code form keeps a failed removal from
  // throwing out of the destructor.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  fs::create_directories(dir / "www/indir");
  const fs::path package = dir / "www/indir/dosya";  // nginx serves it as /indir/dosya
  write_package(package);

  Child ours;
  // /proc/self/exe leads to this program whatever the current folder or argv[0] is.
  spawn(ours, {fs::canonical("/proc/self/exe").string(), "--serve", (dir / "home").string(), package.string()},
        dir / "ours.log");
  const std::string line = read_line(ours.out);
  const auto space = line.find(' ');
  if (space == std::string::npos) die("our server did not start (see its log)");
  // A line "40123 abc" gives port 40123 and the query "t=abc"; the token is percent-encoded
  // already.
  const Target vellano{"vellano", static_cast<std::uint16_t>(std::stoi(line.substr(0, space))),
                       "/indir/dosya?t=" + line.substr(space + 1) + "&ngrok-skip-browser-warning=1"};

  // hardware_concurrency may return 0 when the count is unknown, and nginx needs at least one
  // worker.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto nginx_port = free_port();
  fs::create_directories(dir / "nginx");
  // The unnamed stream is destroyed at the end of the statement, so the configuration is written
  // out before nginx starts.
  std::ofstream(dir / "nginx/nginx.conf") << nginx_config(dir / "nginx", dir / "www", nginx_port, cores);
  Child nginx;
  spawn(nginx, {nginx_bin, "-p", (dir / "nginx").string(), "-c", (dir / "nginx/nginx.conf").string(), "-e",
                (dir / "nginx/error.log").string()},
        dir / "nginx/stderr.log");
  // nginx maps only the path to a file and leaves the query aside, so its token can be any text;
  // the query keeps the two requests alike.
  const Target peer{"nginx", nginx_port, "/indir/dosya?t=x&ngrok-skip-browser-warning=1"};
  if (!wait_healthy(vellano.port)) die("our server does not answer /health");
  if (!wait_healthy(peer.port)) die("nginx does not answer /health (see " + (dir / "nginx/error.log").string() + ")");

  std::printf("bench_download: 1 GiB package, medians of %d runs, %u cores (shared: other work on the machine "
              "makes the figures noisy)\n",
              runs, cores);
  // Warm both paths and the page cache once.
  download_rate(peer, 1, false);
  // The rates are thrown away, but a short or wrong answer already ends the program here.
  download_rate(vellano, 1, false);

  std::printf("%-34s %14s %14s %7s  %s\n", "case", "vellano", "nginx", "ratio", "goal");
  struct Case {
    std::string name;
    std::function<double(const Target&)> run;
    std::function<std::string(double)> text;
    double goal;
  };
  const auto health_time = std::chrono::milliseconds(1000);
  const std::vector<Case> cases = {
      {"whole, 1 client", [](const Target& t) { return download_rate(t, 1, false); }, rate_text, 1.0},
      {"whole, 16 clients", [](const Target& t) { return download_rate(t, 16, false); }, rate_text, 1.0},
      {"4 MiB ranges, 1 client", [](const Target& t) { return download_rate(t, 1, true); }, rate_text, 0.9},
      {"4 MiB ranges, 16 clients", [](const Target& t) { return download_rate(t, 16, true); }, rate_text, 0.9},
      {"/health keep-alive, 8 clients", [&](const Target& t) { return health_rate(t, true, 8, health_time); },
       rps_text, 0.5},
      {"/health new connection, 8 clients", [&](const Target& t) { return health_rate(t, false, 8, health_time); },
       rps_text, 0.5},
  };
  for (const auto& c : cases) {
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
      // Alternating, so a busy moment of the machine does not fall on one server only.
      a.push_back(c.run(vellano));
      b.push_back(c.run(peer));
    }
    // Higher is better in all of these cases, so the ratio is ours over nginx's. A missed goal
    // only adds "(below)" to the line; the exit status stays 0.
    const double ma = median(a), mb = median(b);
    std::printf("%-34s %14s %14s %7.2f  >= %.1f%s\n", c.name.c_str(), c.text(ma).c_str(), c.text(mb).c_str(), ma / mb,
                c.goal, ma / mb >= c.goal ? "" : "  (below)");
    std::fflush(stdout);
  }

  {
    // While 1,000 clients trickle: each server gets its own crowd, which settles for two
    // seconds before the asking starts.
    constexpr int kTricklers = 1000;
    constexpr int kAsks = 200;
    std::vector<std::pair<Latency, std::uint64_t>> seen;
    for (const Target* t : {&vellano, &peer}) {
      // Lives for one turn of the loop, so the first server's crowd is closed before the second
      // one's is opened.
      Tricklers crowd(t->port, kTricklers);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      Latency l = health_latency(*t, kAsks);
      seen.emplace_back(l, crowd.reopened());
    }
    // In the order of the loop above, ours first. The ratio is turned round for times, so that
    // more than 1 is again in our favour: 3 ms for nginx against 2 ms for ours prints 1.50.
    const auto& [ours_l, ours_re] = seen[0];
    const auto& [peer_l, peer_re] = seen[1];
    std::printf("%-34s %11.2f ms %11.2f ms %7.2f  answered %d/%d and %d/%d\n",
                "/health p50, 1,000 trickling", ours_l.p50_ms, peer_l.p50_ms,
                ours_l.p50_ms > 0 ? peer_l.p50_ms / ours_l.p50_ms : 0.0, ours_l.answered, ours_l.asked,
                peer_l.answered, peer_l.asked);
    std::printf("%-34s %11.2f ms %11.2f ms %7.2f  (ratio: nginx's time / ours; trickling clients reopened: "
                "%llu and %llu)\n",
                "/health p99, 1,000 trickling", ours_l.p99_ms, peer_l.p99_ms,
                ours_l.p99_ms > 0 ? peer_l.p99_ms / ours_l.p99_ms : 0.0, static_cast<unsigned long long>(ours_re),
                static_cast<unsigned long long>(peer_re));
    std::fflush(stdout);
  }

  // Read while the servers still run, since the /proc entries go away with the processes.
  const double ours_mib = static_cast<double>(vm_hwm_kib(ours.pid)) / 1024;
  std::uint64_t nginx_kib = vm_hwm_kib(nginx.pid), worker_max = 0;
  const auto workers = children_of(nginx.pid);
  for (pid_t w : workers) {
    const auto k = vm_hwm_kib(w);
    // The nginx figure adds up the separate peaks of master and workers, so a page they share is
    // counted in each of them. The largest single worker is therefore printed beside it.
    nginx_kib += k;
    worker_max = std::max(worker_max, k);
  }
  std::printf("%-34s %11.1f MiB %11.1f MiB %7.2f  ours <= 64 MiB%s\n", "VmHWM after the runs", ours_mib,
              static_cast<double>(nginx_kib) / 1024, ours_mib * 1024 / static_cast<double>(nginx_kib),
              ours_mib <= 64 ? "" : "  (above)");
  std::printf("%-34s %14s %11.1f MiB   (nginx: master + %zu workers above; its largest worker here)\n", "", "",
              static_cast<double>(worker_max) / 1024, workers.size());
  nginx.stop();
  ours.stop();
  return 0;
}
