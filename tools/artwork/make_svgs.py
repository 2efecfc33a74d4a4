#!/usr/bin/env python3
"""Writes the SVG sources of the programs' artwork into resources/art/.

The SVG files are the sources that the build renders to PNG (tools/svgrender);
they are committed and may be edited by hand. This script keeps the button
family consistent (faces, corner accents, symbol colours): edit the shared
drawing helpers here and run it again to restyle every button at once.

    python3 tools/artwork/make_svgs.py
"""

import math
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "resources", "art")

WINDOW = 35                 # the windows' background grey
RED = "#d31d3d"             # the product red (also the position display)
RED_HI = "#f0325a"
RED_DIM = "#8c1a2e"
FONT = "Titillium Web"


def grey(v):
    return "#%02x%02x%02x" % (v, v, v)


def svg(w, h, body, comment=""):
    head = '<?xml version="1.0" encoding="UTF-8"?>\n'
    if comment:
        head += "<!-- %s -->\n" % comment
    return (head + '<svg xmlns="http://www.w3.org/2000/svg" version="1.1" '
            'width="%d" height="%d" viewBox="0 0 %d %d">\n%s</svg>\n' % (w, h, w, h, body))


def write(name, text):
    with open(os.path.join(OUT, name + ".svg"), "w", encoding="utf-8") as f:
        f.write(text)


# --- the button family ------------------------------------------------------

def corner_accents(w, h, r, colour, length=6, inset=1.5, width=2):
    """Red brackets that follow the rounded corners of a face."""
    x0, y0, x1, y1 = inset, inset, w - inset, h - inset
    L = length
    d = []
    d.append("M %g %g L %g %g A %g %g 0 0 1 %g %g L %g %g" % (x0, y0 + r + L, x0, y0 + r, r, r, x0 + r, y0, x0 + r + L, y0))
    d.append("M %g %g L %g %g A %g %g 0 0 1 %g %g L %g %g" % (x1 - r - L, y0, x1 - r, y0, r, r, x1, y0 + r, x1, y0 + r + L))
    d.append("M %g %g L %g %g A %g %g 0 0 1 %g %g L %g %g" % (x1, y1 - r - L, x1, y1 - r, r, r, x1 - r, y1, x1 - r - L, y1))
    d.append("M %g %g L %g %g A %g %g 0 0 1 %g %g L %g %g" % (x0 + r + L, y1, x0 + r, y1, r, r, x0, y1 - r, x0, y1 - r - L))
    return '<path d="%s" fill="none" stroke="%s" stroke-width="%g" stroke-linecap="round"/>\n' % (" ".join(d), colour, width)


def face(w, h, shade, hi, r=7, outline=False):
    """Window-grey ground and a flat rounded face of the given grey with a
    thin lighter rim; red accents at the corners, or a full red outline."""
    s = '<rect x="0" y="0" width="%d" height="%d" fill="%s"/>\n' % (w, h, grey(WINDOW))
    s += '<rect x="1.5" y="1.5" width="%g" height="%g" rx="%g" fill="%s" stroke="%s" stroke-width="1"/>\n' % (
        w - 3, h - 3, r, grey(shade), grey(min(shade + 14, 255)))
    if outline:
        s += '<rect x="1.5" y="1.5" width="%g" height="%g" rx="%g" fill="none" stroke="%s" stroke-width="2"/>\n' % (
            w - 3, h - 3, r, RED_HI if hi else RED)
    else:
        s += corner_accents(w, h, r, RED_HI if hi else RED)
    return s


def ink(hi):
    return grey(245) if hi else grey(200)


def chevron(cx, cy, size, direction, colour, width=4):
    """A chevron pointing left (direction -1) or right (+1)."""
    dx = size * 0.55 * direction
    return ('<polyline points="%g,%g %g,%g %g,%g" fill="none" stroke="%s" stroke-width="%g" '
            'stroke-linecap="round" stroke-linejoin="round"/>\n' % (
                cx - dx, cy - size, cx + dx, cy, cx - dx, cy + size, colour, width))


