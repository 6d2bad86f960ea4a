#!/usr/bin/python3
"""Fills and clears the maildirs of the test Dovecot directly on disk.

Layout: ROOT/<user>/Maildir/{cur,new,tmp}; folders as Maildir++ (".Name").
Every file and folder is owned by mail:mail (when run as root), folders 0700,
messages 0600, so Dovecot (mail_uid = mail) reads and deletes them.

Messages are written with CRLF line ends, exactly as a POP3/IMAP client
receives them after dot-unstuffing, so the bytes (size, sha256) in the manifest
compare one to one with what arrives at the SMTP sink. Each file name carries
S=<size>,W=<size> (physical = virtual size for CRLF files).

Commands:
  init  --root R --user U                     create the empty maildir
  fill  --root R --user U --count N [--size-mix realistic|BYTES]
        [--envelope-to ADDR] [--envelope-header NAME] [--from ADDR]
        [--to ADDR] [--subject-prefix S] [--date-days-ago D] [--tricky]
        [--with-5mb] [--folder NAME] [--seed N] [--manifest FILE]
  put   --root R --user U --file F [--date-days-ago D] [--folder NAME]
        [--manifest FILE]
  clear --root R --user U [--all]             remove the messages (--all: the
                                              whole Maildir with Dovecot's indexes)
  list  --root R --user U [--folder NAME]     one line per message: size, name

The manifest (--manifest FILE) is a JSON list, one object per message written:
  {"message_id": "<...>", "envelope_to": "addr or null", "bytes": <file size>,
   "sha256": "<hex of the file bytes>", "file": "<path>", "subject": "..."}
"""
import argparse
import hashlib
import json
import os
import pwd
import random
import shutil
import socket
import sys
import time
import uuid
from email.utils import format_datetime
from datetime import datetime, timezone

CRLF = b"\r\n"
_counter = 0


def mail_ids():
    try:
        pw = pwd.getpwnam("mail")
        return pw.pw_uid, pw.pw_gid
    except KeyError:
        return None


def own(path, mode):
    """Gives path to mail:mail with mode; only root may change the owner."""
    os.chmod(path, mode)
    ids = mail_ids()
    if ids and os.geteuid() == 0:
        os.chown(path, *ids)


def maildir(root, user, folder=None):
    base = os.path.join(root, user, "Maildir")
    return base if not folder else os.path.join(base, "." + folder)


def ensure_maildir(root, user, folder=None):
    """Creates home, Maildir and (for a folder) the Maildir++ subfolder."""
    home = os.path.join(root, user)
    paths = [home, maildir(root, user)]
    if folder:
        paths.append(maildir(root, user, folder))
    for p in paths:
        os.makedirs(p, exist_ok=True)
        own(p, 0o700)
        if p != home:
            for sub in ("cur", "new", "tmp"):
                s = os.path.join(p, sub)
                os.makedirs(s, exist_ok=True)
                own(s, 0o700)
    if folder:
        marker = os.path.join(maildir(root, user, folder), "maildirfolder")
        open(marker, "a").close()
        own(marker, 0o600)
        subs = os.path.join(maildir(root, user), "subscriptions")
        names = open(subs).read().split("\n") if os.path.exists(subs) else []
        if folder not in names:
            with open(subs, "a") as f:
                f.write(folder + "\n")
            own(subs, 0o600)
    return maildir(root, user, folder)


def store(root, user, data, when, folder=None):
    """Writes one message into new/ (tmp + rename, as maildir demands);
    the file's mtime, which Dovecot takes as the received date, is `when`."""
    global _counter
    _counter += 1
    md = ensure_maildir(root, user, folder)
    sec = int(when)
    name = "%d.M%06dP%dQ%d.%s,S=%d,W=%d" % (
        sec, int((when - sec) * 1e6), os.getpid(), _counter,
        socket.gethostname().replace("/", "_").replace(":", "_"), len(data), len(data))
    tmp = os.path.join(md, "tmp", name)
    with open(tmp, "wb") as f:
        f.write(data)
    own(tmp, 0o600)
    os.utime(tmp, (when, when))
    final = os.path.join(md, "new", name)
    os.rename(tmp, final)
    return final


