#!/usr/bin/env python3
"""A document server over TLS and an HTTP proxy that opens CONNECT tunnels,
both on 127.0.0.1, for the HTTPS fetch tests.

GET /doc answers 200 with the --body text; anything else 404. The proxy
answers a CONNECT without "Proxy-Authorization: Basic <--proxy-auth>" with 407
and closes; with it, 200 and a tunnel. Writes "HTTPS_PORT PROXY_PORT" to
--port-file once both listen."""
import argparse
import base64
import http.server
import socket
import socketserver
import ssl
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--body", required=True)
    parser.add_argument("--proxy-auth", required=True, help="user:password the proxy wants")
    parser.add_argument("--port-file", required=True)
    args = parser.parse_args()
    body = args.body.encode()
    wanted = "Basic " + base64.b64encode(args.proxy_auth.encode()).decode()

    class Document(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            found = self.path == "/doc"
            payload = body if found else b"not here"
            self.send_response(200 if found else 404)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, *_):
            pass

    https = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Document)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    https.socket = context.wrap_socket(https.socket, server_side=True)

    def pump(source, target):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass
        finally:
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    class Proxy(socketserver.StreamRequestHandler):
        def handle(self):
            request = self.rfile.readline().decode("latin-1").split()
            headers = {}
            while True:
                line = self.rfile.readline().decode("latin-1").strip()
                if not line:
                    break
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            if len(request) < 2 or request[0] != "CONNECT":
                self.wfile.write(b"HTTP/1.0 405 Only CONNECT\r\n\r\n")
                return
            if headers.get("proxy-authorization") != wanted:
                self.wfile.write(b"HTTP/1.0 407 Proxy Authentication Required\r\n"
                                 b"Proxy-Authenticate: Basic realm=\"test\"\r\n\r\n")
                return
            host, _, port = request[1].rpartition(":")
            upstream = socket.create_connection(("127.0.0.1", int(port)))
            self.wfile.write(b"HTTP/1.0 200 Connection established\r\n\r\n")
            self.wfile.flush()
            back = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
            back.start()
            pump(self.connection, upstream)
            back.join()
            upstream.close()

    class ProxyServer(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    proxy = ProxyServer(("127.0.0.1", 0), Proxy)
    threading.Thread(target=https.serve_forever, daemon=True).start()
    with open(args.port_file + ".new", "w") as f:
        f.write("%d %d\n" % (https.server_address[1], proxy.server_address[1]))
    import os
    os.rename(args.port_file + ".new", args.port_file)
    proxy.serve_forever()


if __name__ == "__main__":
    main()