def padlock(cx, cy, closed, colour, body_colour):
    """A padlock 16 wide; closed: shackle in the body, open: shackle lifted to one side."""
    s = ""
    if closed:
        s += ('<path d="M %g %g L %g %g A 5 5 0 0 1 %g %g L %g %g" fill="none" stroke="%s" stroke-width="2.6" '
              'stroke-linecap="round"/>\n' % (cx - 5, cy, cx - 5, cy - 6, cx + 5, cy - 6, cx + 5, cy, colour))
    else:
        s += ('<path d="M %g %g L %g %g A 5 5 0 0 1 %g %g L %g %g" fill="none" stroke="%s" stroke-width="2.6" '
              'stroke-linecap="round"/>\n' % (cx - 5, cy - 5, cx - 5, cy - 10, cx + 5, cy - 10, cx + 5, cy - 8, colour))
    s += '<rect x="%g" y="%g" width="16" height="12" rx="2" fill="%s"/>\n' % (cx - 8, cy - 1, colour)
    s += '<circle cx="%g" cy="%g" r="1.8" fill="%s"/>\n' % (cx, cy + 4, body_colour)
    s += '<rect x="%g" y="%g" width="1.6" height="3.5" fill="%s"/>\n' % (cx - 0.8, cy + 4.5, body_colour)
    return s


def text(x, y, size, content, colour, weight="normal", anchor="start", spacing=0):
    extra = ' letter-spacing="%g"' % spacing if spacing else ""
    return ('<text x="%g" y="%g" font-family="%s" font-size="%g" font-weight="%s" fill="%s" text-anchor="%s"%s>%s</text>\n'
            % (x, y, FONT, size, weight, colour, anchor, extra, content))


def step_buttons():
    w, h = 74, 56
    cx, cy = w / 2, h / 2
    for name, direction, double in (("btnPlus", -1, False), ("btnPlus10", -1, True),
                                    ("btnMinus", 1, False), ("btnMinus10", 1, True)):
        for hi in (False, True):
            body = face(w, h, 70 if hi else 48, hi)
            if double:
                body += chevron(cx - 6, cy, 11, direction, ink(hi))
                body += chevron(cx + 6, cy, 11, direction, ink(hi))
            else:
                body += chevron(cx, cy, 11, direction, ink(hi))
            what = ("double" if double else "single") + " chevron " + ("left" if direction < 0 else "right")
            write(name + ("Hi" if hi else ""), svg(w, h, body, "%s: %s" % (name, what)))


def jog_buttons():
    w, h = 74, 56
    cx, cy = w / 2, h / 2
    for hi in (False, True):
        suffix = "Hi" if hi else ""
        shade = 70 if hi else 48
        plus = face(w, h, shade, hi)
        plus += '<path d="M %g %g H %g M %g %g V %g" stroke="%s" stroke-width="5" stroke-linecap="round"/>\n' % (
            cx - 11, cy, cx + 11, cx, cy - 11, cy + 11, ink(hi))
        write("btnPlusOld" + suffix, svg(w, h, plus, "wizard jog button: plus sign"))
        minus = face(w, h, shade, hi)
        minus += '<path d="M %g %g H %g" stroke="%s" stroke-width="5" stroke-linecap="round"/>\n' % (
            cx - 11, cy, cx + 11, ink(hi))
        write("btnMinusOld" + suffix, svg(w, h, minus, "wizard jog button: minus sign"))
        write("btnWizardStop" + suffix, svg(w, h, face(w, h, shade, hi), "wizard STOP tile; the caption is drawn by the button"))


def lock_buttons():
    w, h = 169, 39
    for down, shades in ((False, (48, 70)), (True, (81, 92))):
        for hi in (False, True):
            shade = shades[1] if hi else shades[0]
            body = face(w, h, shade, hi)
            body += padlock(w - 24, h / 2 - 1, not down, ink(hi), grey(shade))
            name = "btnLockDown" if down else "btnLock"
            write(name + ("Hi" if hi else ""), svg(w, h, body, "%s: %s padlock at the right end; the caption is drawn by the button"
                                                          % (name, "open" if down else "closed")))


