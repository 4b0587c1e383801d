"""A scripted WhatsApp relay stand-in on 127.0.0.1 for the relay client's tests.

Usage: relay_stub.py SCRIPT LOG
SCRIPT is a JSON object mapping "METHOD PATTERN" (PATTERN an fnmatch pattern of the path
without its query) to a list of answers {"status", "body", "delay", "echo"}, used one per
matching request (the last one repeats). It is read again for every request, so a test
may rewrite it between calls. "echo" answers with the request's own body. A request that
matches nothing gets 404. Each request is appended to LOG as one JSON line with its
method, path (query included), headers and body. The chosen port is printed on stdout.
"""
import fnmatch
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

script_path, log_path = sys.argv[1], sys.argv[2]
counts = {}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, method):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        with lock:
            with open(log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": method, "path": self.path,
                                    "headers": {k.lower(): v.encode("latin-1", "replace").decode("utf-8", "replace")
                                                for k, v in self.headers.items()},
                                    "body": body}) + "\n")
            with open(script_path, encoding="utf-8") as f:
                script = json.load(f)
            path = self.path.split("?", 1)[0]
            chosen = None
            for key, answers in script.items():
                m, pattern = key.split(" ", 1)
                if m == method and fnmatch.fnmatchcase(path, pattern):
                    n = counts.get(key, 0)
                    counts[key] = n + 1
                    chosen = answers[min(n, len(answers) - 1)]
                    break
        if chosen is None:
            chosen = {"status": 404, "body": ""}
        if chosen.get("delay"):
            time.sleep(chosen["delay"])
        data = body.encode("utf-8") if chosen.get("echo") else chosen.get("body", "").encode("utf-8")
        self.send_response(chosen.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
