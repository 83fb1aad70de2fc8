"""A small HTTP server that records multipart uploads for the end-to-end tests.

It listens on 127.0.0.1 on a port the system picks, writes that port to
--port-file, and appends one JSON line per POST to --record: the path, the
headers, every form field, every file part (name, file name, size) and, for
a part that holds a ZIP archive, its entries with their compression methods.
--responses gives the status of each successive request (the last repeats).
With --echo-headers the reply body echoes the request's headers, as some
servers do in their error pages.
"""

import argparse
import base64
import email.parser
import email.policy
import http.server
import io
import json
import os
import sys
import zipfile


def parse_multipart(content_type, body):
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    fields, files = [], []
    for part in msg.iter_parts():
        name = part.get_param("name", header="content-disposition")
        filename = part.get_param("filename", header="content-disposition")
        data = part.get_payload(decode=True) or b""
        if filename is None:
            fields.append([name, data.decode("utf-8")])
            continue
        entry = {"name": name, "filename": filename, "size": len(data),
                 "data_b64": base64.b64encode(data).decode("ascii")}
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as zf:
                entry["zip_entries"] = [
                    {"name": i.filename, "compress_type": i.compress_type,
                     "size": i.file_size} for i in zf.infolist()]
        except zipfile.BadZipFile:
            pass
        files.append(entry)
    return fields, files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--responses", default="200")
    ap.add_argument("--echo-headers", action="store_true")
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
            if args.echo_headers:
                echo = "".join("%s: %s\n" % kv for kv in self.headers.items())
                reply = ("request %d refused; you sent:\n%s%r\n"
                         % (count[0], echo, dict(self.headers.items()))).encode()
            else:
                reply = ("reply %d to request %d" % (status, count[0])).encode()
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