def reverse_buttons():
    w, h = 160, 39
    for down, shades in ((False, (48, 70)), (True, (81, 92))):
        for hi in (False, True):
            shade = shades[1] if hi else shades[0]
            c = ink(hi)
            body = face(w, h, shade, hi)
            body += text(20, 25.5, 17, "Reverse", c)
            # Two arrows, one above the other, pointing opposite ways.
            ax, y1, y2 = 108, 14.5, 24.5
            body += '<path d="M %g %g H %g M %g %g H %g" stroke="%s" stroke-width="2.4" stroke-linecap="round"/>\n' % (
                ax, y1, ax + 28, ax, y2, ax + 28, c)
            body += '<path d="M %g %g L %g %g L %g %g Z" fill="%s"/>\n' % (ax + 33, y1, ax + 26, y1 - 4.5, ax + 26, y1 + 4.5, c)
            body += '<path d="M %g %g L %g %g L %g %g Z" fill="%s"/>\n' % (ax - 5, y2, ax + 2, y2 - 4.5, ax + 2, y2 + 4.5, c)
            name = "btnReverseDown" if down else "btnReverse"
            write(name + ("Hi" if hi else ""), svg(w, h, body, name + ": the word Reverse and a two-arrow symbol"))


def plain_tiles():
    for name, w, h in (("btnWizard", 160, 39), ("wizButton", 112, 39)):
        for hi in (False, True):
            write(name + ("Hi" if hi else ""), svg(w, h, face(w, h, 70 if hi else 48, hi),
                                                   name + ": plain framed tile; the caption is drawn by the button"))
    w, h = 152, 59
    for hi in (False, True):
        write("bigButton" + ("Hi" if hi else ""), svg(w, h, face(w, h, 81 if hi else 48, hi, r=8, outline=True),
                                                      "bigButton: grey face with a red outline; the caption is drawn by the button"))


def stop_button():
    w, h = 89, 85
    cx, cy = w / 2, h / 2
    for hi in (False, True):
        body = face(w, h, 70 if hi else 48, hi, r=9)
        pts = []
        for k in range(8):
            a = math.radians(22.5 + 45 * k)
            pts.append("%.2f,%.2f" % (cx + 34 * math.cos(a), cy + 34 * math.sin(a)))
        inner = []
        for k in range(8):
            a = math.radians(22.5 + 45 * k)
            inner.append("%.2f,%.2f" % (cx + 30.5 * math.cos(a), cy + 30.5 * math.sin(a)))
        body += '<polygon points="%s" fill="%s"/>\n' % (" ".join(pts), grey(225) if hi else grey(185))
        body += '<polygon points="%s" fill="%s"/>\n' % (" ".join(inner), "#c41a38" if hi else "#a3162f")
        write("btnStop" + ("Hi" if hi else ""), svg(w, h, body, "btnStop: stop sign; the caption STOP is drawn by the button"))


def save_button():
    w, h = 533, 57
    for hi in (False, True):
        c = ink(hi)
        body = face(w, h, 70 if hi else 48, hi, r=8)
        label_w = 196      # measured width of the words at this size
        ax = w / 2 - label_w / 2 - 22
        cy = h / 2
        # Download arrow into a tray.
        body += '<path d="M %g %g V %g" stroke="%s" stroke-width="3" stroke-linecap="round"/>\n' % (ax, cy - 13, cy + 2, c)
        body += '<path d="M %g %g L %g %g L %g %g" fill="none" stroke="%s" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/>\n' % (
            ax - 7, cy - 4, ax, cy + 3, ax + 7, cy - 4, c)
        body += '<path d="M %g %g V %g H %g V %g" fill="none" stroke="%s" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/>\n' % (
            ax - 11, cy + 5, cy + 11, ax + 11, cy + 5, c)
        body += text(w / 2 + 12, cy + 8, 22, "SAVE PARAMETERS", c, weight="bold", anchor="middle", spacing=1)
        write("btnSave" + ("Hi" if hi else ""), svg(w, h, body, "btnSave: wide bar, SAVE PARAMETERS and a download arrow"))


