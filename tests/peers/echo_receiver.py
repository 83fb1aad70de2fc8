"""An HTTP peer that echoes the request's headers in its reply body, as some
servers do in their error pages, and records every POST like
http_receiver.py (one JSON line per request, file parts with their bytes).

--responses gives the status of each successive request (the last repeats).
"""

import argparse
import json
import os
import sys
import http.server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_receiver import parse_multipart  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--responses", default="200")
    args = ap.parse_args()
    statuses = [int(s) for s in args.responses.split(",")]
    count = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            fields, files = parse_multipart(self.headers.get("Content-Type", ""), body)
            status = statuses[min(count[0], len(statuses) - 1)]
            count[0] += 1
            record = {"path": self.path, "headers": dict(self.headers.items()),
                      "fields": fields, "files": files, "status": status}
            with open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
            echo = "".join("%s: %s\n" % kv for kv in self.headers.items())
            reply = ("request %d refused; you sent:\n%s%r\n"
                     % (count[0], echo, dict(self.headers.items()))).encode()
            self.send_response(status)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, fmt, *a):
            sys.stderr.write(fmt % a + "\n")

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
