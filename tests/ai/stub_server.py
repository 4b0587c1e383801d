"""A scripted chat-completion stand-in on 127.0.0.1 for the assistant's tests.

Usage: stub_server.py SCRIPT LOG
SCRIPT is a JSON list of answers {"status", "body", "delay"}, used one per request
(the last one repeats). Each request is appended to LOG as one JSON line with its
method, path, headers and body (as text). The chosen port is printed on stdout.
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

script_path, log_path = sys.argv[1], sys.argv[2]
with open(script_path, encoding="utf-8") as f:
    answers = json.load(f)
count = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        global count
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        with open(log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": "POST", "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()},
                                "body": body}) + "\n")
        answer = answers[min(count, len(answers) - 1)]
        count += 1
        if answer.get("delay"):
            time.sleep(answer["delay"])
        data = answer.get("body", "").encode("utf-8")
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
