/*
 * Runs a Python mail sink as a child process and talks to it through a temporary directory and one
 * start-up line on a pipe. The constructor creates the certificate and script, forks, and returns
 * once the child has reported its four ports, so a client may connect at once. From then on the
 * child writes the connection log and the mail files, and the query methods read them afresh on
 * each call, so a result shows what had been written by then. The destructor ends the child and
 * reaps it.
 */
#include "support/smtp_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_home.h"

namespace vellano::testing {

namespace {

// The six arguments must keep the order used by execl in the constructor. For each mail the
// envelope .json is written first and the content goes to a .tmp file that is renamed to .eml, so
// an .eml that can be seen is complete and has its envelope. The number is padded to four digits,
// which keeps name order equal to numbering order up to 9999. Connections to the silent port are
// kept in a list, since a dropped socket object would be closed and the client would see an end
// instead of silence.
constexpr const char* kSink = R"PY(
import asyncio, json, os, signal, socket, ssl, sys, threading
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

d, cert, key, user, password = sys.argv[1:6]
rejected = set(json.loads(sys.argv[6]))
log_lock = threading.Lock()
count = [0]

def log(line):
    with log_lock:
        with open(os.path.join(d, 'connections.log'), 'a') as f:
            f.write(line + '\n')

def listening_socket():
    # Bound to a port the system picks and kept open: a port looked up, closed and bound
    # again later can be taken meanwhile by another test's server.
    s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8); return s

class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in rejected:
            return '550 5.1.1 User unknown'
        envelope.rcpt_tos.append(address)
        return '250 OK'
    async def handle_DATA(self, server, session, envelope):
        with log_lock:
            count[0] += 1
            n = count[0]
        base = os.path.join(d, 'mail-%04d' % n)
        with open(base + '.json', 'w') as f:
            json.dump({'from': envelope.mail_from, 'to': envelope.rcpt_tos}, f)
        with open(base + '.tmp', 'wb') as f:
            f.write(envelope.original_content)
        os.rename(base + '.tmp', base + '.eml')
        return '250 OK delivered'

def auth(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login.decode() == user and data.password.decode() == password
    return AuthResult(success=ok, handled=False)

class Logged(SMTP):
    def __init__(self, *a, listener='', **k):
        super().__init__(*a, **k); self.listener = listener
    def connection_made(self, transport):
        # STARTTLS calls this again for the TLS transport: one line per connection.
        if not getattr(self, 'logged', False):
            self.logged = True
            peer = transport.get_extra_info('peername')
            log('%s %s' % (self.listener, peer[0] if peer else '?'))
        super().connection_made(transport)

class Ctl(Controller):
    def __init__(self, handler, sock, listener='', **k):
        super().__init__(handler, port=sock.getsockname()[1], **k)
        self.listener = listener; self.sock = sock
    def factory(self):
        return Logged(self.handler, listener=self.listener, **self.SMTP_kwargs)
    def _create_server(self):
        return self.loop.create_server(self._factory_invoker, sock=self.sock, ssl=self.ssl_context)

ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH); ctx.load_cert_chain(cert, key)
common = dict(hostname='127.0.0.1', authenticator=auth, auth_required=True, decode_data=False)
socks = [listening_socket() for _ in range(4)]
ports = [x.getsockname()[1] for x in socks]
c1 = Ctl(Handler(), socks[0], tls_context=ctx, require_starttls=True, auth_require_tls=True,
         listener='starttls', **common)
c2 = Ctl(Handler(), socks[1], ssl_context=ctx, auth_require_tls=False, listener='smtps', **common)
c3 = Ctl(Handler(), socks[2], auth_require_tls=False, listener='plain', **common)
for c in (c1, c2, c3):
    c.start()
# start() connects once to each listener to see it answer: those are not the test's.
with log_lock:
    open(os.path.join(d, 'connections.log'), 'w').close()

silent = socks[3]
held = []
def hold():
    while True:
        try:
            conn, peer = silent.accept()
        except OSError:
            return
        log('silent %s' % peer[0]); held.append(conn)
threading.Thread(target=hold, daemon=True).start()

print('READY %d %d %d %d' % tuple(ports), flush=True)
ev = threading.Event(); signal.signal(signal.SIGTERM, lambda *_: ev.set()); ev.wait()
for c in (c1, c2, c3):
    c.stop()
silent.close()
)PY";

// Splitting at LF leaves a CR at the end of each proper line and an empty last piece: "a\r\nb\r\n"
// passes, "a\nb\r\n" does not. The body has its CRLFs turned into LF for easy comparison, and a
// multipart mail gives an empty body.
constexpr const char* kReadBack = R"PY(
import email, email.policy, json, sys
raw = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(raw, policy=email.policy.default)
lines = raw.split(b'\n')
crlf = all(l.endswith(b'\r') for l in lines[:-1]) and lines[-1] == b''
body = (m.get_content() if not m.is_multipart() else '').replace('\r\n', '\n')
print(json.dumps({
    'headers': [[k, str(v)] for k, v in m.items()],
    'content_type': m.get_content_type(),
    'charset': m.get_content_charset(),
    'cte': str(m.get('Content-Transfer-Encoding', '')),
    'body': body,
    'crlf_only': crlf,
    'defects': [str(x) for x in m.defects],
}))
)PY";

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so the
// word is closed, an escaped quote added and the word reopened: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

