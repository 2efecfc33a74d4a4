#!/usr/bin/python3
"""The real manager as a screen reader sees it, through the real AT-SPI bus.

Starts, each of its own and all private to this test: an X server (Xvfb), a
D-Bus session bus, the AT-SPI bus launcher (which brings the accessibility
bus and its registry), the focuser simulator on a pseudo-terminal, and
MireltoManager with Qt's AT-SPI bridge on. Then, with pyatspi as a screen
reader would: finds the manager's window by name, presses "Scan ports" (the
scan connects to the simulator), waits until the position read from the
focuser shows, presses "Step forward" and checks that the go-to command for
one step on from that position reaches the focuser's port; then presses
"Lock focuser", whose new caption the reader must hear of ("Unlock focuser")
as the lock command goes out; and presses "Reverse direction" twice, which
keeps its name and tells its state instead: checkable, checked while in, each
change heard as it happens.

Usage: tst_atspi.py MANAGER SIMULATOR
Exit code 77 (the test is skipped) when a tool it needs is not installed.
"""

import ctypes
import importlib.util
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
TIMEOUT = 30.0
# The manager's buttons by the names a reader gives them.
BUTTONS = ["Close", "Maximize", "Minimize", "Open/Close", "Scan ports", "Lock focuser", "Step forward ten",
           "Step forward", "Step back", "Step back ten", "STOP", "Reverse direction", "Calibration",
           "Compact view", "Full view", "Light and Fast", "Medium", "Heavy and Slow", "Go To",
           "Set as reference", "Read", "Send", "Default", "Save parameters"]


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIPPED)


def end_with_parent():
    # Everything started here ends with the test, even when the test itself
    # is killed (PR_SET_PDEATHSIG).
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)


def pump_events():
    """Hands the reader the events that have come in (none before it runs)."""


