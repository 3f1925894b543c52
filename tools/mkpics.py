#!/usr/bin/env python3
"""Draws the web interface's pictures into romfs/templates/pics/ (standard library only).

  logo.png          the product mark: a USB trident on a blue tile
  wlanNNN.png       the WLAN signal strength in five bars, NNN = 000, 020, ... 100 (percent)

Run it again after a change and commit the PNG files with it.
"""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "romfs", "templates", "pics")


def png(width, height, pixels):
    """The PNG file of an RGBA image; pixels[y][x] is an (r, g, b, a) tuple."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in pixels)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def canvas(width, height, colour=(0, 0, 0, 0)):
    return [[colour] * width for _ in range(height)]


def rect(pixels, x0, y0, x1, y1, colour):
    for y in range(max(y0, 0), min(y1, len(pixels))):
        row = pixels[y]
        for x in range(max(x0, 0), min(x1, len(row))):
            row[x] = colour


def disc(pixels, cx, cy, r, colour):
    for y in range(len(pixels)):
        for x in range(len(pixels[0])):
            if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                pixels[y][x] = colour


def logo():
    size = 64
    blue, white = (31, 95, 168, 255), (255, 255, 255, 255)
    p = canvas(size, size)
    # A tile with rounded corners.
    rect(p, 6, 0, size - 6, size, blue)
    rect(p, 0, 6, size, size - 6, blue)
    for cx, cy in ((6, 6), (size - 6, 6), (6, size - 6), (size - 6, size - 6)):
        disc(p, cx, cy, 6, blue)
    # The trident: a stem with a round foot, a left arm with a ball and a right arm with a square.
    rect(p, 30, 12, 34, 50, white)
    disc(p, 32, 51, 5, white)
    for i in range(10):
        rect(p, 20 + i, 36 - i, 24 + i, 40 - i, white)    # left arm, rising to the stem
        rect(p, 34 + i, 42 - i, 38 + i, 46 - i, white)    # right arm
    rect(p, 18, 20, 22, 38, white)
    disc(p, 20, 20, 4, white)
    rect(p, 42, 26, 46, 34, white)
    rect(p, 39, 20, 49, 28, white)
    # The arrow head on top of the stem.
    for i in range(7):
        rect(p, 32 - i, 6 + i, 32 + i, 7 + i, white)
    return png(size, size, p)


def signal(percent):
    width, height = 30, 20
    on, off = (30, 123, 52, 255), (200, 206, 214, 255)
    p = canvas(width, height)
    bars = percent // 20
    for i in range(5):
        top = height - 4 - i * 4
        rect(p, i * 6, top, i * 6 + 4, height, on if i < bars else off)
    return png(width, height, p)


def main():
    os.makedirs(OUT, exist_ok=True)
    files = {"logo.png": logo()}
    for percent in range(0, 101, 20):
        files["wlan%03d.png" % percent] = signal(percent)
    for name, data in files.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
