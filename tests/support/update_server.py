#!/usr/bin/env python3
"""A signature update server for the tests, on 127.0.0.1: GET /<path> answers
200 with the file <root>/<path>, 404 when there is none. Every request path is
appended to --requests as one line. A path listed in the file <root>/fail-once
(one per line) is answered 503 the first time it is asked for. With --cert and
--key the server speaks TLS. Writes its port to --port-file once it listens."""
import argparse
import http.server
import os
import ssl
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--requests", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    lock = threading.Lock()
    failed = set()

    class Files(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path = self.path.split("?", 1)[0]
            with lock:
                with open(args.requests, "a") as f:
                    f.write(path + "\n")
                try:
                    with open(os.path.join(args.root, "fail-once")) as f:
                        fail_once = {line.strip() for line in f if line.strip()}
                except OSError:
                    fail_once = set()
                fail = path in fail_once and path not in failed
                if fail:
                    failed.add(path)
            target = os.path.realpath(os.path.join(args.root, path.lstrip("/")))
            inside = target.startswith(os.path.realpath(args.root) + os.sep)
            if fail:
                status, payload = 503, b"try later"
            elif inside and os.path.isfile(target):
                with open(target, "rb") as f:
                    status, payload = 200, f.read()
            else:
                status, payload = 404, b"not here"
            self.send_response(status)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Files)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".new", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(args.port_file + ".new", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