def view_tabs():
    w, h = 34, 75
    for name, direction in (("reduce", -1), ("expand", 1)):
        for hi in (False, True):
            shade = 82 if hi else 61
            body = '<rect x="0" y="0" width="%d" height="%d" fill="%s"/>\n' % (w, h, grey(WINDOW))
            body += '<rect x="1.5" y="1.5" width="31" height="72" rx="6" fill="%s" stroke="%s" stroke-width="2"/>\n' % (
                grey(shade), RED_HI if hi else RED)
            # The compact view cuts the last 5 columns: keep the chevron in the visible part.
            body += chevron(15, h / 2, 8, direction, ink(hi), width=3.5)
            write(name + ("Hi" if hi else ""), svg(w, h, body, "%s: view tab with a red outline and a chevron pointing %s"
                                                       % (name, "left" if direction < 0 else "right")))


def magnifier():
    w, h = 20, 20
    for hi in (False, True):
        c = grey(250) if hi else grey(170)
        body = '<rect x="0" y="0" width="20" height="20" fill="%s"/>\n' % grey(WINDOW)
        body += '<circle cx="8" cy="8" r="5.2" fill="%s" stroke="%s" stroke-width="2"/>\n' % (grey(60) if hi else grey(44), c)
        body += '<path d="M 12 12 L 17.2 17.2" stroke="%s" stroke-width="3" stroke-linecap="round"/>\n' % (RED_HI if hi else c)
        write("magnifier" + ("Hi" if hi else ""), svg(w, h, body, "magnifier: a small lens"))


def window_buttons():
    w = h = 29
    for hi in (False, True):
        ground, square, sym = (56, 69, 173) if hi else (35, 48, 116)
        base = '<rect x="0" y="0" width="29" height="29" fill="%s"/>\n' % grey(ground)
        base += '<rect x="1" y="1" width="27" height="27" rx="4" fill="%s"/>\n' % grey(square)
        s = grey(sym)
        suffix = "Hi" if hi else ""
        close = base + '<path d="M 9.5 9.5 L 19.5 19.5 M 19.5 9.5 L 9.5 19.5" stroke="%s" stroke-width="2" stroke-linecap="round"/>\n' % s
        write("winClose" + suffix, svg(w, h, close, "winClose: a cross"))
        maximize = base + '<rect x="9" y="9" width="11" height="11" fill="none" stroke="%s" stroke-width="2"/>\n' % s
        maximize += '<rect x="9" y="9" width="11" height="3" fill="%s"/>\n' % s
        write("winMaximize" + suffix, svg(w, h, maximize, "winMaximize: a framed square"))
        minimize = base + '<rect x="9" y="18" width="11" height="2.5" fill="%s"/>\n' % s
        write("winMinimize" + suffix, svg(w, h, minimize, "winMinimize: a bar"))


# --- emblem and pictures --------------------------------------------------------

def emblem(cx, cy, r):
    """The maker's emblem: a red focusing reticle, a ring with four ticks
    pointing at a centre dot."""
    k = r / 12.0
    s = '<circle cx="%g" cy="%g" r="%g" fill="none" stroke="%s" stroke-width="%g"/>\n' % (cx, cy, 10 * k, RED, 2.6 * k)
    for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
        s += '<path d="M %g %g L %g %g" stroke="%s" stroke-width="%g" stroke-linecap="round"/>\n' % (
            cx + dx * 11.5 * k, cy + dy * 11.5 * k, cx + dx * 5 * k, cy + dy * 5 * k, RED, 2.4 * k)
    s += '<circle cx="%g" cy="%g" r="%g" fill="%s"/>\n' % (cx, cy, 2.2 * k, RED)
    return s


def logo_images():
    body = '<rect x="0" y="0" width="300" height="40" fill="%s"/>\n' % grey(WINDOW)
    body += emblem(17, 20, 12)
    write("logoImage", svg(300, 40, body, "title strip: the red emblem at the left end on the window grey"))
    write("wizLogo", svg(27, 27, emblem(13.5, 13.5, 12.5), "wizard title logo: the red emblem"))


