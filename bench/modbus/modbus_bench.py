#!/usr/bin/python3
"""Figures of the program driving a Modbus module (the pymodbus stand-in of
tests/modbus), measured from outside: over loopback TCP, or with --rtu BAUD
as a serial board behind a pseudo-terminal line (tests/modbus/serial_line.py,
socat) whose relay holds each byte for its wire time at BAUD. Nothing passes
or fails here: a person reads the figures.

  modbus_bench.py [--build DIR] [--rtu BAUD] [--card-extra ,K=V] [--reactive]
                  latency [--samples N]
      input change on the module -> UDP notification at the peer, and
      "R8U8Out:" command -> coil write on the module, p50/p99 over N (300)
  modbus_bench.py [...] rate [--seconds S] [--rates R,R,...]
      commands at a steady rate for S seconds (10) at each rate: how many
      reached the module, in order; the highest rate with none lost
  modbus_bench.py [...] soak [--minutes M] [--restart-every S]
      the program polls the module for M minutes (11) while commands flow
      (one every 100 ms) and the module is killed and restarted every S
      seconds (60), or with --rtu the serial adapter unplugged and plugged
      back (the device node removed and made again under the same name);
      prints commands sent and applied, reconnects, and the program's
      resident memory at the start and the end

--reactive passes --reactive to the program (it then reads the inputs on the
backend's wake-up); --card-extra appends keys to the card spec (",poll=10").
Run with Debian's /usr/bin/python3 (python3-pymodbus, and socat for --rtu).
"""

import argparse
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SERVER_SCRIPT = os.path.join(SOURCE, "tests", "modbus", "modbus_server.py")
LINE_SCRIPT = os.path.join(SOURCE, "tests", "modbus", "serial_line.py")
MODULE_HOST = "127.0.0.5"
LISTEN = "127.0.0.2"
PEER = "127.0.0.3"


class SerialLine:
    """Pseudo-terminal pairs with the delaying relay; unpluggable."""

    def __init__(self, baud):
        self.dir = tempfile.mkdtemp(prefix="bv5-modbus-line-")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", LINE_SCRIPT, "--dir", self.dir, "--baud", str(baud)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.process.stdout.readline().split()
        if not first or first[0] != "ready":
            sys.exit(f"the serial line did not start: {first!r}")
        self.device, self.module_side = first[1], first[2]

    def command(self, line):
        self.process.stdin.write(line + "\n")
        return self.process.stdout.readline().strip()

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
            self.process.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


