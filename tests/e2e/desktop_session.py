# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

"""A private desktop session for the end-to-end tests that need one: an X server of its own
(Xvfb, display picked by the server), a D-Bus session, optionally fcitx5 with its pinyin engine,
the program with the accessibility bridge on, and helpers to find its objects over AT-SPI and
to drive it with xdotool. Everything it starts it ends by PID; nothing is shared with another run.

Run a test as `python3 test.py PROGRAM ZDB [SHOTS]`; `session_main(test)` re-runs the script
inside dbus-run-session and exits 77 (skipped) when a needed tool is missing."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77


def need(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        print("skipped: missing " + " ".join(missing))
        sys.exit(SKIP)


def wait_for(check, seconds=10.0, what="condition"):
    """Polls check() until it returns something true; fails the test after `seconds`."""
    end = time.monotonic() + seconds
    while True:
        try:
            value = check()
        except Exception:  # an object that went away while it was read
            value = None
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


class Session:
    def __init__(self, program, zdb, shots=None, ime=False):
        self.program, self.zdb = program, zdb
        self.work = tempfile.mkdtemp(prefix="desktop-e2e.")
        self.shots = shots or self.work
        os.makedirs(self.shots, exist_ok=True)
        self.children = []
        self.env = dict(os.environ)
        home = self.work
        self.env.update(HOME=home, XDG_RUNTIME_DIR=home + "/run", XDG_CONFIG_HOME=home + "/config",
                        XDG_DATA_HOME=home + "/data", LC_ALL="C.UTF-8", LANGUAGE="")
        os.makedirs(home + "/run", mode=0o700)
        # Under AddressSanitizer, libxkbcommon-x11 (loaded by Qt's X11 platform) calls strndup on
        # a buffer without terminator, which strict string checks take for an overflow (as in
        # xvfb.sh); that check is left to the tests without a display.
        if self.env.get("ASAN_OPTIONS"):
            self.env["ASAN_OPTIONS"] += ":strict_string_checks=0"
        self.file = home + "/data/staff-register/\u5458\u5de5\u8868.zdb"  # 员工表.zdb
        self._start_x()
        if ime:
            self._start_fcitx()

    # -- processes ----------------------------------------------------------------------------
    def spawn(self, argv, log, **extra):
        env = dict(self.env, **extra)
        out = open(os.path.join(self.work, log), "wb")
        p = subprocess.Popen(argv, env=env, stdout=out, stderr=subprocess.STDOUT,
                             cwd=self.work, start_new_session=True)
        self.children.append(p)
        return p

    def _start_x(self):
        read, write = os.pipe()
        p = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                              "-nolisten", "tcp", "-noreset"], pass_fds=[write],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        self.children.append(p)
        os.close(write)
        number = b""
        with os.fdopen(read, "rb") as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb gave no display")
        self.env["DISPLAY"] = ":" + number.decode()

    def _start_fcitx(self):
        cfg = self.env["XDG_CONFIG_HOME"] + "/fcitx5"
        os.makedirs(cfg)
        with open(cfg + "/profile", "w") as f:
            f.write("[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=pinyin\n\n"
                    "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n"
                    "[Groups/0/Items/1]\nName=pinyin\nLayout=\n\n[GroupOrder]\n0=Default\n")
        self.spawn(["fcitx5", "-D"], "fcitx5.log")
        log = os.path.join(self.work, "fcitx5.log")

        def loaded():
            with open(log, errors="replace") as f:
                return any(line.rstrip().endswith("Loaded addon pinyin") for line in f)
        wait_for(loaded, 20, "fcitx5 to load pinyin")

    def start_program(self, **extra):
        env = dict(QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", **extra)
        self.app_process = self.spawn([self.program], "program.log", **env)
        return self.app_process

    def close(self):
        for p in reversed(self.children):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for p in self.children:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    # -- tools ----------------------------------------------------------------------------------
    def run(self, argv, check=True):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=30)
        if check and r.returncode != 0:
            raise AssertionError(" ".join(argv) + ": " + r.stderr)
        return r.stdout

    def xdotool(self, *args):
        return self.run(["xdotool"] + [str(a) for a in args])

    def click(self, x, y):
        self.xdotool("mousemove", x, y, "click", "1")

    def screenshot(self, name):
        self.run(["import", "-window", "root", os.path.join(self.shots, name)], check=False)

    def names(self):
        out = self.run([self.zdb, "dump", self.file, "--csv", "--wait", "2000"])
        return [line.split(",")[3] for line in out.strip().splitlines()[1:]]

    # -- AT-SPI ---------------------------------------------------------------------------------
    def application(self):
        import pyatspi
        pid = self.app_process.pid

        def find():
            for app in pyatspi.Registry.getDesktop(0):
                if app is not None and app.get_process_id() == pid:
                    return app
        return wait_for(find, 15, "the program on the accessibility bus")


def objects(root, role=None, name=None):
    """Every object below root (depth first) with that role name and name, when given."""
    found = []

    def walk(o):
        try:
            if (role is None or o.getRoleName() == role) and (name is None or o.name == name):
                found.append(o)
            for child in o:
                if child is not None:
                    walk(child)
        except Exception:
            pass
    walk(root)
    return found


def centre(obj):
    import pyatspi
    e = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x + e.width // 2, e.y + e.height // 2


def text_of(obj):
    t = obj.queryText()
    return t.getText(0, t.characterCount)


def focused(obj):
    import pyatspi
    return obj.getState().contains(pyatspi.STATE_FOCUSED)


def session_main(test, ime=False, tools=()):
    """Runs test(session) in a fresh session inside its own D-Bus session; exit 0, 1 or 77."""
    need("Xvfb", "xdotool", "dbus-run-session", *tools)
    if os.environ.get("ZR_DESKTOP_SESSION") != str(os.getpid()) and "ZR_DESKTOP_INNER" not in os.environ:
        env = dict(os.environ, ZR_DESKTOP_INNER="1")
        r = subprocess.run(["dbus-run-session", "--", "/usr/bin/python3"] + sys.argv, env=env)
        sys.exit(r.returncode)
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        print("skipped: python3-pyatspi is missing")
        sys.exit(SKIP)
    program, zdb = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
    shots = sys.argv[3] if len(sys.argv) > 3 else None
    s = Session(program, zdb, shots, ime=ime)
    try:
        test(s)
    except Exception as e:  # a failed check or a broken step: both fail the test
        print("FAIL:", type(e).__name__, e)
        s.screenshot("failure.png")
        with open(os.path.join(s.work, "program.log"), errors="replace") as f:
            sys.stdout.write(f.read()[-3000:])
        s.close()
        sys.exit(1)
    s.close()
    sys.exit(0)
