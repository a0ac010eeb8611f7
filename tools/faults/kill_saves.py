#!/usr/bin/env python3
"""Kills the program with SIGKILL at random moments while it saves its settings.

Every "Link:" or "UnLink:" that changes a reply row saves the settings file.
The commands follow a sequence in which the file's content names the last
save exactly: after step 2m the rows hold the one port P+m, after step 2m-1
they hold P+m-1 and P+m (address 127.0.0.1, to which nothing is ever sent).

Each run starts the program on the file the last run left, waits for one save
of the next step, then streams the following steps, one every 2 ms, and kills
the program at a random moment 5 to 150 ms later (--kill-window-ms). After
every kill the file must parse whole (each line a section header or
key=value, both sections, every key) and hold the state of a step between the
last one seen saved and the last one sent: the old content or a newer one.
Runs go on until --saves saves are counted or --time-limit seconds have passed.
A save's temporary file found beside the settings after a kill shows that the
kill came in the middle of a save.
"""

import os
import random
import re
import signal
import time

import faultlib

BASE_PORT = 20000
ADDRESS = "127.0.0.1"


def options(parser):
    parser.add_argument("--saves", type=int, default=1000, help="saves to reach across the runs")
    parser.add_argument("--time-limit", type=float, default=900, help="seconds in all at most")
    parser.add_argument("--kill-window-ms", type=float, default=150,
                        help="the kill comes 5 ms to this long after the stream starts")
    parser.add_argument("--seed", type=int, default=7)


def command(step):
    """The command of a step (1, 2, ...): odd steps link a new port, even ones unlink the older."""
    m = (step + 1) // 2
    if step % 2 == 1:
        return "Link:<A:%s><P:%d>" % (ADDRESS, BASE_PORT + m)
    return "UnLink:<A:%s><P:%d>" % (ADDRESS, BASE_PORT + m - 1)


def rows_of_step(step):
    m = (step + 1) // 2
    if step % 2 == 1:
        return {BASE_PORT + m - 1, BASE_PORT + m}
    return {BASE_PORT + m}


def parse(data, listen_port):
    """The step the file holds, or (None, reason) when it does not parse whole."""
    try:
        text = data.decode("cp1252")
    except UnicodeDecodeError as error:
        return None, "not code page 1252: %s" % error
    sections = {}
    current = None
    for number, line in enumerate(re.split(r"\r\n|\n", text), 1):
        if line == "":
            continue
        if line.startswith("[") and line.endswith("]") and len(line) > 2:
            current = line[1:-1]
            if current in sections:
                return None, "section %s twice" % current
            sections[current] = {}
        elif "=" in line and line.index("=") > 0 and current is not None:
            key, value = line.split("=", 1)
            sections[current][key] = value
        else:
            return None, "line %d is neither a section header nor key=value: %r" % (number, line)
    if "Ecoute" not in sections or "Reponse" not in sections:
        return None, "sections %s" % sorted(sections)
    ecoute = sections["Ecoute"]
    if ecoute.get("Adresse") != faultlib.LISTEN_ADDRESS or ecoute.get("Port") != str(listen_port):
        return None, "[Ecoute] holds %r" % ecoute
    reponse = sections["Reponse"]
    keys = {"Adresse_%d" % k for k in range(8)} | {"Port_%d" % k for k in range(8)}
    if set(reponse) != keys:
        return None, "[Reponse] keys %s" % sorted(reponse)
    ports = set()
    for k in range(8):
        address, port = reponse["Adresse_%d" % k], reponse["Port_%d" % k]
        if address == "" and port == "":
            continue
        if address != ADDRESS or not port.isdigit():
            return None, "row %d holds %r %r" % (k, address, port)
        ports.add(int(port))
    highest = 2 * (max(ports, default=BASE_PORT) - BASE_PORT)
    for step in (highest, highest - 1):
        if step >= 0 and rows_of_step(step) == ports:
            return step, ""
    return None, "rows %s match no step" % sorted(ports)


def initial_settings(program):
    """Step 0 written whole, with every key, as a save writes it."""
    text = "[Ecoute]\r\nAdresse=%s\r\nPort=%d\r\n[Reponse]\r\n" % (faultlib.LISTEN_ADDRESS, program.port)
    for k in range(8):
        text += "Adresse_%d=%s\r\nPort_%d=%s\r\n" % (k, ADDRESS if k == 0 else "", k,
                                                    BASE_PORT if k == 0 else "")
    with open(program.settings_path, "w", newline="") as f:
        f.write(text)


def read_settings(program):
    with open(program.settings_path, "rb") as f:
        return f.read()


def main():
    args = faultlib.arguments(__doc__.splitlines()[0], options)
    print("load average at start: %s" % faultlib.load_average())
    checks = faultlib.Checks()
    rng = random.Random(args.seed)
    program = faultlib.Program(args, settings=False)
    folder = os.path.dirname(program.settings_path)
    initial_settings(program)
    saved = 0          # the step the file holds
    runs = kills = 0
    bad = []           # (run, reason) of every file that did not parse or went back
    temp_left = 0      # kills after which a temporary file of a save was left
    start = time.monotonic()
    deadline = start + args.time_limit
    try:
        while saved < args.saves and time.monotonic() < deadline:
            runs += 1
            program.start()
            # The first step of the run, sent until the file shows it: the
            # program is up, listens and saves. Resending is harmless: the
            # step is then already done and changes nothing.
            target = saved + 1
            confirmed = False
            confirm_deadline = time.monotonic() + 15
            while time.monotonic() < confirm_deadline and program.alive():
                program.send(command(target))
                if faultlib.wait_until(lambda: parse(read_settings(program), program.port)[0] == target, 0.2,
                                       step=0.01):
                    confirmed = True
                    break
            if not checks.check("run %d: the program saved step %d" % (runs, target), confirmed):
                print(program.stderr())
                break
            saved = target
            # Stream the next steps and kill at a random moment.
            kill_at = time.monotonic() + rng.uniform(0.005, args.kill_window_ms / 1000)
            step = saved
            while time.monotonic() < kill_at:
                step += 1
                program.send(command(step))
                time.sleep(0.002)
            os.kill(program.pid, signal.SIGKILL)
            program.proc.wait()
            kills += 1
            if any(name != "BV5_Tools_R8U8.ini" for name in os.listdir(folder)):
                temp_left += 1
            found, reason = parse(read_settings(program), program.port)
            if found is None:
                bad.append((runs, reason))
                print("run %d: the file does not parse after the kill: %s" % (runs, reason))
                break
            if not saved <= found <= step:
                bad.append((runs, "step %d outside %d..%d" % (found, saved, step)))
                print("run %d: the file holds step %d, outside %d..%d" % (runs, found, saved, step))
                break
            saved = found
    finally:
        elapsed = time.monotonic() - start
        program.cleanup()
    print("runs %d, SIGKILLs %d, saves counted %d, in %.1f s" % (runs, kills, saved, elapsed))
    print("kills after which a save's temporary file was left in the folder: %d" % temp_left)
    checks.check("%d saves reached within the time limit" % args.saves, saved >= args.saves,
                 "%d saves" % saved)
    checks.check("after every kill the file parsed whole, old or new content", not bad,
                 "; ".join("run %d: %s" % b for b in bad))
    return checks.finish()


if __name__ == "__main__":
    raise SystemExit(main())
