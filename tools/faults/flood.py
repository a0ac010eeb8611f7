#!/usr/bin/env python3
"""Floods the program's listening port with datagrams of random bytes.

Two cases, each with a fresh copy of the program:
  running  the card runs and the polling cycle drains the arrival queue;
           afterwards output commands must still switch the outputs. Two
           floods, one after the other, on the same program.
  stopped  the simulated board has no input port, so the polling timer never
           runs and nothing drains the arrival queue: it only grows.

Prints the memory of the program (VmRSS) before, during and after the flood,
the kernel's drop count at the listening socket, and whether the program is
still up. The flood stops early when the program's VmRSS passes --rss-limit-mb
or when --time-limit seconds have passed.
"""

import os
import random
import socket
import time

import faultlib

NO_INPUT_BOARD = ("[Driver]\nInitResult=0\nBoards=1\n[Board0]\nName=R8U8-SIM\n"
                  "InputPorts=0\nOutputPorts=1\nInOutPorts=0\nPortChannels=16\nInfoResult=0\n")


def options(parser):
    parser.add_argument("--count", type=int, default=1_000_000, help="datagrams per case")
    parser.add_argument("--max-bytes", type=int, default=2000, help="longest datagram")
    parser.add_argument("--case", choices=("running", "stopped", "both"), default="both")
    parser.add_argument("--rss-limit-mb", type=int, default=2048,
                        help="stop the flood when the program's VmRSS passes this")
    parser.add_argument("--time-limit", type=float, default=300, help="seconds per flood at most")
    parser.add_argument("--seed", type=int, default=1)


def flood(program, args, checks, label):
    rng = random.Random(args.seed)
    pool = os.urandom(1 << 22)
    limit_kb = args.rss_limit_mb * 1024
    before = faultlib.udp_counters(faultlib.LISTEN_ADDRESS, program.port)
    rss_before = program.rss_kb()
    peak_rss = rss_before or 0
    sent = refused = 0
    stopped_for = ""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target = (faultlib.LISTEN_ADDRESS, program.port)
    start = time.monotonic()
    deadline = start + args.time_limit
    randint = rng.randint
    sendto = sock.sendto
    top = len(pool) - args.max_bytes
    while sent < args.count:
        # A block between two looks at the program.
        for _ in range(min(20_000, args.count - sent)):
            length = randint(0, args.max_bytes)
            offset = randint(0, top)
            try:
                sendto(pool[offset:offset + length], target)
            except OSError:
                refused += 1
            sent += 1
        rss = program.rss_kb()
        if rss is None or not program.alive():
            stopped_for = "the program ended"
            break
        peak_rss = max(peak_rss, rss)
        if rss > limit_kb:
            stopped_for = "VmRSS %d kB passed the limit" % rss
            break
        if time.monotonic() > deadline:
            stopped_for = "time limit"
            break
    elapsed = time.monotonic() - start
    sock.close()
    after = faultlib.udp_counters(faultlib.LISTEN_ADDRESS, program.port)
    drops = after[1] - before[1] if before and after else None
    print("[%s] sent %d datagrams (0..%d random bytes) in %.1f s (%.0f/s), %d refused by the system%s"
          % (label, sent, args.max_bytes, elapsed, sent / elapsed, refused,
             ("; stopped early: " + stopped_for) if stopped_for else ""))
    print("[%s] kernel drops at the listening socket: %s; reached the program: %s"
          % (label, drops, sent - refused - drops if drops is not None else "?"))
    print("[%s] VmRSS before %s kB, highest seen during the flood %s kB"
          % (label, rss_before, peak_rss))
    checks.check("[%s] the flood ran to its end" % label, sent == args.count, stopped_for)
    return sent, drops


def running_case(args, checks):
    program = faultlib.Program(args)
    try:
        program.start()
        if not checks.check("[running] program ready (output 0 switched by command)", program.ready()):
            print(program.stderr())
            return
        for label in ("running", "running, again"):
            # The second flood tells memory kept for reuse from memory lost:
            # a program that frees what it drained needs little more.
            flood(program, args, checks, label)
            checks.check("[%s] program still up right after the flood" % label, program.alive())
            # A command sent now waits behind whatever the flood left in the queue.
            start = time.monotonic()
            switched = program.command_until_output("R8U8Out:B1", 2, timeout=180, retry_ms=2000)
            print("[%s] 'R8U8Out:B1' applied %.1f s after the flood" % (label, time.monotonic() - start))
            checks.check("[%s] output 1 switches on by command after the flood" % label, switched)
            checks.check("[%s] output 1 switches off by command after the flood" % label,
                         program.command_until_output("R8U8Out:B0", 0, timeout=30))
            rss = [program.rss_kb()]
            for _ in range(5):
                time.sleep(1)
                rss.append(program.rss_kb())
            print("[%s] VmRSS after the queue drained: %s kB (over 5 s: %s); VmHWM %s kB"
                  % (label, rss[0], rss, program.hwm_kb()))
        checks.check("[running] program still up at the end", program.alive())
        status = program.terminate()
        checks.check("[running] SIGTERM ends it with status 0", status == 0, "status %s" % status)
    finally:
        program.cleanup()


def stopped_case(args, checks):
    program = faultlib.Program(args, card_ini=NO_INPUT_BOARD)
    try:
        program.start()
        listening = faultlib.wait_until(
            lambda: faultlib.udp_counters(faultlib.LISTEN_ADDRESS, program.port) is not None, 15)
        if not checks.check("[stopped] program listening", listening):
            print(program.stderr())
            return
        # Without input ports the timer never runs: a command is never applied.
        program.send("R8U8Out:A1")
        code, _ = program.card_sim("wait-output", 0, 0, 1, 1000)
        checks.check("[stopped] commands are not applied (no polling)", code == 1)
        flood(program, args, checks, "stopped")
        checks.check("[stopped] program still up right after the flood", program.alive())
        rss = []
        for _ in range(6):
            rss.append(program.rss_kb())
            time.sleep(1)
        print("[stopped] VmRSS after the flood: %s kB (over 5 s: %s); VmHWM %s kB"
              % (rss[-1], rss, program.hwm_kb()))
        checks.check("[stopped] program still up at the end", program.alive())
        status = program.terminate(timeout=60)
        checks.check("[stopped] SIGTERM ends it with status 0", status == 0, "status %s" % status)
    finally:
        program.cleanup()


def main():
    args = faultlib.arguments(__doc__.splitlines()[0], options)
    print("load average at start: %s" % faultlib.load_average())
    checks = faultlib.Checks()
    if args.case in ("running", "both"):
        running_case(args, checks)
    if args.case in ("stopped", "both"):
        stopped_case(args, checks)
    return checks.finish()


if __name__ == "__main__":
    raise SystemExit(main())