def metal_defs(prefix, light, mid, dark, vertical=True):
    x2, y2 = ("0", "1") if vertical else ("1", "0")
    return ('<linearGradient id="%s" x1="0" y1="0" x2="%s" y2="%s">'
            '<stop offset="0" stop-color="%s"/><stop offset="0.35" stop-color="%s"/>'
            '<stop offset="1" stop-color="%s"/></linearGradient>\n' % (prefix, x2, y2, grey(light), grey(mid), grey(dark)))


def focuser_upright(ox, oy, extension, with_motor=True):
    """A focuser seen from the side, drawtube pointing up; extension 0..1 of its
    travel. Drawn in a 195-wide box from its top at oy; body base at oy + 215."""
    s = ""
    cx = ox + 97.5
    base = oy + 215
    # Telescope adapter (bottom), body, drawtube.
    s += '<rect x="%g" y="%g" width="110" height="14" rx="3" fill="url(#metalH)" stroke="%s"/>\n' % (cx - 55, base - 14, grey(30))
    s += '<rect x="%g" y="%g" width="84" height="62" rx="5" fill="url(#bodyH)" stroke="%s"/>\n' % (cx - 42, base - 76, grey(30))
    s += '<rect x="%g" y="%g" width="84" height="4" fill="%s"/>\n' % (cx - 42, base - 48, grey(40))
    # Focus knobs on the pinion.
    s += '<rect x="%g" y="%g" width="20" height="26" rx="4" fill="url(#knob)" stroke="%s"/>\n' % (cx - 62, base - 58, grey(25))
    s += '<rect x="%g" y="%g" width="10" height="12" fill="%s"/>\n' % (cx - 44, base - 51, grey(70))
    if with_motor:
        # Stepper motor on the other side, with the emblem on its cap.
        s += '<rect x="%g" y="%g" width="46" height="46" rx="4" fill="url(#motor)" stroke="%s"/>\n' % (cx + 40, base - 70, grey(25))
        for k in range(5):
            s += '<rect x="%g" y="%g" width="46" height="2" fill="%s"/>\n' % (cx + 40, base - 62 + 8 * k, grey(38))
        s += emblem(cx + 63, base - 47, 7)
    # Drawtube: travel 0..100 pixels above the body.
    tube_top = base - 76 - 32 - 100 * extension
    s += '<rect x="%g" y="%g" width="44" height="%g" fill="url(#tube)" stroke="%s"/>\n' % (cx - 22, tube_top, base - 76 - tube_top + 2, grey(40))
    # Scale marks along the drawtube and the eyepiece holder ring.
    for k in range(int((base - 76 - tube_top - 20) / 10)):
        y = base - 80 - 10 * k
        s += '<rect x="%g" y="%g" width="%g" height="1" fill="%s"/>\n' % (cx + 10, y, 12 if k % 2 == 0 else 7, grey(70))
    s += '<rect x="%g" y="%g" width="56" height="16" rx="3" fill="url(#metalH)" stroke="%s"/>\n' % (cx - 28, tube_top - 10, grey(30))
    s += '<rect x="%g" y="%g" width="56" height="2" fill="%s"/>\n' % (cx - 28, tube_top - 2, RED)
    return s


def picture_defs():
    return ("<defs>\n"
            + metal_defs("metalH", 170, 120, 70, vertical=False)
            + metal_defs("bodyH", 105, 78, 48, vertical=False)
            + metal_defs("knob", 150, 100, 55, vertical=False)
            + metal_defs("motor", 75, 56, 36, vertical=False)
            + '<linearGradient id="tube" x1="0" y1="0" x2="1" y2="0"><stop offset="0" stop-color="%s"/>'
              '<stop offset="0.3" stop-color="%s"/><stop offset="0.6" stop-color="%s"/><stop offset="1" stop-color="%s"/>'
              '</linearGradient>\n' % (grey(90), grey(200), grey(140), grey(70))
            + "</defs>\n")


