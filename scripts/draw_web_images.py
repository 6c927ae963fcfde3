#!/usr/bin/python3
"""Draws the web monitor's banner and tab images into res/web/quorvel/images/.

The main page shows them at fixed sizes: the banner's left part,
"quorvel.gif" (606 x 60), with the emblem and the product's name; its right
part, "marnetic.gif" (167 x 60), with the name; and the two edges of every
tab, "lft_tb.gif" and "rt_tb.gif" (3 x 20). The images hold no other words:
the page writes the banner's title and subtitle over the left part, in its
own language. The colours are those of the style sheets
(res/web/quorvel/css). Run it from anywhere after changing the drawing and
commit the images it writes; it needs Debian's python3-pil and
fonts-dejavu-core.

    /usr/bin/python3 scripts/draw_web_images.py [FOLDER]
"""

import os
import sys

from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "res", "web", "quorvel", "images")
FONTS = "/usr/share/fonts/truetype/dejavu/"

# The style sheets' colours: links and headings, the page, tab borders,
# the banner's dark end (also the banner row's own background).
BLUE = (0x1D, 0x4F, 0x91)
DARK = (0x12, 0x2A, 0x4C)
INK = (0x1C, 0x24, 0x30)
WHITE = (0xFF, 0xFF, 0xFF)
PALE = (0xC9, 0xD8, 0xEC)
BORDER = (0x9A, 0xA9, 0xBD)
GOLD = (0xC9, 0xA2, 0x27)

SCALE = 4  # drawn this much larger, then reduced: smooth edges


def font(name, size):
    return ImageFont.truetype(FONTS + name, size * SCALE)


def gradient(width, height, left, right):
    image = Image.new("RGB", (width * SCALE, height * SCALE))
    draw = ImageDraw.Draw(image)
    for x in range(width * SCALE):
        t = x / max(1, width * SCALE - 1)
        colour = tuple(round(a + (b - a) * t) for a, b in zip(left, right))
        draw.line([(x, 0), (x, height * SCALE)], fill=colour)
    return image, draw


def emblem(draw, x, y):
    """A queue: three bars of falling length, the first one gold."""
    s = SCALE
    for i, (length, colour) in enumerate(((34, GOLD), (26, PALE), (18, PALE))):
        top = (y + i * 12) * s
        draw.rounded_rectangle([x * s, top, (x + length) * s, top + 8 * s], radius=3 * s, fill=colour)


def save(image, name, colours=128):
    small = image.resize((image.width // SCALE, image.height // SCALE), Image.LANCZOS)
    small.convert("P", palette=Image.ADAPTIVE, colors=colours).save(os.path.join(FOLDER, name))


def banner_left():
    image, draw = gradient(606, 60, BLUE, DARK)
    emblem(draw, 18, 12)
    s = SCALE
    draw.text((64 * s, 5 * s), "Quorvel", font=font("DejaVuSans-Bold.ttf", 34), fill=WHITE)
    save(image, "quorvel.gif")


def banner_right():
    image, draw = gradient(167, 60, DARK, INK)
    s = SCALE
    title = font("DejaVuSans-Bold.ttf", 15)
    width = draw.textlength("Quorvel", font=title)
    draw.text((167 * s - 16 * s - width, 21 * s), "Quorvel", font=title, fill=WHITE)
    save(image, "marnetic.gif")


def tab_edge(name, mirrored):
    """A tab's edge, 3 x 20: a rounded top corner drawn in the border colour;
    outside it the page's white, inside it transparent, so the tab's own
    background (selected or not) shows through."""
    clear = (0, 255, 0)  # the transparent colour
    rows = [
        "WWB",  # the corner's curve
        "WB.",
        "B..",
    ] + ["B.."] * 17
    image = Image.new("RGB", (3, 20))
    for y, row in enumerate(rows):
        for x, mark in enumerate(row):
            colour = {"W": WHITE, "B": BORDER, ".": clear}[mark]
            image.putpixel((2 - x if mirrored else x, y), colour)
    palette = image.convert("P", palette=Image.ADAPTIVE, colors=4)
    index = palette.getpixel((1 if mirrored else 1, 10))
    palette.save(os.path.join(FOLDER, name), transparency=index)


def main():
    os.makedirs(FOLDER, exist_ok=True)
    banner_left()
    banner_right()
    tab_edge("lft_tb.gif", False)
    tab_edge("rt_tb.gif", True)


if __name__ == "__main__":
    main()