def size_for(mix, rng, index, count, with_5mb):
    """Body size in bytes for message `index`: a fixed size, or the realistic
    mix (mostly 2-20 KB, about 3% 100 KB-1 MB, one 5 MB when asked)."""
    if mix != "realistic":
        return int(mix)
    if with_5mb and index == count - 1:
        return 5 * 1024 * 1024
    if rng.random() < 0.03:
        return rng.randint(100 * 1024, 1024 * 1024)
    return rng.randint(2 * 1024, 20 * 1024)


TRICKY_LINES = [
    b".",                       # a lone dot: must be dot-stuffed on the wire
    b".NET and .. lines start with a dot",
    b"..double dot at the start",
    b"From the start of a line (mbox escape bait)",
    b"x" * 1500,                # longer than the 998 octets RFC 5322 allows
    b"",
    b". ",
    b"end of tricky section",
]


def body_lines(target, rng, tricky):
    """Text lines (without CRLF) of about `target` bytes."""
    lines = list(TRICKY_LINES) if tricky else []
    size = sum(len(l) + 2 for l in lines)
    text = _filler_text(rng)
    n = 0
    while size < target:
        n += 1
        width = rng.randint(20, 76)
        start = rng.randint(0, len(text) - width)
        line = (b"%06d " % n + text[start:start + width]).rstrip()
        lines.append(line)
        size += len(line) + 2
    return lines


_filler = {}


def _filler_text(rng):
    """64 KB of random words, made once; lines are slices of it."""
    if "text" not in _filler:
        words = [w.encode() for w in (
            "lorem ipsum dolor sit amet invoice meeting report order delivery "
            "mailbox server message account schedule budget project customer "
            "quarter figures attached please regards thanks tomorrow").split()]
        parts, size = [], 0
        while size < 65536:
            w = rng.choice(words)
            parts.append(w)
            size += len(w) + 1
        _filler["text"] = b" ".join(parts)
    return _filler["text"]


def fast_body_lines(target, n_seed):
    """Cheap filler for big messages (random.choice per byte is too slow)."""
    block = [("%06d line of filler text for a large test message %d" % (i, n_seed)).encode()
             for i in range(1000)]
    lines, size, i = [], 0, 0
    while size < target:
        l = block[i % 1000]
        lines.append(l)
        size += len(l) + 2
        i += 1
    return lines


def make_message(args, rng, index, when, body_size):
    message_id = "<%d.%s@korvex.test>" % (index + 1, uuid.uuid4().hex)
    subject = "%s%d" % (args.subject_prefix, index + 1)
    to = args.to or args.envelope_to or "%s@corp.example" % args.user.replace("\\", "")
    headers = [
        "Return-Path: <%s>" % args.sender,
    ]
    if args.envelope_to:
        headers.append("%s: %s" % (args.envelope_header, args.envelope_to))
    headers += [
        "Received: from sender.example (sender.example [192.0.2.10])\r\n"
        "\tby mx.provider.example with ESMTP id %d%s;\r\n\t%s" % (
            index, " for <%s>" % args.envelope_to if args.envelope_to else "",
            format_datetime(datetime.fromtimestamp(when, timezone.utc))),
        "Message-ID: %s" % message_id,
        "Date: %s" % format_datetime(datetime.fromtimestamp(when, timezone.utc)),
        "From: Test Sender <%s>" % args.sender,
        "To: <%s>" % to,
        "Subject: %s" % subject,
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=us-ascii",
        "Content-Transfer-Encoding: 7bit",
    ]
    head = CRLF.join(h.encode() for h in headers) + CRLF + CRLF
    # fill to a little under the size; the last line is padded to it below
    target = max(0, body_size - len(head) - 80)
    if target > 64 * 1024:
        tricky = list(TRICKY_LINES) if args.tricky else []
        lines = tricky + fast_body_lines(target - sum(len(l) + 2 for l in tricky), index)
    else:
        lines = body_lines(target, rng, args.tricky)
    # trim or pad the last filler line so the file has exactly body_size bytes
    first_filler = len(TRICKY_LINES) if args.tricky else 0
    excess = len(head) + sum(len(l) + 2 for l in lines) - body_size
    if len(lines) > first_filler and excess != 0 and len(lines[-1]) - excess >= 1:
        last = lines[-1]
        lines[-1] = last[:len(last) - excess] if excess > 0 else last + b"x" * -excess
    data = head + CRLF.join(lines) + CRLF
    return message_id, subject, data


def when_from(args):
    return time.time() - float(args.date_days_ago or 0) * 86400.0


def entry(message_id, envelope_to, data, path, subject):
    return {"message_id": message_id, "envelope_to": envelope_to, "bytes": len(data),
            "sha256": hashlib.sha256(data).hexdigest(), "file": path, "subject": subject}