class Module:
    """The stand-in module, restartable on the same port or serial line."""

    def __init__(self, port=0, serial=None):
        self.port = port
        self.serial = serial
        self.process = None

    def start(self):
        where = (["--serial", self.serial] if self.serial
                 else ["--host", MODULE_HOST, "--port", str(self.port)])
        self.process = subprocess.Popen(
            ["/usr/bin/python3", SERVER_SCRIPT] + where,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        first = self.process.stdout.readline().strip()
        if not first.startswith("ready "):
            sys.exit(f"the Modbus stand-in did not start: {first!r}")
        self.port = int(first.split()[1])

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def command(self, line):
        self.process.stdin.write(line + "\n")
        return self.process.stdout.readline().strip()

    def stamped_writes(self):
        """[(word, monotonic ns)] of the coil writes since the last call."""
        return [(word, at) for kind, word, at in self.timeline() if kind == "c"]

    def timeline(self):
        """[(kind, word, monotonic ns)] since the last call: coil writes ("c")
        and the client's connections ("open", "close")."""
        answer = self.command("twrites")
        if answer in ("", "-"):
            return []
        events = []
        for item in answer.split():
            text, stamp = item.split("@")
            if text.startswith("c:"):
                events.append(("c", int(text[2:], 16), int(stamp)))
            elif text in ("open", "close"):
                events.append((text, None, int(stamp)))
        return events


class Program:
    """A copy of the built program in a folder of its own, headless."""

    def __init__(self, build, card, peer_port, reactive=False):
        self.root = tempfile.mkdtemp(prefix="bv5-modbus-bench-")
        self.binary = os.path.join(self.root, "BV5_Tools_R8U8")
        shutil.copy(os.path.join(build, "bin", "BV5_Tools_R8U8"), self.binary)
        settings = os.path.join(self.root, "Local", "BV5_Tools_R8U8")
        os.makedirs(settings)
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind((LISTEN, 0))
        self.listen_port = probe.getsockname()[1]
        probe.close()
        with open(os.path.join(settings, "BV5_Tools_R8U8.ini"), "wb") as ini:
            ini.write(f"[Ecoute]\r\nAdresse={LISTEN}\r\nPort={self.listen_port}\r\n"
                      f"[Reponse]\r\nAdresse_0={PEER}\r\nPort_0={peer_port}\r\n".encode())
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "STATE_DIRECTORY")}
        # Log lines with their CLOCK_MONOTONIC time (Qt's "boot" time), for the soak.
        env["QT_MESSAGE_PATTERN"] = "%{time boot} %{if-category}%{category}: %{endif}%{message}"
        self.log_path = os.path.join(self.root, "stderr.log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([self.binary, "--card", card] +
                                        (["--reactive"] if reactive else []), env=env,
                                        stdout=subprocess.DEVNULL, stderr=self.log)
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def send(self, text):
        self.sender.sendto(text.encode("latin-1"), (LISTEN, self.listen_port))

    def rss_kb(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = None
        shutil.rmtree(self.root, ignore_errors=True)
        return status


def notification(word):
    return "<ToolsR8U8In:" + "".join("1" if word >> i & 1 else "0" for i in range(16)) + ">"


def receive(peer, expected, timeout):
    """Monotonic ns when the expected datagram arrived, or None."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([peer], [], [], left)[0]:
            return None
        data = peer.recv(2048)
        now = time.monotonic_ns()
        if data.decode("latin-1") == expected:
            return now


def percentiles(samples_ns):
    ms = sorted(s / 1e6 for s in samples_ns)
    pick = lambda q: ms[min(len(ms) - 1, int(q * len(ms)))]
    return (f"n={len(ms)} min={ms[0]:.1f} p50={pick(0.50):.1f} p90={pick(0.90):.1f} "
            f"p99={pick(0.99):.1f} max={ms[-1]:.1f} ms")


def setup(options, card_extra=""):
    line = None
    if options.rtu:
        line = SerialLine(options.rtu)
        module = Module(serial=line.module_side)
        card = f"modbus-rtu:{line.device},baud={options.rtu}"
    else:
        module = Module()
        card = None
    module.start()
    if card is None:
        card = f"modbus-tcp:{MODULE_HOST}:{module.port}"
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind((PEER, 0))
    program = Program(options.build, card + card_extra + options.card_extra,
                      peer.getsockname()[1], options.reactive)
    print(f"card {card + card_extra + options.card_extra}" +
          (" --reactive" if options.reactive else ""))
    # Wait until the program polls the module and notifies the peer.
    module.command("di 1")
    if receive(peer, notification(1), 15) is None:
        program.stop()
        module.kill()
        sys.exit("the program never notified the first input change:\n" + program.log_text())
    module.line = line
    return module, peer, program


def teardown(module, program):
    status = program.stop()
    module.kill()
    if getattr(module, "line", None):
        module.line.close()
    return status


def latency(options, samples):
    module, peer, program = setup(options)
    start_lines = [l for l in program.log_text().splitlines() if "connected:" in l]
    if start_lines:
        print(start_lines[0].strip())
    rng = random.Random(1)
    word = 1
    inputs = []
    for _ in range(samples):
        # A random phase against the tick, and past the sender's own wait of
        # about 50 ms after a notification.
        time.sleep(rng.uniform(0.12, 0.22))
        word ^= 1 << rng.randrange(16)
        start = time.monotonic_ns()
        module.command(f"di {word:x}")
        arrived = receive(peer, notification(word), 5)
        if arrived is None:
            print(f"input {word:#06x}: no notification within 5 s")
            continue
        inputs.append(arrived - start)

    commands = []
    module.stamped_writes()
    coils = 0
    for _ in range(samples):
        time.sleep(rng.uniform(0.0, 0.05))
        bit = rng.randrange(16)
        coils ^= 1 << bit
        state = "1" if coils >> bit & 1 else "0"
        start = time.monotonic_ns()
        program.send(f"R8U8Out:{chr(65 + bit)}{state}")
        deadline = time.monotonic() + 5
        stamp = None
        while stamp is None and time.monotonic() < deadline:
            for value, at in module.stamped_writes():
                if value == coils:
                    stamp = at
            if stamp is None:
                time.sleep(0.002)
        if stamp is None:
            print(f"command for {coils:#06x}: no coil write within 5 s")
            continue
        commands.append(stamp - start)
    status = teardown(module, program)
    print(f"input change on the module -> notification: {percentiles(inputs)}")
    print(f"command datagram -> coil write on the module: {percentiles(commands)}")
    print(f"program exit status {status}")


def soak(options, minutes, restart_every):
    module, peer, program = setup(options, ",timeout=300")
    time.sleep(2)
    timeline = module.timeline()
    rss_start = program.rss_kb()
    # Command n switches one output so that consecutive words differ: the
    # words walk 0 -> 1 -> 3 -> ... -> ffff -> fffe -> ... -> 0, 32 steps.
    sent = []  # (word, monotonic ns when sent)
    coils = 0
    notifications = 0
    restarts = 0
    start = time.monotonic()
    next_restart = start + restart_every
    next_input = start + 1
    inputs = 1
    n = 0
    end = start + minutes * 60
    while time.monotonic() < end:
        bit, on = n % 16, (n // 16) % 2 == 0
        coils = coils | (1 << bit) if on else coils & ~(1 << bit)
        program.send(f"R8U8Out:{chr(65 + bit)}{'1' if on else '0'}")
        sent.append((coils, time.monotonic_ns()))
        n += 1
        if time.monotonic() >= next_input:
            inputs = (inputs * 5 + 1) & 0xFFFF or 1
            module.command(f"di {inputs:x}")
            next_input += 1
        if time.monotonic() >= next_restart:
            timeline += module.timeline()
            if options.rtu:
                # The adapter pulled out and the board without power; both back.
                module.line.command("unplug")
                module.kill()
                module.start()
                module.line.command("plug")
            else:
                module.kill()
                module.start()
            restarts += 1
            next_restart += restart_every
        while select.select([peer], [], [], 0)[0]:
            peer.recv(2048)
            notifications += 1
        time.sleep(0.1)
    time.sleep(2)
    timeline += module.timeline()
    final_coils = int(module.command("coils"), 16)
    rss_end = program.rss_kb()
    log = program.log_text()
    status = teardown(module, program)

    # When the program's link was down, from its own log (the lines carry
    # CLOCK_MONOTONIC times, see Program): from an "unreachable" line to the
    # next "answers again". Words made meanwhile are folded into the latest
    # one, which the program writes first when the link is back.
    downs = []
    for line in log.splitlines():
        parts = line.split()
        try:
            stamp = int(float(parts[0]) * 1e9)
        except (IndexError, ValueError):
            continue
        if "unreachable:" in line:
            downs.append([stamp, None])
        elif "answers again" in line and downs and downs[-1][1] is None:
            downs[-1][1] = stamp
    writes = [(word, at) for kind, word, at in timeline if kind == "c"]
    # A command is due when the program took it (on its next 50 ms tick)
    # while the link was up, and well before the link went down (a timeout
    # and a tick: words still queued when a request fails are folded too);
    # every due command must reach the module, in order.
    tick, timeout = 60_000_000, 300_000_000
    def link_up(at):
        for start, end in downs:
            if start - timeout - tick < at and (end is None or at < end + tick):
                return False
        return True
    due = applied = 0
    position = 0
    lost_at = []
    for word, at in sent:
        if not link_up(at):
            continue
        due += 1
        found = position
        while found < len(writes) and writes[found][0] != word:
            found += 1
        if found < len(writes):
            applied += 1
            position = found + 1
        elif len(lost_at) < 12:
            lost_at.append(at)
    # The first write after each outage: the latest word made before it.
    reconnects_checked = reapplied = 0
    for start, end in downs:
        after = [(w, at) for w, at in writes if at > start]
        if not after or end is None:
            continue
        reconnects_checked += 1
        first_word, first_at = after[0]
        candidates = [w for w, at in sent if at < first_at]
        settled = [w for w, at in sent if at < first_at - tick]
        window = candidates[len(settled) - 1:] if settled else candidates
        if first_word in window:
            reapplied += 1
    what = ("adapter unplugged and plugged back, board restarted" if options.rtu
            else "module killed and restarted")
    print(f"duration {minutes:g} min, {what} {restarts} times "
          f"(every {restart_every:g} s); the program's link went down {len(downs)} times")
    print(f"commands sent {len(sent)}; taken while the link was up {due}, applied in order "
          f"{applied}, lost {due - applied}; taken while it was down (folded into the "
          f"first write when it is back) {len(sent) - due}")
    print(f"reconnects: log 'answers again' {log.count('answers again')}, 'unreachable' "
          f"{log.count('unreachable:')}; first write after an outage = the latest "
          f"command's word: {reapplied} of {reconnects_checked}")
    print(f"final coils {final_coils:#06x}, last command's word {sent[-1][0]:#06x}: "
          f"{'same' if final_coils == sent[-1][0] else 'DIFFERENT'}")
    if os.environ.get("BV5_SOAK_DEBUG"):
        print("last sent:", [f"{w:x}" for w, _ in sent[-40:]])
        print("last writes:", [f"{w:x}" for w, _ in writes[-40:]])
    if lost_at:
        print("first lost commands, s after the start: " +
              ", ".join(f"{(at - sent[0][1]) / 1e9:.2f}" for at in lost_at))
    print(f"input notifications received {notifications}")
    reasons = {}
    for line in log.splitlines():
        if "unreachable:" in line:
            reason = line.split("unreachable:", 1)[1].strip()
            reasons[reason] = reasons.get(reason, 0) + 1
    for reason, count in sorted(reasons.items(), key=lambda item: -item[1]):
        print(f"  unreachable x{count}: {reason}")
    print(f"resident memory: start {rss_start} kB, end {rss_end} kB")
    print(f"program exit status {status}")


def rate(options, seconds, rates):
    module, peer, program = setup(options)
    time.sleep(1)
    module.stamped_writes()
    best = 0
    coils = 0
    n = 0
    for per_second in rates:
        sent = []
        start = time.monotonic()
        interval = 1.0 / per_second
        k = 0
        while time.monotonic() < start + seconds:
            target = start + k * interval
            delay = target - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            bit, on = n % 16, (n // 16) % 2 == 0
            coils = coils | (1 << bit) if on else coils & ~(1 << bit)
            program.send(f"R8U8Out:{chr(65 + bit)}{'1' if on else '0'}")
            sent.append(coils)
            n += 1
            k += 1
        achieved = len(sent) / (time.monotonic() - start)
        # Let the queue drain, then see what reached the module, in order.
        deadline = time.monotonic() + 15
        writes = []
        while time.monotonic() < deadline:
            writes += [w for w, _ in module.stamped_writes()]
            if writes and writes[-1] == sent[-1]:
                break
            time.sleep(0.2)
        position = applied = 0
        for word in sent:
            found = position
            while found < len(writes) and writes[found] != word:
                found += 1
            if found < len(writes):
                applied += 1
                position = found + 1
        lost = len(sent) - applied
        print(f"{per_second:5d}/s asked, {achieved:6.1f}/s sent: {len(sent)} commands, "
              f"{applied} reached the module in order, {lost} lost (left out for a later "
              f"word); last word {'written' if writes and writes[-1] == sent[-1] else 'MISSING'}")
        if lost == 0 and writes and writes[-1] == sent[-1]:
            best = max(best, per_second)
        time.sleep(1)
    status = teardown(module, program)
    print(f"highest rate with none lost: {best}/s")
    print(f"program exit status {status}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--rtu", type=int, default=0, metavar="BAUD",
                        help="a serial board on a line of this speed instead of TCP")
    parser.add_argument("--card-extra", default="", help="keys appended to the card spec")
    parser.add_argument("--reactive", action="store_true",
                        help="pass --reactive to the program")
    sub = parser.add_subparsers(dest="command", required=True)
    lat = sub.add_parser("latency")
    lat.add_argument("--samples", type=int, default=300)
    ra = sub.add_parser("rate")
    ra.add_argument("--seconds", type=float, default=10)
    ra.add_argument("--rates", default="5,10,20,40,80,160")
    so = sub.add_parser("soak")
    so.add_argument("--minutes", type=float, default=11)
    so.add_argument("--restart-every", type=float, default=60)
    options = parser.parse_args()
    print(f"== {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime())}, {os.cpu_count()} "
          f"processors, load {open('/proc/loadavg').read().split()[:3]}")
    if options.command == "latency":
        latency(options, options.samples)
    elif options.command == "rate":
        rate(options, options.seconds, [int(r) for r in options.rates.split(",")])
    else:
        soak(options, options.minutes, options.restart_every)


if __name__ == "__main__":
    main()