SmtpServer::SmtpServer(std::vector<std::string> rejected) {
  dir_ = make_temp_dir("smtp");
  const auto cert = dir_ / "cert.pem";
  const auto key = dir_ / "key.pem";
  std::string out;
  // The names in the certificate include kHost, so a client that checks the host name can accept
  // it. Standard error is merged into the output so that the exception below can show why openssl
  // failed.
  const int rc = run_command("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + quote(key.string()) + " -out " +
                                 quote(cert.string()) +
                                 " -days 2 -subj /CN=localhost -addext "
                                 "'subjectAltName=DNS:localhost,DNS:mail.vellano.test,IP:127.0.0.1' 2>&1",
                             &out);
  if (rc != 0) throw std::runtime_error("openssl failed: " + out);
  // A self-signed certificate is its own issuer, so the same file serves as the trust anchor for
  // clients.
  ca_file = cert;
  write_file(dir_ / "sink.py", kSink);
  write_file(dir_ / "connections.log", "");

  nlohmann::json rej = rejected;
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // These strings are built before the fork because the child of a process with several threads
  // should not allocate memory before exec: another thread may have held the allocator's lock.
  const std::string script = (dir_ / "sink.py").string(), d = dir_.string(), c = cert.string(), k = key.string(),
                    r = rej.dump();
  pid_ = fork();
  if (pid_ == 0) {
    // The child's standard output becomes the pipe, which carries its READY line. Both original
    // descriptors are then surplus.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/usr/bin/python3", "python3", script.c_str(), d.c_str(), c.c_str(), k.c_str(), kUser, kPassword,
          r.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and stream buffers copied from
    // the parent, and the closing pipe tells the parent that no line will come.
    _exit(127);
  }
  // While the parent held a write end, a child that died early would not produce an end of file,
  // and the loop below would run to its deadline.
  close(fds[1]);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The line may arrive in pieces, so they are collected until a newline, an end of file or the
  // deadline. Polling in 200 ms slices lets the deadline be checked even when nothing arrives.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  // "READY 4001 4002 4003 4004" fills the ports in the order in which the script opened its
  // sockets.
  std::istringstream in(line);
  std::string word;
  in >> word >> starttls_port >> smtps_port >> plain_port >> silent_port;
  // An exception from a constructor means the destructor will not run, so the child has to be
  // killed and reaped here.
  if (word != "READY") {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("aiosmtpd did not start: " + line);
  }
}

SmtpServer::~SmtpServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // SIGTERM lets the script stop its listeners. It gets 50 waits of 100 ms, about five seconds,
    // before SIGKILL. Once waitpid has reaped the child the pid may be reused, hence the immediate
    // return.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(100 * 1000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::vector<std::string> SmtpServer::connections() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / "connections.log");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::filesystem::path> SmtpServer::mails() const {
  std::vector<std::filesystem::path> out;
  // Directory order is unspecified, so the paths are sorted by name. Files still being written end
  // in .tmp and are passed over.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    if (e.path().extension() == ".eml") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<nlohmann::json> SmtpServer::envelopes() const {
  std::vector<nlohmann::json> out;
  for (const auto& p : mails()) {
    // replace_extension changes the path in place, so it works on a copy.
    auto j = p;
    out.push_back(nlohmann::json::parse(read_file(j.replace_extension(".json"))));
  }
  return out;
}

std::vector<nlohmann::json> SmtpServer::received() const {
  std::vector<nlohmann::json> out;
  // Envelopes are read before the files are listed. A mail that lands in between appears only in
  // the second list: with two envelopes and three files, the third mail gets an empty "to".
  const auto env = envelopes();
  const auto files = mails();
  for (std::size_t i = 0; i < files.size(); ++i) {
    nlohmann::json m = read_back(files[i]);
    m["to"] = i < env.size() ? env[i]["to"] : nlohmann::json::array();
    out.push_back(m);
  }
  return out;
}

nlohmann::json SmtpServer::read_back(const std::filesystem::path& eml) {
  const auto script = eml.parent_path() / "read_back.py";
  // The script is written beside the mail on first use and reused afterwards, so the mail's
  // directory must be writable.
  if (!std::filesystem::exists(script)) write_file(script, kReadBack);
  std::string out;
  const int rc = run_command("/usr/bin/python3 " + quote(script.string()) + " " + quote(eml.string()), &out);
  if (rc != 0) throw std::runtime_error("read back failed: " + out);
  return nlohmann::json::parse(out);
}

}  // namespace vellano::testing
