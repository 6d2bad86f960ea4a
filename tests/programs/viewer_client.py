#!/usr/bin/python3
"""A viewer as the viewer program speaks to the service, for the program tests.

usage: viewer_client.py PHASE PORT LOGFILE [BROADCAST_PORT ANSWER_PORT]
  restricted  greeting and backlog, live lines, t and v, masked download,
              refused upload, a peer outside Viewer_Allowed refused
  upload      masked download, upload of a changed text with the masked
              passwords, a chunk with a bad check value, the discovery answer
Exits 1 with the reason on the first check that fails.
"""
import socket
import sys
import time

PHASE, PORT, LOGFILE = sys.argv[1], int(sys.argv[2]), sys.argv[3]
MASK = "********"


def fail(why):
    print("viewer_client: FAIL: " + why, file=sys.stderr)
    sys.exit(1)


def log_text():
    with open(LOGFILE, encoding="utf-8", errors="replace") as f:
        return f.read()


def wait_until(check, seconds, why):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.1)
    fail(why)


def check_value(chunk):
    return "%03d" % (sum(chunk.encode("latin-1")) % 256)


class Viewer:
    def __init__(self, source="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.bind((source, 0))
        self.sock.settimeout(5)
        self.sock.connect(("127.0.0.1", PORT))
        self.data = ""
        self.lines = []  # log lines received, without CR LF

    def receive(self, seconds=0.3):
        self.sock.settimeout(seconds)
        try:
            got = self.sock.recv(100000)
        except socket.timeout:
            return True
        if not got:
            return False
        self.data += got.decode("latin-1")
        return True

    def take_lines(self):
        while "\r\n" in self.data:
            line, self.data = self.data.split("\r\n", 1)
            self.lines.append(line)

    def wait_line(self, text, seconds=10):
        deadline = time.time() + seconds
        while time.time() < deadline:
            self.take_lines()
            if any(text in line for line in self.lines):
                return
            if not self.receive():
                fail("connection closed while waiting for " + repr(text))
        fail("no line with %r; got %r" % (text, self.lines[-5:]))

    def command(self, text):
        """Sends one command in one write; returns its reply without the CR.
        Log lines may arrive before the reply: they end in CR LF, a reply in CR."""
        self.take_lines()
        self.sock.sendall(text.encode("latin-1"))
        deadline = time.time() + 5
        while time.time() < deadline:
            self.take_lines()
            if self.data.endswith("\r") and not self.data.endswith("\r\n"):
                reply, self.data = self.data[:-1], ""
                return reply
            if not self.receive():
                fail("closed while waiting for the reply to " + repr(text[:10]))
        fail("no reply to %r (have %r)" % (text[:10], self.data[-100:]))

    def download(self):
        if self.command("d999x") != "OK":
            fail("download fill")
        count = self.command("d998x")
        if len(count) != 3 or not count.isdigit():
            fail("chunk count %r" % count)
        text = ""
        for step in range(int(count)):
            reply = self.command("d%03dx" % step)
            chunk, check = reply[:-3], reply[-3:]
            if check != check_value(chunk):
                fail("chunk %d: check value %s, want %s" % (step, check, check_value(chunk)))
            text += chunk
        if self.command("d%03dx" % int(count)) != "...":
            fail("a step past the last chunk")
        return text

    def upload(self, text):
        replies = [self.command("u997")]
        for step, start in enumerate(range(0, len(text), 200)):
            chunk = text[start:start + 200]
            replies.append(self.command("u%03d%s%s\r" % (step, chunk, check_value(chunk))))
        replies.append(self.command("u998"))
        replies.append(self.command("u999"))
        return replies


def restricted():
    v = Viewer()
    v.receive(2)
    if not v.data.startswith("Verbunden mit Korvex Dienst auf %s, Port %d.\r\n\r\n" % (socket.gethostname(), PORT)):
        fail("greeting %r" % v.data[:100])
    v.wait_line(": Starte Korvex")  # the backlog

    v.sock.sendall(b"hello from the viewer\x1b[2J\x07\r\n")
    v.wait_line(": Viewer 127.0.0.1: hello from the viewer[2J")
    if "\x1b" in log_text() or "\x07" in log_text():
        fail("control characters reached the log")

    # t: a whole cycle, which fetches the (unreachable) mailbox; v: delivery only
    before = log_text().count("Mail Zyklus startet")
    v.lines.clear()
    v.sock.sendall(b"t")
    v.wait_line("Mail Zyklus beendet")
    if log_text().count("Mail Zyklus startet") != before + 1 or "Hole Mail von" not in "\n".join(v.lines):
        fail("t ran no full cycle: " + "\n".join(v.lines))
    v.lines.clear()
    v.sock.sendall(b"v")
    v.wait_line("Mail Zyklus beendet")
    cycle = "\n".join(v.lines)
    if "Mail Zyklus startet" not in cycle or "Hole Mail von" in cycle:
        fail("v was not a delivery-only cycle: " + cycle)

    text = v.download()
    if "geheim" in text:
        fail("a password left the service in the download")
    if MASK not in text or "mail.corp.example" not in text:
        fail("download text " + text[:200])

    if v.command("u997") != "NAK":
        fail("upload not refused by default")
    wait_until(lambda: "Konfiguration hochladen abgelehnt" in log_text(), 3, "no log line for the refused upload")

    # a peer outside Viewer_Allowed gets no greeting and one log line
    other = Viewer("127.0.0.2")
    if other.receive(2) and other.data:
        fail("127.0.0.2 was greeted: %r" % other.data[:80])
    wait_until(lambda: "Viewer 127.0.0.2 abgewiesen" in log_text(), 3, "no log line for the refused peer")
    if log_text().count("Viewer 127.0.0.2 abgewiesen") != 1:
        fail("more than one line for one refusal")


def upload():
    v = Viewer()
    v.wait_line(": Starte Korvex")
    text = v.download()
    if "geheim" in text:
        fail("a password left the service in the download")
    changed = text.replace("mail.corp.example", "new.corp.example")
    replies = v.upload(changed)
    if any(r != "OK" for r in replies):
        fail("upload replies %r" % replies)
    wait_until(lambda: "Viewer 127.0.0.1: neue Konfiguration übernommen" in log_text(), 3, "no log line for the upload")

    chunk = "42;x;"
    bad = "%03d" % ((int(check_value(chunk)) + 1) % 1000)
    if v.command("u000%s%s\r" % (chunk, bad)) != "NAK":
        fail("a chunk with a bad check value was taken")

    # discovery: a datagram on the broadcast port, the host name comes back
    answer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    answer.bind(("127.0.0.1", int(sys.argv[5])))
    answer.settimeout(3)
    ask = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ask.sendto(b"anything", ("127.0.0.1", int(sys.argv[4])))
    try:
        name, _ = answer.recvfrom(2000)
    except socket.timeout:
        fail("no discovery answer")
    if name.decode() != socket.gethostname():
        fail("discovery answer %r" % name)


{"restricted": restricted, "upload": upload}[PHASE]()
print("viewer_client %s: ok" % PHASE)
