#!/usr/bin/python3
"""Draws the application icon (1254 x 1254, 8-bit RGBA PNG): a light
microphone on a dark rounded square. Run once; the PNG is checked in and
compiled into the executable. Standard library only."""
import math
import struct
import sys
import zlib

N = 1254
C = N / 2


def clamp(v):
    return 0.0 if v < 0 else 1.0 if v > 1 else v


def rounded_rect(x, y, x0, y0, x1, y1, r):
    # Signed distance to a rounded rectangle (negative inside).
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    dx, dy = abs(x - cx) - hx, abs(y - cy) - hy
    ox, oy = max(dx, 0.0), max(dy, 0.0)
    return math.hypot(ox, oy) + min(max(dx, dy), 0.0) - r


def mic(x, y):
    d = rounded_rect(x, y, C - 150, 290, C + 150, 770, 150)
    # The holder: the lower half of a ring around the capsule.
    ring = abs(math.hypot(x - C, y - 560) - 235) - 26
    if y < 560:
        ring = max(ring, 560 - y)
    d = min(d, ring)
    d = min(d, rounded_rect(x, y, C - 26, 790, C + 26, 950, 8))
    d = min(d, rounded_rect(x, y, C - 170, 930, C + 170, 982, 26))
    return d


def main(path):
    rows = []
    for j in range(N):
        y = j + 0.5
        row = bytearray([0])
        for i in range(N):
            x = i + 0.5
            bg = clamp(0.5 - rounded_rect(x, y, 24, 24, N - 24, N - 24, 260))
            if bg == 0:
                row += b"\0\0\0\0"
                continue
            fg = clamp(0.5 - mic(x, y))
            # Dark slate background, a faint vertical gradient; light glyph.
            br, bgc, bb = 18 + 10 * j / N, 22 + 8 * j / N, 38 + 14 * j / N
            r = br + (244 - br) * fg
            g = bgc + (240 - bgc) * fg
            b = bb + (232 - bb) * fg
            row += bytes([round(r), round(g), round(b), round(255 * bg)])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1])