def wait_for(what, condition, timeout=TIMEOUT):
    """Polls `condition` until it gives a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        pump_events()
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Processes:
    def __init__(self):
        self.started = []

    def start(self, args, env, **kwargs):
        process = subprocess.Popen(args, env=env, preexec_fn=end_with_parent, **kwargs)
        self.started.append(process)
        return process

    def stop(self):
        for process in reversed(self.started):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def read_line(fd, what):
    """One line from a pipe the program writes to (display, bus address)."""
    data = b""
    deadline = time.monotonic() + TIMEOUT
    with os.fdopen(fd, "rb", buffering=0) as pipe:
        while not data.endswith(b"\n"):
            if time.monotonic() > deadline:
                raise AssertionError("no " + what)
            chunk = pipe.read(1)
            if not chunk:
                raise AssertionError("no " + what + " (the program ended)")
            data += chunk
    return data.decode().strip()


def start_x_server(processes, env):
    read_end, write_end = os.pipe()
    processes.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                     "-nolisten", "tcp", "-noreset"], env, pass_fds=[write_end],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    return ":" + read_line(read_end, "X display number")


def start_session_bus(processes, env, folder):
    read_end, write_end = os.pipe()
    processes.start(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                     "--address=unix:dir=" + folder, "--print-address=" + str(write_end)],
                    env, pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    return read_line(read_end, "session bus address")


def accessibility_bus_ready(env):
    # Asked without starting it: the bus would start a launcher of its own.
    call = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                           "--object-path", "/org/freedesktop/DBus",
                           "--method", "org.freedesktop.DBus.NameHasOwner", "org.a11y.Bus"],
                          env=env, capture_output=True, text=True)
    return call.returncode == 0 and "true" in call.stdout


def descendants(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        yield child
        yield from descendants(child)


def find(node, role, name):
    """The first descendant of that role and name, read afresh. Roles are
    compared as the reader gets them, by number: their English names are
    libatspi's own and change between its versions (the push button's is
    "push button" in Debian 12's, "button" in Debian 13's)."""
    node.clear_cache()
    for child in descendants(node):
        if child.get_role() == role and child.get_name() == name:
            return child
    return None


def press(button):
    action = button.queryAction()
    names = [action.getName(i).lower() for i in range(action.nActions)]
    assert "press" in names, "%s offers %s" % (button.get_name(), names)
    assert action.doAction(names.index("press"))


def enabled(node):
    import pyatspi
    node.clear_cache()
    return node.get_state_set().contains(pyatspi.STATE_ENABLED)


def has_state(node, state):
    node.clear_cache()
    return node.get_state_set().contains(state)


def received(log_path):
    try:
        with open(log_path, encoding="latin-1") as log:
            return [line[2:].rstrip("\n") for line in log if line.startswith("< ")]
    except FileNotFoundError:
        return []


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    manager_path, simulator_path = sys.argv[1], sys.argv[2]
    for tool in ("Xvfb", "dbus-daemon", "gdbus"):
        if shutil.which(tool) is None:
            skip(tool + " is not installed")
    if not os.access(LAUNCHER, os.X_OK):
        skip(LAUNCHER + " is not installed (at-spi2-core)")
    if importlib.util.find_spec("pyatspi") is None:
        skip("pyatspi is not installed for " + sys.executable + " (python3-pyatspi)")

    processes = Processes()
    home = tempfile.TemporaryDirectory(prefix="mirelto-atspi-")
    try:
        runtime = os.path.join(home.name, "runtime")
        ports = os.path.join(home.name, "ports")
        os.mkdir(runtime, 0o700)
        os.mkdir(ports)
        env = dict(os.environ)
        for name in ("WAYLAND_DISPLAY", "AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        # Nothing of the user's session or settings: a private runtime and
        # configuration folder, and no settings database written.
        env.update(XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=os.path.join(home.name, "config"),
                   GSETTINGS_BACKEND="memory")

        env["DISPLAY"] = start_x_server(processes, env)
        env["DBUS_SESSION_BUS_ADDRESS"] = start_session_bus(processes, env, home.name)
        processes.start([LAUNCHER, "--launch-immediately"], env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the AT-SPI bus launcher", lambda: accessibility_bus_ready(env))

        log_path = os.path.join(home.name, "simulator.log")
        simulator = processes.start([simulator_path, "--port-dir", ports, "--com", "7", "--log", log_path,
                                     "--position", "100", "--qm", "1"],
                                    env, stdout=subprocess.PIPE, text=True)
        ready = simulator.stdout.readline()
        assert ready.startswith("READY COM7 "), "the simulator said " + repr(ready)

        # The screen reader's side: connected to this session's buses only,
        # and listening to name changes before the manager starts, so that
        # the manager knows of the listener from its first look.
        os.environ.update(DISPLAY=env["DISPLAY"], DBUS_SESSION_BUS_ADDRESS=env["DBUS_SESSION_BUS_ADDRESS"],
                          XDG_RUNTIME_DIR=runtime, GSETTINGS_BACKEND="memory")
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        import pyatspi
        from gi.repository import GLib

        global pump_events

        def pump_events():
            while GLib.MainContext.default().iteration(False):
                pass

        names_heard = []
        pyatspi.Registry.registerEventListener(lambda event: names_heard.append(event.source.get_name()),
                                               "object:property-change:accessible-name")
        # (name, checked) of each checked state change heard.
        checks_heard = []
        pyatspi.Registry.registerEventListener(
            lambda event: checks_heard.append((event.source.get_name(), event.detail1)),
            "object:state-changed:checked")
        desktop = pyatspi.Registry.getDesktop(0)

        manager_env = dict(env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                           MIRELTO_PORT_DIR=ports)
        manager = processes.start([manager_path], manager_env)

        def manager_application():
            desktop.clear_cache()
            for app in desktop:
                if app is not None and app.get_process_id() == manager.pid:
                    return app
            assert manager.poll() is None, "the manager ended (%s)" % manager.returncode
            return None

        app = wait_for("the manager on the accessibility bus", manager_application)
        try:
            window = wait_for("the manager's window named MIRELTO", lambda: find(app, pyatspi.ROLE_FRAME, "MIRELTO"))
        except AssertionError:
            print("what the reader found:", flush=True)
            for node in descendants(app):
                print("  %s %r" % (node.get_role_name(), node.get_name()), flush=True)
            raise
        print("found %s '%s' of %s" % (window.get_role_name(), window.get_name(), app.get_name()), flush=True)

        # Every button of the window is a push button with its name, as the
        # reader finds them with Qt's bridge on from the start.
        window.clear_cache()
        buttons = sorted(node.get_name() for node in descendants(window) if node.get_role() == pyatspi.ROLE_PUSH_BUTTON)
        assert buttons == sorted(BUTTONS), "the reader found the buttons %s" % buttons

        step = find(window, pyatspi.ROLE_PUSH_BUTTON, "Step forward")
        scan = find(window, pyatspi.ROLE_PUSH_BUTTON, "Scan ports")
        assert step is not None and scan is not None, "the step and scan buttons are not named"
        assert not enabled(step), "Step forward is enabled before any focuser is connected"

        press(scan)
        wait_for("the scan to connect", lambda: enabled(step))
        wait_for("the position read from the focuser", lambda: find(window, pyatspi.ROLE_LABEL, "100"))
        before = received(log_path)
        print("connected; the focuser received " + " ".join(before), flush=True)

        press(step)
        wait_for("#GT120! on the port", lambda: "#GT120!" in received(log_path)[len(before):])
        print("pressed Step forward; the focuser received #GT120!", flush=True)

        lock = find(window, pyatspi.ROLE_PUSH_BUTTON, "Lock focuser")
        assert lock is not None, "no button named Lock focuser"
        press(lock)
        wait_for("#MA! on the port", lambda: "#MA!" in received(log_path)[len(before):])
        wait_for("the reader to hear the new name Unlock focuser", lambda: "Unlock focuser" in names_heard)
        print("pressed Lock focuser; the focuser received #MA!, the reader heard 'Unlock focuser'", flush=True)

        reverse = find(window, pyatspi.ROLE_PUSH_BUTTON, "Reverse direction")
        assert reverse is not None, "no button named Reverse direction"
        assert not has_state(reverse, pyatspi.STATE_CHECKED), "Reverse direction is checked before any press"
        for checked in (1, 0):
            press(reverse)
            wait_for("the reader to hear Reverse direction %s" % ("checked" if checked else "unchecked"),
                     lambda: ("Reverse direction", checked) in checks_heard)
            checks_heard.clear()
            assert has_state(reverse, pyatspi.STATE_CHECKED) == bool(checked), \
                "Reverse direction reads as %s" % ("unchecked" if checked else "checked")
            assert reverse.get_name() == "Reverse direction", "Reverse direction is now " + reverse.get_name()
        print("pressed Reverse direction twice; the reader heard it checked, then unchecked", flush=True)
        return 0
    finally:
        processes.stop()
        home.cleanup()


if __name__ == "__main__":
    sys.exit(main())