def wizard_pictures():
    for name, ext, what in (("focusMiddle", 0.5, "at mid travel"), ("focusIntern", 0.0, "fully in"),
                            ("focusExtern", 1.0, "fully out")):
        body = picture_defs() + focuser_upright(0, 8, ext)
        # Travel arrow beside the drawtube.
        y0, y1 = 8 + 215 - 108, 8 + 215 - 208
        body += '<path d="M 22 %g V %g" stroke="%s" stroke-width="1.5" stroke-dasharray="3 3"/>\n' % (y0, y1, grey(90))
        mark = y0 - 100 * ext
        body += '<path d="M 16 %g H 28" stroke="%s" stroke-width="3" stroke-linecap="round"/>\n' % (mark, RED)
        write(name, svg(195, 231, body, "wizard picture: the focuser with the drawtube " + what + "; transparent around it"))

    # The drive unit: stepper motor with its bracket, coupling and cable.
    b = picture_defs()
    b += '<rect x="42" y="40" width="112" height="112" rx="8" fill="url(#motor)" stroke="%s" stroke-width="1.5"/>\n' % grey(22)
    for k in range(9):
        b += '<rect x="42" y="%g" width="112" height="3" fill="%s"/>\n' % (58 + 9 * k, grey(36))
    b += '<rect x="56" y="54" width="84" height="84" rx="6" fill="%s" stroke="%s"/>\n' % (grey(44), grey(70))
    b += emblem(98, 96, 30)
    for (x, y) in ((52, 50), (144, 50), (52, 142), (144, 142)):
        b += '<circle cx="%g" cy="%g" r="3.2" fill="%s" stroke="%s"/>\n' % (x, y, grey(120), grey(30))
    # Shaft coupling below the motor.
    b += '<rect x="82" y="152" width="32" height="30" rx="3" fill="url(#metalH)" stroke="%s"/>\n' % grey(30)
    b += '<rect x="82" y="162" width="32" height="2" fill="%s"/><rect x="82" y="172" width="32" height="2" fill="%s"/>\n' % (grey(80), grey(80))
    b += '<rect x="92" y="182" width="12" height="22" fill="url(#metalH)" stroke="%s"/>\n' % grey(30)
    # Mounting bracket.
    b += '<path d="M 30 204 H 166 V 220 H 122 V 236 H 74 V 220 H 30 Z" fill="url(#bodyH)" stroke="%s"/>\n' % grey(25)
    b += '<circle cx="44" cy="212" r="3" fill="%s"/><circle cx="152" cy="212" r="3" fill="%s"/>\n' % (grey(25), grey(25))
    # Cable to the USB plug.
    b += '<path d="M 154 110 C 182 116 182 170 170 214 S 150 270 120 276" fill="none" stroke="%s" stroke-width="5" stroke-linecap="round"/>\n' % grey(20)
    b += '<path d="M 154 110 C 182 116 182 170 170 214 S 150 270 120 276" fill="none" stroke="%s" stroke-width="2" stroke-linecap="round"/>\n' % grey(72)
    b += '<rect x="84" y="266" width="36" height="20" rx="3" fill="url(#bodyH)" stroke="%s"/>\n' % grey(25)
    b += '<rect x="62" y="270" width="24" height="12" fill="url(#metalH)" stroke="%s"/>\n' % grey(30)
    b += '<rect x="66" y="274" width="16" height="4" fill="%s"/>\n' % grey(40)
    b += '<rect x="112" y="266" width="3" height="20" fill="%s"/>\n' % RED
    write("wizimgIntro", svg(195, 310, b, "wizard picture: the drive unit (stepper motor, coupling, bracket, USB cable); transparent around it"))


