#!/usr/bin/python3
"""The set-up page of MireltoAlpaca in a real browser (headless chromium
driven through chromedriver): it loads, connects the focuser, writes the run
current and a preset, and the commands reach the simulator's wire; it shows
the position live without reloading, moves the focuser to a position and by
steps in and out, halts it, lists and shows a second focuser, and shows a
port name with markup in it as text; a page of another origin that posts to
it is refused and nothing reaches the wire.

usage: setup_page_browser.py MireltoAlpaca MireltoSimulator
Exit status 0 when every check holds, 77 when no browser is installed.
"""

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
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("SKIP: python3-selenium is not installed")
    sys.exit(77)

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def wait(driver, seconds):
    """Waits on a condition of the page. An element found may be replaced
    before it is read (a click that posts a form loads the page anew while the
    condition is asked), so a stale element only means asking again."""
    return WebDriverWait(driver, seconds, ignored_exceptions=(StaleElementReferenceException,))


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
    server = Server(sys.argv[1], [os.path.join(sim.ports, "COM1"), os.path.join(sim.ports, "COM2"), marked], folder)
    driver = None
    httpd = None
    try:
        driver = browser(os.path.join(folder, "profile"))
        page = server.origin + "/setup/v1/focuser/0/setup"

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
