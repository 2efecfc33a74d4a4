#!/usr/bin/python3
"""The set-up page of MireltoAlpaca in a real browser (headless chromium
driven through chromedriver): it loads, connects the focuser, writes the run
current and a preset, and the commands reach the simulator's wire; it shows
the position live without reloading, moves the focuser to a position and by
steps in and out, halts it, lists and shows a second focuser, and shows a
port name with markup in it as text; a page of another origin that posts to
it is refused and nothing reaches the wire. It draws a focuser's history
(written to its file before the server starts) as a chart, with the moves
marked and the focus points with their fitted line, as the server's JSON
has them. On a phone's screen (360 x 740 CSS pixels) every control is at
least 44 pixels high and wide and no caption wraps; night mode draws nothing
green or blue (the computed colours of every element, and the pixels of the
whole page) and is remembered when the page is loaded again.

usage: setup_page_browser.py MireltoAlpaca MireltoSimulator
With MIRELTO_SHOTS=FOLDER the pages are kept there as PNG files, at phone
and desktop sizes, by day and by night.
Exit status 0 when every check holds, 77 when no browser is installed.
"""

import base64
import json
import struct
import zlib

import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("SKIP: python3-selenium is not installed")
    sys.exit(77)

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


class wait:
    """Waits on a condition of the page. An element found may be replaced
    before it is read (a click that posts a form loads the page anew while the
    condition is asked), so a stale element only means asking again; so does
    an element that chromium finds no longer in the document, which it says
    in words of its own rather than as a stale element."""

    def __init__(self, driver, seconds):
        self.waiting = WebDriverWait(driver, seconds, ignored_exceptions=(StaleElementReferenceException,))

    def until(self, condition, message=""):
        def asked(d):
            try:
                return condition(d)
            except WebDriverException as e:
                if "does not belong to the document" in str(e):
                    return False
                raise
        return self.waiting.until(asked, message)


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def wait_for(condition, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    fail("timed out waiting for " + what)


class Simulator:
    def __init__(self, program, folder, com=1, extra=()):
        self.log = os.path.join(folder, "simulator%d.log" % com)
        self.ports = os.path.join(folder, "ports")
        os.makedirs(self.ports, exist_ok=True)
        self.process = subprocess.Popen(
            [program, "--port-dir", self.ports, "--com", str(com), "--log", self.log] + list(extra),
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("READY"):
            fail("the simulator did not start: " + line)

    def commands(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return [l[2:].rstrip("\n") for l in f if l.startswith("< ")]
        except FileNotFoundError:
            return []

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Server:
    def __init__(self, program, devices, folder):
        arguments = []
        for device in devices:
            arguments += ["--device", device]
        self.process = subprocess.Popen(
            [program] + arguments + ["--http-port", "0", "--discovery-port", "0", "--bind", "127.0.0.1",
             "--settings-dir", folder],
            stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        m = re.match(r"LISTENING http=(\d+)", line)
        if not m:
            fail("MireltoAlpaca did not start: " + line)
        self.origin = "http://127.0.0.1:" + m.group(1)

    def put(self, path, form):
        """A call of another Alpaca client (no browser)."""
        request = urllib.request.Request(self.origin + path, data=urllib.parse.urlencode(form).encode(), method="PUT")
        with urllib.request.urlopen(request, timeout=20) as answer:
            return answer.read()

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def posted(driver, text):
    """Waits for the page that a form's answer leads to, showing text."""
    wait(driver, 20).until(lambda d: text in d.find_element(By.ID, "message").text)


def attacker_site(target):
    """Another origin (another port) whose page posts a preset to the
    set-up page by itself, as a malicious page would."""
    page = ("<!DOCTYPE html><html><body><form id='f' method='post' action='%s'>"
            "<input type='hidden' name='action' value='preset'>"
            "<input type='hidden' name='preset' value='heavy'></form>"
            "<script>document.getElementById('f').submit();</script></body></html>" % target).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--user-data-dir=" + profile):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def seed_history(path, now_ms):
    """A night of history for the chart: 5 hours of samples a minute apart as
    the tube cools from 14 to 9 degrees (the sensor silent for a while), a
    client's refocusing every 30 minutes that follows -20 steps per degree
    and is kept, one filter's offset among them, and the corrections made
    between them."""
    minute = 60000
    start = now_ms - 5 * 60 * minute
    lines = ["MIRELTO focus history 1"]
    position = 20000
    for i in range(300):
        t = start + i * minute
        temperature = 14.0 - 5.0 * i / 300
        if i % 30 == 0:
            target = round(20000 + -20.0 * (temperature - 14.0)) + (250 if i == 150 else 0)
            lines.append("M %d client %d %d" % (t, position, target))
            position = target
        elif i % 30 == 15:
            lines.append("M %d compensation %d %d" % (t, position, position - 8))
            position -= 8
        silent = 200 <= i < 210
        lines.append("S %d %s %d" % (t + 1000, "-" if silent else "%.2f" % temperature, position))
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


def get_json(url):
    with urllib.request.urlopen(url, timeout=20) as answer:
        return json.loads(answer.read())


def emulate(driver, width, height):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})


def page_png(driver):
    """The whole page, beyond the screen too, as the browser draws it."""
    size = driver.execute_script("return [document.documentElement.scrollWidth, document.documentElement.scrollHeight];")
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": size[0], "height": size[1], "scale": 1}})
    return base64.b64decode(shot["data"])


def png_pixels(data):
    """The RGB(A) rows of an 8-bit, non-interlaced PNG (what chromium
    writes), as (width, height, channels, bytes)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG")
    at, idat, head = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunk = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        at += 12 + length
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or interlace or colour not in (2, 6):
        fail("unexpected PNG format %r" % (head,))
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * channels
    out = bytearray(height * stride)
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out[y * stride:(y + 1) * stride] = line
        previous = line
    return width, height, channels, bytes(out)


def keep_shot(driver, name):
    folder = os.environ.get("MIRELTO_SHOTS")
    data = page_png(driver)
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(data)
    return data


# The most green or blue that night mode may show anywhere (out of 255).
NIGHT_BOUND = 12

COLOURS_OF_EVERY_ELEMENT = """
var bound = arguments[0], out = [];
var props = ['color', 'background-color', 'border-top-color', 'border-bottom-color', 'border-left-color',
             'border-right-color', 'outline-color', 'fill', 'stroke', 'caret-color'];
var all = [document.documentElement].concat(Array.prototype.slice.call(document.querySelectorAll('body, body *')));
all.forEach(function (e) {
  var s = getComputedStyle(e);
  props.forEach(function (p) {
    var v = s.getPropertyValue(p);
    var m = /rgba?\\(([\\d.]+),? ([\\d.]+),? ([\\d.]+)(?:,? \\/? ?([\\d.]+))?\\)/.exec(v);
    if (!m) return;
    if (m[4] !== undefined && Number(m[4]) === 0) return;
    if (Number(m[2]) > bound || Number(m[3]) > bound)
      out.push((e.id || e.tagName) + ' ' + p + ' ' + v);
  });
});
return out;
"""

CAPTIONS_THAT_WRAP = """
// Every caption and unit: the lines its text is laid out on (the boxes of
// its words, told apart by more than half a line).
var out = [];
document.querySelectorAll('label, .label, .unit, button, h1, h2, h3, option, nav a, .legend .item').forEach(function (e) {
  if (!e.offsetParent && e.tagName !== 'OPTION') return;
  var half = parseFloat(getComputedStyle(e).fontSize) / 2;
  var tops = [];
  var walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
  for (var t = walker.nextNode(); t; t = walker.nextNode()) {
    var r = document.createRange();
    r.selectNodeContents(t);
    Array.prototype.forEach.call(r.getClientRects(), function (q) {
      if (q.width > 0 && !tops.some(function (y) { return Math.abs(y - q.top) < half; })) tops.push(q.top);
    });
  }
  if (tops.length > 1) out.push((e.id || e.getAttribute('for') || e.tagName) + ': ' + e.textContent.trim());
});
return out;
"""

SMALL_TARGETS = """
var out = [];
document.querySelectorAll('button, input, select, nav a').forEach(function (e) {
  if (e.type === 'hidden' || !e.offsetParent) return;
  var q = e.getBoundingClientRect();
  if (q.height < 44 || q.width < 44) out.push((e.id || e.name || e.tagName) + ' ' + q.width.toFixed(1) + 'x' + q.height.toFixed(1));
});
return out;
"""


def check_history_chart(driver, server, folder, number, sent):
    """The chart of focuser number's history, against the JSON the server
    gives for the same time."""
    driver.get(server.origin + "/setup/v1/focuser/%d/setup" % number)
    wait(driver, 20).until(lambda d: d.find_elements(By.ID, "positionLine"))
    range_choice = driver.find_element(By.ID, "historyRange")
    driver.execute_script("arguments[0].value = 'hours=6'; arguments[0].dispatchEvent(new Event('change'));", range_choice)
    history = get_json(server.origin + "/setup/v1/focuser/%d/history?hours=6" % number)
    samples = history["Samples"]
    if len(samples) != 300 or len(history["Moves"]) != sent["moves"]:
        fail("the server gives %d samples and %d moves, not the 300 and %d written" % (
            len(samples), len(history["Moves"]), sent["moves"]))

    def drawn(d):
        line = d.find_elements(By.ID, "positionLine")
        return line and len(line[0].get_attribute("points").split()) == len(samples)
    wait(driver, 20).until(drawn)
    points = [tuple(map(float, p.split(","))) for p in driver.find_element(By.ID, "positionLine").get_attribute("points").split()]
    # Later to the right; the highest position highest on the chart.
    if any(b[0] < a[0] for a, b in zip(points, points[1:])):
        fail("the position line goes back in time")
    top = min(range(len(points)), key=lambda i: points[i][1])
    if samples[top][2] != max(s[2] for s in samples):
        fail("the chart's highest point is sample %d (%d), not the highest position" % (top, samples[top][2]))
    # The temperature with a gap where the sensor was silent.
    d = driver.find_element(By.ID, "temperatureLine").get_attribute("d")
    with_temperature = sum(1 for s in samples if s[1] is not None)
    if len(re.findall(r"[ML]", d)) != with_temperature or d.count("M") != 2:
        fail("the temperature line has %d points in %d pieces, not %d in 2" % (
            len(re.findall(r"[ML]", d)), d.count("M"), with_temperature))
    for source in ("client", "compensation"):
        marks = len(driver.find_elements(By.CSS_SELECTOR, "#historyChart .mark." + source))
        expected = sum(1 for m in history["Moves"] if m[1] == source)
        if marks != expected or expected == 0:
            fail("%d %s moves marked, the server has %d" % (marks, source, expected))
    # The focus points, and the line through them without the filter's.
    fit = history["Fit"]
    if not fit["Ok"] or abs(fit["Coefficient"] - -20.0) > 2.0:
        fail("the fit of the night: %r" % (fit,))
    circles = driver.find_elements(By.CSS_SELECTOR, "#fitChart circle.point")
    if len(circles) != len(history["Points"]) or len(circles) < 5:
        fail("%d focus points drawn, the server has %d" % (len(circles), len(history["Points"])))
    if not driver.find_elements(By.ID, "fitLine"):
        fail("no fitted line")
    text = driver.find_element(By.ID, "fitText").text
    if ("%.2f" % fit["Coefficient"]) not in text:
        fail("the suggestion reads %r, the fit is %.2f" % (text, fit["Coefficient"]))
    # The fitted line where the fit puts it: through the line's position at
    # the points' temperatures, not through the filter's point.
    line = driver.find_element(By.ID, "fitLine")
    x1, y1, x2, y2 = (float(line.get_attribute(a)) for a in ("x1", "y1", "x2", "y2"))
    # Up the screen is up the positions.
    if x2 == x1 or ((y1 - y2) / (x2 - x1) > 0) != (fit["Coefficient"] > 0):
        fail("the fitted line slopes the wrong way: %r" % ((x1, y1, x2, y2),))

    # "Use it": the suggestion becomes the compensation's coefficient, kept
    # in the focuser's settings and shown; saving the move settings keeps it.
    settings = os.path.join(folder, "MireltoAlpaca-%d.ini" % number)
    wait(driver, 10).until(lambda d: d.find_element(By.ID, "useFit").is_enabled())
    driver.find_element(By.ID, "useFit").click()
    posted(driver, "The compensation coefficient is now %.2f steps per \u00b0C." % fit["Coefficient"])
    wait(driver, 10).until(lambda d: d.find_element(By.ID, "coefficient").get_attribute("value") == "%g" % round(fit["Coefficient"], 2))
    with open(settings, encoding="utf-8") as f:
        if "Coefficient=%g" % round(fit["Coefficient"], 2) not in f.read():
            fail("the coefficient is not in the settings file")
    driver.find_element(By.ID, "saveMotion").click()
    posted(driver, "The move settings are saved.")
    wait(driver, 10).until(lambda d: d.find_element(By.ID, "coefficient").get_attribute("value") == "%g" % round(fit["Coefficient"], 2),
                           "saving the move settings lost the coefficient")
    # One typed, and one out of range refused.
    for typed, answer in (("12.5", "The compensation coefficient is now 12.50 steps per \u00b0C."),
                          ("20000", "The coefficient is a number of steps per \u00b0C from -10000 to 10000.")):
        driver.execute_script("var e = document.getElementById('coefficient'); e.removeAttribute('max'); e.value = arguments[0];", typed)
        driver.find_element(By.ID, "saveCoefficient").click()
        posted(driver, answer)
    wait(driver, 10).until(lambda d: d.find_element(By.ID, "coefficient").get_attribute("value") == "12.5")


def check_phone_and_night(driver, server, number):
    page = server.origin + "/setup/v1/focuser/%d/setup" % number
    emulate(driver, 360, 740)
    driver.get(page)
    wait(driver, 20).until(lambda d: d.find_elements(By.ID, "positionLine"))
    small = driver.execute_script(SMALL_TARGETS)
    if small:
        fail("controls smaller than 44 CSS pixels on a phone: " + ", ".join(small))
    wrapped = driver.execute_script(CAPTIONS_THAT_WRAP)
    if wrapped:
        fail("captions that wrap on a phone: " + "; ".join(wrapped))
    # The unit beside its field, on the field's line; and nothing wider
    # than the screen.
    field = driver.find_element(By.ID, "stepSize").rect
    unit = driver.find_element(By.ID, "stepUnit").rect
    if abs((field["y"] + field["height"] / 2) - (unit["y"] + unit["height"] / 2)) > 4 or unit["x"] < field["x"] + field["width"]:
        fail("\"steps\" is not beside its field: %r %r" % (field, unit))
    caption = driver.find_element(By.CSS_SELECTOR, "label[for=stepSize]").rect
    if caption["y"] + caption["height"] > field["y"] + 1:
        fail("the caption \"Step of\" runs into its controls: %r %r" % (caption, field))
    width = driver.execute_script("return document.documentElement.scrollWidth;")
    if width > 360:
        wide = driver.execute_script("""
            var out = [];
            document.querySelectorAll('body *').forEach(function (e) {
              var q = e.getBoundingClientRect();
              if (q.right > 361 && e.offsetParent) out.push((e.id || e.className || e.tagName) + ' ' + Math.round(q.right));
            });
            return out.slice(0, 8);""")
        fail("the page is %d pixels wide on a 360-pixel screen: %s" % (width, ", ".join(wide)))
    keep_shot(driver, "phone-day")

    # Night mode: nothing green or blue, in the styles or on the screen.
    driver.find_element(By.ID, "nightMode").click()
    wait(driver, 10).until(lambda d: d.execute_script("return document.documentElement.classList.contains('night');"))
    driver.execute_script("document.activeElement.blur();")

    def night_checked(name):
        coloured = driver.execute_script(COLOURS_OF_EVERY_ELEMENT, NIGHT_BOUND)
        if coloured:
            fail("night mode colours with green or blue: " + "; ".join(coloured[:12]))
        width, height, channels, pixels = png_pixels(keep_shot(driver, name))
        worst = 0
        for at in range(0, len(pixels), channels):
            worst = max(worst, pixels[at + 1], pixels[at + 2])
            if worst > NIGHT_BOUND:
                i = at // channels
                fail("night mode shows green or blue %r at %d,%d of %s" % (
                    tuple(pixels[at:at + 3]), i % width, i // width, name))
        return width, height

    night_checked("phone-night")
    # Remembered: the page loaded anew is in night mode from the start.
    driver.get(page)
    wait(driver, 20).until(lambda d: d.find_elements(By.ID, "positionLine"))
    if not driver.execute_script("return document.documentElement.classList.contains('night');"):
        fail("night mode is not remembered")
    if driver.find_element(By.ID, "nightMode").get_attribute("aria-pressed") != "true":
        fail("the night mode button does not show it is on")
    emulate(driver, 1280, 800)
    driver.get(page)
    wait(driver, 20).until(lambda d: d.find_elements(By.ID, "positionLine"))
    night_checked("desktop-night")
    # And back to day, remembered too.
    driver.find_element(By.ID, "nightMode").click()
    driver.get(page)
    wait(driver, 20).until(lambda d: d.find_elements(By.ID, "positionLine"))
    if driver.execute_script("return document.documentElement.classList.contains('night');"):
        fail("day mode is not remembered")
    keep_shot(driver, "desktop-day")
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    if not CHROMIUM or not os.path.exists(CHROMEDRIVER):
        print("SKIP: chromium and chromium-driver are not installed")
        return 77
    folder = tempfile.mkdtemp(prefix="mirelto-setup-")
    sim = Simulator(sys.argv[2], folder)
    second = Simulator(sys.argv[2], folder, 2, ["--position", "777"])
    # A third focuser whose port name is markup: shown as text, never run.
    marked = "<img src=x id=pwned onerror=document.title='pwned'>"
    # The third focuser (never connected, so nothing is added to it) has a
    # night behind it.
    seed_history(os.path.join(folder, "FocusHistory-2.log"), int(time.time() * 1000))
    server = Server(sys.argv[1], [os.path.join(sim.ports, "COM1"), os.path.join(sim.ports, "COM2"), marked], folder)
    driver = None
    httpd = None
    try:
        driver = browser(os.path.join(folder, "profile"))
        page = server.origin + "/setup/v1/focuser/0/setup"

        check_history_chart(driver, server, folder, 2, {"moves": 20})
        check_phone_and_night(driver, server, 2)

        # /setup is the same page.
        driver.get(server.origin + "/setup")
        if driver.title != "MIRELTO focuser set-up":
            fail("unexpected title " + repr(driver.title))
        driver.find_element(By.ID, "connect").click()
        wait(driver, 20).until(lambda d: "connected on" in d.find_element(By.ID, "connection").text)
        if "#QN!" not in sim.commands():
            fail("connecting did not reach the focuser")
        if driver.find_element(By.ID, "temperature").text != "21.50 \u00b0C":
            fail("temperature shown as " + repr(driver.find_element(By.ID, "temperature").text))

        # The run current, written with its form.
        run = driver.find_element(By.ID, "current_run")
        run.clear()
        run.send_keys("17")
        driver.find_element(By.ID, "writeCurrents").click()
        wait_for(lambda: "#SC;10;17;10;10!" in sim.commands(), "#SC;10;17;10;10! on the wire")
        wait(driver, 20).until(lambda d: "took the currents" in d.find_element(By.ID, "message").text)
        if driver.find_element(By.ID, "current_run").get_attribute("value") != "17":
            fail("the page does not show the run current read back")

        # A preset.
        driver.find_element(By.ID, "presetMedium").click()
        wait_for(lambda: "#SC;10;15;15;15!" in sim.commands(), "the Medium preset's currents on the wire")
        wait_for(lambda: "#SS;70;40;70!" in sim.commands(), "the Medium preset's speeds on the wire")
        wait(driver, 20).until(lambda d: "took the preset" in d.find_element(By.ID, "message").text)

        # And stored in the focuser.
        driver.find_element(By.ID, "store").click()
        wait_for(lambda: "#PS!" in sim.commands(), "#PS! on the wire")
        # The page the form's answer leads to has loaded.
        posted(driver, "stored its parameters")

        # Live: a move by another client shows without the page reloading.
        driver.execute_script("window.notReloaded = true;")
        server.put("/api/v1/focuser/0/move", {"Position": "3000"})
        wait(driver, 30).until(lambda d: d.find_element(By.ID, "position").text == "3000")
        if not driver.execute_script("return window.notReloaded === true;"):
            fail("the page reloaded to show the position")

        # Move to a position, then by steps out and in.
        target = driver.find_element(By.ID, "target")
        target.clear()
        target.send_keys("1500")
        driver.find_element(By.ID, "moveTo").click()
        wait_for(lambda: "#GT1500!" in sim.commands(), "#GT1500! on the wire")
        posted(driver, "Moving to 1500.")
        wait(driver, 30).until(lambda d: d.find_element(By.ID, "position").text == "1500"
                                and d.find_element(By.ID, "moving").text == "standing")
        size = driver.find_element(By.ID, "stepSize")
        size.clear()
        size.send_keys("250")
        driver.find_element(By.ID, "stepOut").click()
        wait_for(lambda: "#GT1750!" in sim.commands(), "#GT1750! on the wire")
        posted(driver, "Moving to 1750.")
        wait(driver, 30).until(lambda d: d.find_element(By.ID, "position").text == "1750")
        size = driver.find_element(By.ID, "stepSize")
        size.clear()
        size.send_keys("1000")
        driver.find_element(By.ID, "stepIn").click()
        wait_for(lambda: "#GT750!" in sim.commands(), "#GT750! on the wire")
        posted(driver, "Moving to 750.")
        wait(driver, 30).until(lambda d: d.find_element(By.ID, "position").text == "750")

        # Halt a long move.
        target = driver.find_element(By.ID, "target")
        target.clear()
        target.send_keys("900000")
        driver.find_element(By.ID, "moveTo").click()
        wait_for(lambda: "#GT900000!" in sim.commands(), "#GT900000! on the wire")
        posted(driver, "Moving to 900000.")
        wait(driver, 30).until(lambda d: d.find_element(By.ID, "moving").text == "moving")
        frees = sim.commands().count("#MF!")
        driver.find_element(By.ID, "halt").click()
        wait_for(lambda: sim.commands().count("#MF!") > frees, "the halt's #MF! on the wire")
        posted(driver, "Halted.")
        wait(driver, 30).until(lambda d: d.find_element(By.ID, "moving").text == "standing")
        halted = int(driver.find_element(By.ID, "position").text)
        if not 750 < halted < 900000:
            fail("halted at %d" % halted)

        # The other focusers, from the page's list.
        wait(driver, 20).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#focusers a")) == 3)
        driver.find_element(By.ID, "focuser1").click()
        wait(driver, 20).until(lambda d: d.current_url.endswith("/setup/v1/focuser/1/setup"))
        driver.find_element(By.ID, "connect").click()
        wait(driver, 20).until(lambda d: "connected on" in d.find_element(By.ID, "connection").text
                                and d.find_element(By.ID, "position").text == "777")
        if "#QN!" not in second.commands():
            fail("the second focuser's page did not connect the second focuser")
        driver.get(server.origin + "/setup/v1/focuser/2/setup")
        wait(driver, 20).until(lambda d: d.find_element(By.ID, "port").get_attribute("value") == marked)
        if driver.find_elements(By.ID, "pwned") or driver.title == "pwned":
            fail("markup in a port name became part of the page")

        # A page of another origin posts to the set-up page: refused.
        before = len(sim.commands())
        httpd = attacker_site(page)
        driver.get("http://127.0.0.1:%d/" % httpd.server_address[1])
        wait(driver, 20).until(lambda d: "another origin" in d.find_element(By.TAG_NAME, "body").text)
        # The focuser is still polled, and no preset was sent.
        wait_for(lambda: sim.commands()[before:].count("#QP!") >= 2, "two more polls")
        if any(c.startswith("#SC") or c.startswith("#SS") for c in sim.commands()[before:]):
            fail("a page of another origin changed the drive settings: " + repr(sim.commands()[before:]))
        print("PASS: set-up page in chromium")
        return 0
    finally:
        if driver:
            driver.quit()
        if httpd:
            httpd.shutdown()
        server.stop()
        sim.stop()
        second.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