def focuser_side(ox, oy):
    """The focuser lying on its side for the main window's background: drawtube
    to the left, telescope adapter to the right, motor underneath."""
    s = ""
    # Drawtube with eyepiece holder.
    s += '<rect x="%g" y="%g" width="150" height="30" fill="url(#tubeV)" stroke="%s"/>\n' % (ox + 30, oy + 26, grey(28))
    for k in range(12):
        s += '<rect x="%g" y="%g" width="1" height="%g" fill="%s"/>\n' % (ox + 60 + 10 * k, oy + 46, 8 if k % 2 == 0 else 5, grey(58))
    s += '<rect x="%g" y="%g" width="22" height="42" rx="3" fill="url(#metalV)" stroke="%s"/>\n' % (ox + 10, oy + 20, grey(25))
    s += '<rect x="%g" y="%g" width="2" height="42" fill="%s"/>\n' % (ox + 28, oy + 20, RED_DIM)
    # Body.
    s += '<rect x="%g" y="%g" width="120" height="66" rx="6" fill="url(#bodyV)" stroke="%s"/>\n' % (ox + 178, oy + 8, grey(25))
    s += '<rect x="%g" y="%g" width="4" height="66" fill="%s"/>\n' % (ox + 236, oy + 8, grey(38))
    # Focus knob.
    s += '<rect x="%g" y="%g" width="32" height="14" rx="4" fill="url(#knobV)" stroke="%s"/>\n' % (ox + 192, oy - 6, grey(25))
    # Telescope adapter and tube stub.
    s += '<rect x="%g" y="%g" width="14" height="80" rx="3" fill="url(#metalV)" stroke="%s"/>\n' % (ox + 298, oy + 1, grey(25))
    s += '<rect x="%g" y="%g" width="60" height="60" fill="url(#bodyV)" stroke="%s"/>\n' % (ox + 312, oy + 11, grey(25))
    s += '<rect x="%g" y="%g" width="60" height="2" fill="%s"/>\n' % (ox + 312, oy + 40, grey(40))
    # Stepper motor with the emblem.
    s += '<rect x="%g" y="%g" width="52" height="52" rx="4" fill="url(#motorV)" stroke="%s"/>\n' % (ox + 248, oy + 14, grey(22))
    for k in range(5):
        s += '<rect x="%g" y="%g" width="52" height="2" fill="%s"/>\n' % (ox + 248, oy + 22 + 9 * k, grey(34))
    s += emblem(ox + 274, oy + 40, 11)
    return s


def background():
    W, H = 1000, 584
    b = '<rect x="0" y="0" width="%d" height="%d" fill="%s"/>\n' % (W, H, grey(WINDOW))
    b += ("<defs>\n" + metal_defs("metalV", 150, 105, 60) + metal_defs("bodyV", 88, 66, 42)
          + metal_defs("knobV", 130, 90, 50) + metal_defs("motorV", 62, 48, 32)
          + '<linearGradient id="tubeV" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="%s"/>'
            '<stop offset="0.3" stop-color="%s"/><stop offset="0.6" stop-color="%s"/><stop offset="1" stop-color="%s"/>'
            '</linearGradient>\n' % (grey(70), grey(150), grey(105), grey(55))
          + "</defs>\n")
    # Operator half: the focuser drawing in the free band under the title.
    b += focuser_side(22, 50)
    # Thin dividers between the information, the connection and the motion rows.
    b += '<rect x="18" y="376" width="418" height="1" fill="%s"/>\n' % grey(58)
    # Settings half: the red frame from x = 457 with its dividers.
    fx, fy, fw, fh = 457, 52, 532, 460
    b += '<rect x="%g" y="%g" width="%g" height="%g" rx="8" fill="none" stroke="%s" stroke-width="2"/>\n' % (
        fx + 1, fy + 1, fw - 2, fh - 2, RED)
    for y in (150, 218):
        b += '<rect x="%g" y="%g" width="%g" height="1" fill="%s"/>\n' % (fx + 14, y, fw - 28, RED_DIM)
    # Under the column heads of both groups.
    for y in (256, 354):
        b += '<rect x="%g" y="%g" width="%g" height="1" fill="%s"/>\n' % (fx + 14, y, fw - 28, grey(62))
    b += '<rect x="%g" y="%g" width="%g" height="1" fill="%s"/>\n' % (fx + 14, 450, fw - 28, RED_DIM)
    write("backImage", svg(W, H, b, "main window background: the focuser with the emblem on the left, the red frame of the settings half from x = 457"))


def main():
    os.makedirs(OUT, exist_ok=True)
    step_buttons()
    jog_buttons()
    lock_buttons()
    reverse_buttons()
    plain_tiles()
    stop_button()
    save_button()
    view_tabs()
    magnifier()
    window_buttons()
    logo_images()
    wizard_pictures()
    background()


if __name__ == "__main__":
    main()
