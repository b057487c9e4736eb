"""Packs the program icon into orvn.ico for the Windows executable's resources:
256, 48, 32, 24, 20 and 16 pixel images, each drawn from the icon's shapes
(../icons/make_icons.py) at its own size rather than scaled from another, and
each stored as PNG (Windows Vista and later read those).

Plain Python (zlib + struct). Run it again after changing the icon; orvn.ico
is kept in the tree.
"""
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "icons"))
from make_icons import app_icon_rows  # noqa: E402

SIZES = (256, 48, 32, 24, 20, 16)


def png(size, rows):
    raw = bytearray()
    for row in rows:
        raw.append(0)
        for pixel in row:
            raw += bytes(pixel)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    images = [png(s, app_icon_rows(s)) for s in SIZES]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, image in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        blobs += image
    with open(os.path.join(HERE, "orvn.ico"), "wb") as f:
        f.write(header + entries + blobs)


if __name__ == "__main__":
    main()