def write_manifest(path, entries):
    """Atomic: readers never see half a manifest."""
    if not path:
        return
    tmp = path + ".new"
    with open(tmp, "w") as f:
        json.dump(entries, f, indent=1)
    os.replace(tmp, path)


def cmd_init(args):
    ensure_maildir(args.root, args.user, args.folder)


def cmd_fill(args):
    rng = random.Random(args.seed)
    when = when_from(args)
    entries = []
    for i in range(args.count):
        size = size_for(args.size_mix, rng, i, args.count, args.with_5mb)
        # distinct but ordered received dates keep POP3/IMAP order = fill order
        t = when + i * 0.001
        mid, subject, data = make_message(args, rng, i, t, size)
        path = store(args.root, args.user, data, t, args.folder)
        entries.append(entry(mid, args.envelope_to, data, path, subject))
    write_manifest(args.manifest, entries)


def cmd_put(args):
    with open(args.file, "rb") as f:
        data = f.read()
    path = store(args.root, args.user, data, when_from(args), args.folder)
    mid = None
    for line in data.split(b"\n"):
        if not line.strip():
            break
        if line.lower().startswith(b"message-id:"):
            mid = line.split(b":", 1)[1].strip().decode("latin-1")
    write_manifest(args.manifest, [entry(mid, None, data, path, None)])


def cmd_clear(args):
    md = maildir(args.root, args.user)
    if args.all:
        shutil.rmtree(md, ignore_errors=True)
        ensure_maildir(args.root, args.user)
        return
    if not os.path.isdir(md):
        return
    folders = [md] + [os.path.join(md, d) for d in os.listdir(md)
                      if d.startswith(".") and os.path.isdir(os.path.join(md, d))]
    for f in folders:
        for sub in ("cur", "new", "tmp"):
            s = os.path.join(f, sub)
            if os.path.isdir(s):
                for name in os.listdir(s):
                    os.unlink(os.path.join(s, name))


def cmd_list(args):
    md = maildir(args.root, args.user, args.folder)
    for sub in ("new", "cur"):
        s = os.path.join(md, sub)
        if os.path.isdir(s):
            for name in sorted(os.listdir(s)):
                print("%d %s/%s" % (os.path.getsize(os.path.join(s, name)), sub, name))


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)

    def common(sp):
        sp.add_argument("--root", required=True, help="MAIL_ROOT of the test servers")
        sp.add_argument("--user", required=True)
        sp.add_argument("--folder", default=None, help="Maildir++ folder (IMAP), default INBOX")
        return sp

    common(sub.add_parser("init"))
    f = common(sub.add_parser("fill"))
    f.add_argument("--count", type=int, required=True)
    f.add_argument("--size-mix", default="realistic",
                   help="'realistic' or a message size in bytes (exact once it exceeds the "
                        "headers and, with --tricky, the tricky lines)")
    f.add_argument("--with-5mb", action="store_true",
                   help="realistic mix: make the last message 5 MB")
    f.add_argument("--envelope-to", default=None)
    f.add_argument("--envelope-header", default="Envelope-To")
    f.add_argument("--from", dest="sender", default="sender@sender.example")
    f.add_argument("--to", default=None, help="To header (default: envelope-to)")
    f.add_argument("--subject-prefix", default="Test message ")
    f.add_argument("--date-days-ago", type=float, default=0)
    f.add_argument("--tricky", action="store_true")
    f.add_argument("--seed", type=int, default=None)
    f.add_argument("--manifest", default=None)
    pu = common(sub.add_parser("put"))
    pu.add_argument("--file", required=True)
    pu.add_argument("--date-days-ago", type=float, default=0)
    pu.add_argument("--manifest", default=None)
    c = common(sub.add_parser("clear"))
    c.add_argument("--all", action="store_true")
    common(sub.add_parser("list"))
    args = p.parse_args()
    if args.cmd == "fill" and args.size_mix != "realistic" and not args.size_mix.isdigit():
        p.error("--size-mix takes 'realistic' or a number of bytes")
    {"init": cmd_init, "fill": cmd_fill, "put": cmd_put, "clear": cmd_clear,
     "list": cmd_list}[args.cmd](args)


if __name__ == "__main__":
    try:
        main()
    except OSError as e:
        print("mailbox.py: %s" % e, file=sys.stderr)
        sys.exit(1)
