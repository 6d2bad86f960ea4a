#!/usr/bin/python3
"""A DNS server on 127.0.0.1 for DNS blacklist tests (UDP only).

  dns_server.py --port-file F [--port 0] [--delay-ms N]
                [--listed ZONE=ADDR,ADDR...] [--broken ZONE] [--silent ZONE]

--listed: ZONE lists the given IPv4 addresses (queries for the reversed
address under ZONE answer 127.0.0.2, all other names under ZONE NXDOMAIN).
--broken: ZONE answers 127.0.0.2 for every name (it "lists" everything).
--silent: queries under ZONE are never answered (a zone that times out).
Other names get NXDOMAIN. Every answer is sent --delay-ms after the query,
without holding up other answers. Each query is appended to the file named by
--query-log, one name per line, when given.
"""
import argparse
import asyncio
import os

from dnslib import A, QTYPE, RCODE, RR, DNSRecord


def reversed_name(address, zone):
    return ".".join(reversed(address.split("."))) + "." + zone


class Zones:
    def __init__(self, args):
        self.listed = set()
        self.zones = []
        for listing in args.listed:
            zone, _, addresses = listing.partition("=")
            self.zones.append(zone.lower())
            for address in filter(None, addresses.split(",")):
                self.listed.add(reversed_name(address, zone).lower())
        self.broken = [z.lower() for z in args.broken]
        self.silent = [z.lower() for z in args.silent]

    @staticmethod
    def under(name, zone):
        return name == zone or name.endswith("." + zone)

    def answer(self, name):
        """'A', 'NX' or None (no answer at all)."""
        if any(self.under(name, z) for z in self.silent):
            return None
        if any(self.under(name, z) for z in self.broken):
            return "A"
        if name in self.listed:
            return "A"
        return "NX"


class Protocol(asyncio.DatagramProtocol):
    def __init__(self, zones, delay, query_log):
        self.zones = zones
        self.delay = delay
        self.query_log = query_log

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, peer):
        try:
            request = DNSRecord.parse(data)
        except Exception:
            return
        name = str(request.q.qname).rstrip(".").lower()
        if self.query_log:
            with open(self.query_log, "a") as log:
                log.write(name + "\n")
        verdict = self.zones.answer(name)
        if verdict is None:
            return
        reply = request.reply()
        if verdict == "A" and request.q.qtype == QTYPE.A:
            reply.add_answer(RR(request.q.qname, QTYPE.A, rdata=A("127.0.0.2"), ttl=60))
        elif verdict == "NX":
            reply.header.rcode = RCODE.NXDOMAIN
        packet = reply.pack()
        asyncio.get_running_loop().call_later(self.delay, self.transport.sendto, packet, peer)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--delay-ms", type=float, default=0)
    parser.add_argument("--listed", action="append", default=[])
    parser.add_argument("--broken", action="append", default=[])
    parser.add_argument("--silent", action="append", default=[])
    parser.add_argument("--query-log")
    args = parser.parse_args()
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(
        lambda: Protocol(Zones(args), args.delay_ms / 1000.0, args.query_log),
        local_addr=("127.0.0.1", args.port))
    port = transport.get_extra_info("sockname")[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, args.port_file)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
