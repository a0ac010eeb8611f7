#!/usr/bin/env python3
"""Simulated driver failures, each on a fresh copy of the program.

  read     input reads fail with code 7 while the program runs: no crash, no
           notification while they fail, commands still applied; the
           notification of the changed inputs follows once reads succeed.
  init     the driver initialisation returns 6: exit status 1 and the message
           on standard error.
  info     the card description returns 5: the message on standard error and
           the program keeps running.
"""

import socket
import time

import faultlib


def card_ini(init_result=0, info_result=0):
    return ("[Driver]\nInitResult=%d\nBoards=1\n[Board0]\nName=R8U8-SIM\nInputPorts=1\n"
            "OutputPorts=1\nInOutPorts=0\nPortChannels=16\nInfoResult=%d\n" % (init_result, info_result))


def notification(word):
    return "<ToolsR8U8In:" + "".join("1" if word >> i & 1 else "0" for i in range(16)) + ">"


def receive(sock, timeout):
    sock.settimeout(timeout)
    try:
        return sock.recv(2048).decode("latin-1")
    except socket.timeout:
        return None


def read_failure(args, checks):
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.3", 0))
    program = faultlib.Program(args, rows=[("127.0.0.3", rx.getsockname()[1])])
    try:
        program.start()
        first = receive(rx, 15)
        checks.check("[read] first notification, every input off", first == notification(0), repr(first))
        code, _ = program.card_sim("read-result", 0, 7)
        checks.check("[read] card-sim read-result 0 7", code == 0)
        time.sleep(0.2)
        program.card_sim("set-input", 0, 0, 0x3)
        during = receive(rx, 1.5)
        checks.check("[read] no notification while the reads fail", during is None, repr(during))
        checks.check("[read] program up while the reads fail", program.alive())
        checks.check("[read] commands still applied while the reads fail",
                     program.command_until_output("R8U8Out:A1", 1, timeout=5))
        program.card_sim("read-result", 0, 0)
        start = time.monotonic()
        after = receive(rx, 3)
        checks.check("[read] notification of the new inputs once reads succeed",
                     after == notification(0x3), "%r after %.0f ms" % (after, (time.monotonic() - start) * 1e3))
        status = program.terminate()
        checks.check("[read] SIGTERM ends it with status 0", status == 0, "status %s" % status)
    finally:
        program.cleanup()
        rx.close()


def init_failure(args, checks):
    program = faultlib.Program(args, card_ini=card_ini(init_result=6))
    try:
        proc = program.start()
        try:
            status = proc.wait(15)
        except Exception:
            status = None
        err = program.stderr()
        checks.check("[init] InitResult=6 ends the program with status 1", status == 1, "status %s" % status)
        checks.check("[init] message on stderr", "Erreur d'initialisation. Carte R8U8 absente." in err,
                     err.strip().replace("\n", " | "))
    finally:
        program.cleanup()


def info_failure(args, checks):
    program = faultlib.Program(args, card_ini=card_ini(info_result=5))
    try:
        program.start()
        faultlib.wait_until(lambda: "Err:" in program.stderr() or not program.alive(), 15)
        time.sleep(3)
        err = program.stderr()
        checks.check("[info] message on stderr", "Pas d'information sur le carte. Err:  5" in err,
                     err.strip().replace("\n", " | "))
        checks.check("[info] program keeps running 3 s later", program.alive())
        listening = faultlib.udp_counters(faultlib.LISTEN_ADDRESS, program.port) is not None
        checks.check("[info] program listening", listening)
        status = program.terminate()
        checks.check("[info] SIGTERM ends it with status 0", status == 0, "status %s" % status)
    finally:
        program.cleanup()


def main():
    args = faultlib.arguments(__doc__.splitlines()[0])
    print("load average at start: %s" % faultlib.load_average())
    checks = faultlib.Checks()
    read_failure(args, checks)
    init_failure(args, checks)
    info_failure(args, checks)
    return checks.finish()


if __name__ == "__main__":
    raise SystemExit(main())
