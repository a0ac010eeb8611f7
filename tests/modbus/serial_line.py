#!/usr/bin/python3
"""A serial line for the tests: pseudo-terminal pairs made by socat, with a
relay between them that holds each byte for its time on a real wire.

  serial_line.py --dir DIR [--baud B] [--frame 8N1] [--direct]

makes DIR/dev (the program's side, what a card spec names) and DIR/module
(the module's side, where the Modbus server listens), and prints
"ready DIR/dev DIR/module" once both exist. A pseudo-terminal takes any baud
rate and moves bytes at once, so by default the two ends are two socat pairs
joined by a relay that lets each byte through only once the bytes before it
and itself would have crossed a line at B baud (B=0: no delay). With
--direct the two ends are the two sides of one socat pair, with no relay.

Commands on stdin, one line each, answered with one line:

  unplug     the program's side disappears (its socat pair is ended, the link
             DIR/dev is gone), as a USB adapter pulled out
  plug       it comes back under the same name (a new pseudo-terminal), as the
             adapter plugged in again
  bytes      bytes relayed so far: "to-module from-module"
  quit       end everything

Exits 3 with a line starting "error:" that names the cause when socat is
missing or no pseudo-terminal can be made.
"""

import argparse
import ctypes
import os
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time
import tty

PR_SET_PDEATHSIG = 1


def end_with_parent():
    """In a child, before it runs socat: SIGTERM when this script ends, however
    it ends (a test killing it included), so that no socat outlives it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def socat_pair(a, b):
    """Starts socat joining two new pseudo-terminals linked as a and b; waits
    until both links exist."""
    process = subprocess.Popen(
        ["socat", "PTY,raw,echo=0,link=" + a, "PTY,raw,echo=0,link=" + b],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        preexec_fn=end_with_parent)
    deadline = time.monotonic() + 10
    while not (os.path.exists(a) and os.path.exists(b)):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("socat did not make " + a + " and " + b + ": " +
                               process.stderr.read().decode(errors="replace"))
        time.sleep(0.01)
    return process


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def open_raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd, termios.TCSANOW)
    return fd


class Direction:
    """Bytes from one end to the other: each one leaves when the line would
    have carried it, one character time after the previous one left or after
    it arrived, whichever is later."""

    def __init__(self, char_seconds):
        self.char_seconds = char_seconds
        self.queue = []  # (release time, byte)
        self.line_free = 0.0
        self.count = 0

    def arrive(self, data, now):
        for byte in data:
            self.line_free = max(self.line_free, now) + self.char_seconds
            self.queue.append((self.line_free, byte))

    def due(self, now):
        n = 0
        while n < len(self.queue) and self.queue[n][0] <= now:
            n += 1
        out = bytes(b for _, b in self.queue[:n])
        del self.queue[:n]
        self.count += len(out)
        return out

    def next_release(self):
        return self.queue[0][0] if self.queue else None


class Relay(threading.Thread):
    def __init__(self, program_end, module_end, char_seconds):
        super().__init__(daemon=True)
        self.program_end = program_end
        self.module_end = module_end
        self.lock = threading.Lock()
        self.program_fd = None  # None while unplugged
        self.module_fd = open_raw(module_end)
        self.to_module = Direction(char_seconds)
        self.from_module = Direction(char_seconds)
        self.wakeup_r, self.wakeup_w = os.pipe()
        self.running = True

    def attach(self):
        with self.lock:
            self.program_fd = open_raw(self.program_end)
            self.to_module.queue.clear()
            self.from_module.queue.clear()
        os.write(self.wakeup_w, b"x")

    def detach(self):
        with self.lock:
            if self.program_fd is not None:
                os.close(self.program_fd)
                self.program_fd = None
        os.write(self.wakeup_w, b"x")

    def run(self):
        while self.running:
            with self.lock:
                program_fd = self.program_fd
            fds = [self.module_fd, self.wakeup_r] + ([program_fd] if program_fd is not None else [])
            releases = [t for t in (self.to_module.next_release(), self.from_module.next_release())
                        if t is not None]
            now = time.monotonic()
            timeout = max(0.0, min(releases) - now) if releases else 0.5
            readable, _, _ = select.select(fds, [], [], timeout)
            now = time.monotonic()
            if self.wakeup_r in readable:
                os.read(self.wakeup_r, 64)
                continue
            for fd in readable:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    data = b""
                if fd == self.module_fd:
                    self.from_module.arrive(data, now)
                elif data:
                    self.to_module.arrive(data, now)
                else:
                    # The program's side hung up: wait for it to be plugged again.
                    self.detach()
            out = self.to_module.due(now)
            if out:
                os.write(self.module_fd, out)
            out = self.from_module.due(now)
            with self.lock:
                if out and self.program_fd is not None:
                    try:
                        os.write(self.program_fd, out)
                    except OSError:
                        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--baud", type=int, default=0)
    parser.add_argument("--frame", default="8N1", help="data bits, parity, stop bits")
    parser.add_argument("--direct", action="store_true", help="one socat pair, no relay")
    options = parser.parse_args()
    if shutil.which("socat") is None:
        print("error: socat is not installed (Debian package socat)", flush=True)
        sys.exit(3)
    # socat makes its pairs with openpty(): where no pseudo-terminal can be
    # made (no devpts on /dev/pts, as in a bare chroot), say so, not socat.
    try:
        ends = os.openpty()
    except OSError as exc:
        print(f"error: no pseudo-terminal can be made here (openpty: {exc.strerror}); "
              "/dev/pts must be a devpts mount", flush=True)
        sys.exit(3)
    for fd in ends:
        os.close(fd)
    bits = 1 + int(options.frame[0]) + (0 if options.frame[1].upper() == "N" else 1) + \
        int(options.frame[2])
    char_seconds = bits / options.baud if options.baud > 0 else 0.0
    dev = os.path.join(options.dir, "dev")
    module = os.path.join(options.dir, "module")
    relay_program = os.path.join(options.dir, "relay-a")
    relay_module = os.path.join(options.dir, "relay-b")

    processes = {}
    relay = None
    try:
        if options.direct:
            processes["program"] = socat_pair(dev, module)
        else:
            processes["program"] = socat_pair(dev, relay_program)
            processes["module"] = socat_pair(relay_module, module)
            relay = Relay(relay_program, relay_module, char_seconds)
            relay.attach()
            relay.start()
    except RuntimeError as exc:
        print(f"error: {exc}", flush=True)
        for p in processes.values():
            stop(p)
        sys.exit(3)
    print(f"ready {dev} {module}", flush=True)

    for line in sys.stdin:
        command = line.strip()
        if command == "quit":
            break
        if command == "unplug":
            if relay is not None:
                relay.detach()
            stop(processes["program"])
            print("ok" if not os.path.exists(dev) else "error: the link is still there",
                  flush=True)
        elif command == "plug":
            try:
                if options.direct:
                    processes["program"] = socat_pair(dev, module)
                else:
                    processes["program"] = socat_pair(dev, relay_program)
                    relay.attach()
                print("ok", flush=True)
            except RuntimeError as exc:
                print(f"error: {exc}", flush=True)
        elif command == "bytes":
            print(f"{relay.to_module.count} {relay.from_module.count}" if relay else "0 0",
                  flush=True)
        else:
            print(f"error: unknown command {command!r}", flush=True)
    if relay is not None:
        relay.running = False
    for p in processes.values():
        stop(p)


if __name__ == "__main__":
    main()
