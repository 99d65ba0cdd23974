#!/usr/bin/env python3
"""Draws the two tray pictures (64x64 RGBA PNG) and writes them as C++ byte arrays."""
import struct, zlib, sys

W = H = 64
CLEAR = (0, 0, 0, 0)
WHITE = (255, 255, 255, 255)
GREEN = (0x2e, 0xa4, 0x4f, 255)


def drive():
    px = [[CLEAR] * W for _ in range(H)]
    def fill(x0, y0, x1, y1, c):
        for y in range(y0, y1):
            for x in range(x0, x1):
                px[y][x] = c
    fill(18, 6, 46, 44, WHITE)      # body
    fill(23, 44, 41, 58, WHITE)     # connector
    fill(26, 48, 30, 52, CLEAR)     # its two square holes
    fill(34, 48, 38, 52, CLEAR)
    fill(30, 22, 34, 38, CLEAR)     # the arrow's shaft, cut out
    for i in range(8):              # and its head
        fill(32 - i - 1, 14 + i, 32 + i + 1, 15 + i, CLEAR)
    return px


def with_dot(px):
    cx, cy = 52.5, 11.5
    for y in range(H):
        for x in range(W):
            d = ((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2) ** 0.5
            if d <= 10.5:
                px[y][x] = GREEN
            elif d <= 13.5:
                px[y][x] = CLEAR
    return px


def png(px):
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in px)
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def array(name, data):
    lines = [f"inline constexpr unsigned char {name}[] = {{"]
    for i in range(0, len(data), 16):
        lines.append("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 16]) + ",")
    lines.append("};")
    return "\n".join(lines)


idle = png(drive())
active = png(with_dot(drive()))
out = ["// Drawn by draw_icons.py; do not edit.", "#pragma once", "",
       "namespace brennoak::app::tray::linux {", "", array("kIdleIconPng", idle), "",
       array("kActiveIconPng", active), "", "}  // namespace brennoak::app::tray::linux", ""]
open(sys.argv[1] if len(sys.argv) > 1 else "icon_data.inc", "w").write("\n".join(out))
print(len(idle), len(active))
