#!/usr/bin/env python3
"""Draws the agent's icons as PNG files into this folder.

Plain Python (zlib + struct), no imaging library: every picture is a few
anti-aliased shapes, so a supersampled coverage test per pixel is enough.
Run it again after changing a shape; the PNG files are kept in the tree.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SS = 4  # supersamples per axis


def write_png(path, width, height, pixels):
    """pixels: list of rows, each a list of (r, g, b, a) tuples."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)  # filter: none
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def render(width, height, layers, background=(0, 0, 0, 0)):
    """layers: list of (inside(x, y) -> bool, (r, g, b)) painted in order."""
    rows = []
    for py in range(height):
        row = []
        for px in range(width):
            r, g, b, a = [c / 255.0 for c in background]
            for inside, colour in layers:
                hits = 0
                for sy in range(SS):
                    for sx in range(SS):
                        if inside(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS):
                            hits += 1
                if not hits:
                    continue
                cov = hits / (SS * SS)
                cr, cg, cb = [c / 255.0 for c in colour]
                out_a = cov + a * (1 - cov)
                r = (cr * cov + r * a * (1 - cov)) / out_a
                g = (cg * cov + g * a * (1 - cov)) / out_a
                b = (cb * cov + b * a * (1 - cov)) / out_a
                a = out_a
            row.append(tuple(int(round(v * 255)) for v in (r, g, b, a)))
        rows.append(row)
    return rows


def circle(cx, cy, radius):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def rounded_rect(x0, y0, x1, y1, radius):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + radius), x1 - radius)
        cy = min(max(y, y0 + radius), y1 - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2
    return inside


def polygon(points):
    def inside(x, y):
        hit = False
        n = len(points)
        for i in range(n):
            xa, ya = points[i]
            xb, yb = points[(i + 1) % n]
            if (ya > y) != (yb > y) and x < (xb - xa) * (y - ya) / (yb - ya) + xa:
                hit = not hit
        return hit
    return inside


def printer(scale, ox, oy, ink, back):
    """Layers of a small printer: paper in, body with its slot, a printed sheet out."""
    s = scale

    def r(x0, y0, x1, y1):
        return rect(ox + x0 * s, oy + y0 * s, ox + x1 * s, oy + y1 * s)

    return [
        (r(9, 3, 23, 11), ink),                                                   # paper going in
        (rounded_rect(ox + 3 * s, oy + 10 * s, ox + 29 * s, oy + 21 * s, 2.5 * s), ink),  # body
        (r(7, 17, 25, 19), back),                                                 # output slot
        (r(9, 18, 23, 29), ink),                                                  # printed sheet
        (r(11, 21.5, 21, 22.8), back),                                            # lines on it
        (r(11, 24.5, 18, 25.8), back),
    ]


WHITE = (255, 255, 255)
GREEN = (46, 160, 67)
BLUE = (31, 111, 235)
GREY = (120, 124, 130)


def tray_icon(name, colour, badge):
    size = 32
    layers = [(circle(16, 16, 15.5), colour)] + printer(0.7, 4.8, 4.8, WHITE, colour)
    if badge == "download":
        layers.append((polygon([(16, 31), (9, 23), (13.5, 23), (13.5, 17), (18.5, 17), (18.5, 23), (23, 23)]),
                       (255, 196, 0)))
    elif badge == "offline":
        layers.append((lambda x, y: abs((x - 16) - (y - 16)) <= 1.6 and 4 <= x <= 28, (220, 53, 69)))
    write_png(os.path.join(HERE, name), size, size, render(size, size, layers))


def app_icon_rows(size):
    """The program icon drawn at size x size pixels (its shapes are laid out on 64)."""
    k = size / 64
    layers = [
        (rounded_rect(2 * k, 2 * k, 62 * k, 62 * k, 12 * k), BLUE),
    ] + printer(1.5 * k, 8 * k, 8 * k, WHITE, BLUE)
    return render(size, size, layers)


def app_icon():
    write_png(os.path.join(HERE, "orvn_ico.png"), 64, 64, app_icon_rows(64))


def about_back():
    width, height = 500, 300
    rows = []
    # White page, a blue band on top fading to white, a thin accent line under it.
    for y in range(height):
        row = []
        for x in range(width):
            if y < 90:
                t = y / 90.0
                c = tuple(int(round(BLUE[i] * (1 - t * 0.35) + 255 * t * 0.35)) for i in range(3))
                row.append(c + (255,))
            elif y < 94:
                row.append((255, 196, 0, 255))
            else:
                row.append((255, 255, 255, 255))
        rows.append(row)
    # The app mark on the band.
    mark = render(64, 64, [(rounded_rect(2, 2, 62, 62, 12), WHITE)] + printer(1.5, 8, 8, BLUE, WHITE))
    for y in range(64):
        for x in range(64):
            r, g, b, a = mark[y][x]
            if a:
                br, bg, bb, _ = rows[13 + y][24 + x]
                f = a / 255.0
                rows[13 + y][24 + x] = (int(round(r * f + br * (1 - f))), int(round(g * f + bg * (1 - f))),
                                        int(round(b * f + bb * (1 - f))), 255)
    write_png(os.path.join(HERE, "about_back.png"), width, height, rows)


if __name__ == "__main__":
    tray_icon("trayicon_online.png", GREEN, None)
    tray_icon("trayicon_download.png", BLUE, "download")
    tray_icon("trayicon_offline.png", GREY, "offline")
    app_icon()
    about_back()
