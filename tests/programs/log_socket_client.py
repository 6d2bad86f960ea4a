#!/usr/bin/python3
"""Clients of the daemon's log socket, for the program tests.

usage: log_socket_client.py SOCKET VIEWER_PORT LOGFILE DAEMON_PID
Two clients follow the log while a third never reads; a viewer writes lines
until the third has fallen too far behind. The two must get every line, the
third must be dropped with one log line, and SIGUSR2 must resend the backlog.
"""
import os
import signal
import socket
import sys
import threading
import time

PATH, VIEWER_PORT, LOGFILE, DAEMON = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])


def fail(why):
    print("log_socket_client: FAIL: " + why, file=sys.stderr)
    os._exit(1)


class Follower(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(PATH)
        self.data = b""
        self.lock = threading.Lock()
        self.start()

    def run(self):
        while True:
            got = self.sock.recv(65536)
            if not got:
                return
            with self.lock:
                self.data += got

    def text(self):
        with self.lock:
            return self.data.decode("utf-8", "replace")


def wait_until(check, seconds, why):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.1)
    fail(why)


def log_text():
    with open(LOGFILE, encoding="utf-8", errors="replace") as f:
        return f.read()


first, second = Follower(), Follower()
stalled = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
stalled.connect(PATH)
for f in (first, second):
    wait_until(lambda: ": Starte Korvex\n" in f.text(), 5, "no backlog for a new client")
    if "\r" in f.text():
        fail("log socket lines end in CR LF")

# enough log lines to overflow the stalled client, written through the viewer
# (in batches a reading client keeps up with; the viewer's own copy is drained)
viewer = socket.create_connection(("127.0.0.1", VIEWER_PORT))
threading.Thread(target=lambda: [None for _ in iter(lambda: viewer.recv(65536), b"")], daemon=True).start()
line = "x" * 400
for batch in range(40):
    viewer.sendall("".join("%s %d\r\n" % (line, batch * 100 + i) for i in range(100)).encode())
    time.sleep(0.05)
viewer.sendall(b"last line\r\n")
wait_until(lambda: "Viewer 127.0.0.1: last line" in log_text(), 30, "viewer lines not logged")
for f in (first, second):
    wait_until(lambda: "Viewer 127.0.0.1: last line\n" in f.text(), 10, "a reading client missed lines")
    if f.text().count("Viewer 127.0.0.1: x") != 4000:
        fail("a reading client got %d of 4000 lines" % f.text().count("Viewer 127.0.0.1: x"))
wait_until(lambda: "Log-Client getrennt" in log_text(), 5, "the stalled client was not dropped")
os.kill(DAEMON, 0)  # still running

# SIGUSR2: the last 100 lines once more, to every client
seen = first.text().count("\n")
os.kill(DAEMON, signal.SIGUSR2)
wait_until(lambda: first.text().count("\n") >= seen + 100, 5, "SIGUSR2 resent no backlog")
wait_until(lambda: second.text().count("Viewer 127.0.0.1: last line\n") == 2, 5, "backlog not resent to the second client")
print("log_socket_client: ok")
