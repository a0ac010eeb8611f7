"""Shared pieces of the fault and load scripts.

Each script starts copies of the built program headless, each alone in a
temporary folder with its settings folder beside it and a simulated card
folder of its own, drives them over loopback UDP and with card-sim, and
prints what survived. Only loopback addresses are used: the program listens
on 127.0.0.2, receivers bind 127.0.0.3 and up.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LISTEN_ADDRESS = "127.0.0.2"
SETTINGS_REL = os.path.join("Local", "BV5_Tools_R8U8", "BV5_Tools_R8U8.ini")


def arguments(description, extra=None):
    """Parses --build (the build folder holding bin/) and the script's own options."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build", default=os.environ.get("BV5_BUILD_DIR", os.path.join(REPO, "build")),
                        help="build folder holding bin/BV5_Tools_R8U8 and bin/card-sim")
    if extra:
        extra(parser)
    args = parser.parse_args()
    args.program = os.path.join(os.path.abspath(args.build), "bin", "BV5_Tools_R8U8")
    args.card_sim = os.path.join(os.path.abspath(args.build), "bin", "card-sim")
    for path in (args.program, args.card_sim):
        if not os.access(path, os.X_OK):
            sys.exit("missing %s (build the targets BV5_Tools_R8U8 and card-sim)" % path)
    return args


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def free_udp_port(address):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def status_kb(pid, field):
    """A field of /proc/PID/status in kB, or None when the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def udp_counters(address, port):
    """(rx_queue bytes, drops) of the local UDP socket address:port, from /proc/net/udp."""
    a = socket.inet_aton(address)
    local = "%08X:%04X" % (int.from_bytes(a, "little"), port)
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if len(fields) >= 13 and fields[1] == local:
                return int(fields[4].split(":")[1], 16), int(fields[-1])
    return None


class Checks:
    """Collects named checks; the script's exit status is 1 when one failed."""

    def __init__(self):
        self.failed = []

    def check(self, name, ok, detail=""):
        print("CHECK %-60s %s%s" % (name, "ok" if ok else "FAILED", ("  (" + detail + ")") if detail else ""))
        if not ok:
            self.failed.append(name)
        return ok

    def finish(self):
        print("load average at end: %s" % load_average())
        if self.failed:
            print("FAILED: %d check(s): %s" % (len(self.failed), "; ".join(self.failed)))
            return 1
        print("all checks passed")
        return 0


class Program:
    """A copy of the program alone in a temporary folder, and its simulated card."""

    def __init__(self, args, make_local=True, settings=True, rows=(), card_ini=None):
        self.args = args
        self.root = tempfile.mkdtemp(prefix="bv5-fault-")
        self.sim = tempfile.mkdtemp(prefix="bv5-fault-sim-")
        self.exe = os.path.join(self.root, "BV5_Tools_R8U8")
        shutil.copy2(args.program, self.exe)
        self.port = free_udp_port(LISTEN_ADDRESS)
        self.proc = None
        self.stderr_path = os.path.join(self.root, "stderr.txt")
        if make_local:
            os.makedirs(os.path.join(self.root, "Local", "BV5_Tools_R8U8"))
        if settings:
            self.write_settings(rows)
        if card_ini is not None:
            with open(os.path.join(self.sim, "card-sim.ini"), "w") as f:
                f.write(card_ini)

    @property
    def settings_path(self):
        return os.path.join(self.root, SETTINGS_REL)

    def write_settings(self, rows=()):
        text = "[Ecoute]\r\nAdresse=%s\r\nPort=%d\r\n" % (LISTEN_ADDRESS, self.port)
        if rows:
            text += "[Reponse]\r\n"
            for k, (address, port) in enumerate(rows):
                text += "Adresse_%d=%s\r\nPort_%d=%s\r\n" % (k, address, k, port)
        with open(self.settings_path, "w", newline="") as f:
            f.write(text)

    def env(self):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
            env.pop(name, None)
        env["BV5_CARD_SIM_DIR"] = self.sim
        # Without Local/ beside the program its settings would be the user's:
        # give it an empty configuration folder of its own instead.
        env.pop("STATE_DIRECTORY", None)
        env["XDG_CONFIG_HOME"] = os.path.join(self.sim, "config")
        return env

    def start(self, wrapper=()):
        """Starts the program headless; wrapper is a command put in front of it."""
        with open(self.stderr_path, "ab") as err:
            self.proc = subprocess.Popen(list(wrapper) + [self.exe], env=self.env(), cwd=self.root,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err)
        return self.proc

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def rss_kb(self):
        return status_kb(self.proc.pid, "VmRSS")

    def hwm_kb(self):
        return status_kb(self.proc.pid, "VmHWM")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def terminate(self, timeout=10):
        """SIGTERM; the exit status, or None when it had to be killed."""
        if self.proc is None or self.proc.poll() is not None:
            return None if self.proc is None else self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def kill(self):
        if self.alive():
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait()

    def cleanup(self):
        self.kill()
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.sim, ignore_errors=True)

    def card_sim(self, *words, timeout=60):
        """Runs card-sim on this copy's card; (exit status, stdout)."""
        result = subprocess.run([self.args.card_sim] + [str(w) for w in words], env=self.env(),
                                capture_output=True, text=True, timeout=timeout)
        return result.returncode, result.stdout.strip()

    def send(self, payload, sock=None):
        data = payload.encode("latin-1") if isinstance(payload, str) else payload
        if sock is not None:
            sock.sendto(data, (LISTEN_ADDRESS, self.port))
            return
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(data, (LISTEN_ADDRESS, self.port))

    def command_until_output(self, text, word, timeout=15.0, retry_ms=200):
        """Sends text until the card's output port 0 reads word; False on timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                return False
            self.send(text)
            code, _ = self.card_sim("wait-output", 0, 0, word, retry_ms)
            if code == 0:
                return True
        return False

    def ready(self, timeout=15.0):
        """True once the program has switched output 0 on and off by command."""
        return (self.command_until_output("R8U8Out:A1", 1, timeout)
                and self.command_until_output("R8U8Out:A0", 0, timeout))


def wait_until(condition, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()
