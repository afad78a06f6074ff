#!/usr/bin/env python3
# The far side of the stand-in wintun.dll's packet bridge: answers every ICMP echo request
# that Corvane.exe hands to its "interface", as the Windows stack would, and notes each one.
# Usage: icmp_echo.py LISTEN-PORT BRIDGE-PORT LOG  (both ports on 127.0.0.1)
import socket
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def main():
    listen, bridge, log = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", listen))
    while True:
        pkt, _ = sock.recvfrom(65536)
        if len(pkt) < 28 or pkt[0] >> 4 != 4 or pkt[9] != 1:
            continue
        ihl = (pkt[0] & 0x0F) * 4
        icmp = bytearray(pkt[ihl:])
        if icmp[0] != 8:
            continue
        src, dst = socket.inet_ntoa(pkt[12:16]), socket.inet_ntoa(pkt[16:20])
        icmp[0] = 0
        icmp[2:4] = b"\0\0"
        icmp[2:4] = struct.pack("!H", checksum(bytes(icmp)))
        head = bytearray(pkt[:ihl])
        head[12:16], head[16:20] = pkt[16:20], pkt[12:16]
        head[8] = 64
        head[10:12] = b"\0\0"
        head[10:12] = struct.pack("!H", checksum(bytes(head)))
        sock.sendto(bytes(head) + bytes(icmp), ("127.0.0.1", bridge))
        with open(log, "a") as f:
            f.write("echo %s -> %s\n" % (src, dst))


if __name__ == "__main__":
    main()
