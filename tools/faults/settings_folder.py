#!/usr/bin/env python3
"""Settings folder and listening port faults, each on a fresh copy of the program.

  not-a-folder  "Local/BV5_Tools_R8U8" is a regular file: the program starts,
                runs on the defaults, and leaves that file and the folder alone.
  read-only     the settings folder is a read-only bind mount: the program
                listens on the saved settings, a "Link:" save fails silently,
                the file stays as it was and commands still work.
  full-disk     the settings folder is a full 16 kB tmpfs: a save fails and the
                file stays whole as it was; no temporary file is left.
  no-local      no "Local" folder beside the program: it starts on the user's
                configuration folder (empty here), runs on the defaults and
                creates nothing.
  port-held     another socket holds the listening address and port: the
                message "Erreur d'initialisation de l'écoute réseau: ..." on
                standard error and the program keeps running.

The tests as root cannot rely on file modes, so the read-only and full folders
are mounts in a user and mount namespace of their own (unshare -rm); they are
skipped, and said so, where unshare is not allowed.
"""

import os
import shutil
import socket
import subprocess
import time

import faultlib

LISTEN_ERROR = "Erreur d'initialisation de l'écoute réseau: "


def listing(root):
    """Every path under root, except the stderr capture of the harness."""
    found = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.relpath(os.path.join(folder, name), root)
            if path != "stderr.txt":
                found.add(path)
    return found


def unshare_available():
    try:
        result = subprocess.run(["unshare", "-rm", "sh", "-c", "mount -t tmpfs tmpfs /mnt"],
                                capture_output=True, timeout=10)
        return result.returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def not_a_folder(args, checks):
    program = faultlib.Program(args, make_local=True, settings=False)
    try:
        blocker = os.path.join(program.root, "Local", "BV5_Tools_R8U8")
        os.rmdir(blocker)
        with open(blocker, "w") as f:
            f.write("a file where the settings folder should be\n")
        before = listing(program.root)
        program.start()
        time.sleep(3)
        checks.check("[not-a-folder] program up 3 s after start", program.alive())
        code, log = program.card_sim("log")
        checks.check("[not-a-folder] driver initialised and card described",
                     "Ixud_DriverInit 1 -> 0" in log and "Ixud_GetCardInfo 0 -> 0" in log, log.replace("\n", " | "))
        status = program.terminate()
        checks.check("[not-a-folder] SIGTERM ends it with status 0", status == 0, "status %s" % status)
        with open(blocker) as f:
            unchanged = f.read() == "a file where the settings folder should be\n"
        checks.check("[not-a-folder] the file in the way is unchanged", unchanged)
        checks.check("[not-a-folder] nothing created", listing(program.root) == before,
                     str(sorted(listing(program.root) - before)))
        print("[not-a-folder] stderr: %r" % program.stderr())
    finally:
        program.cleanup()


def in_namespace(script):
    """A wrapper that runs the program under script in a user and mount namespace."""
    return ["unshare", "-rm", "sh", "-c", script + ' && exec "$0"']


def read_only(args, checks):
    program = faultlib.Program(args)
    try:
        folder = os.path.dirname(program.settings_path)
        with open(program.settings_path, "rb") as f:
            original = f.read()
        program.start(in_namespace("mount --bind '%s' '%s' && mount -o remount,bind,ro '%s' '%s'"
                                   % (folder, folder, folder, folder)))
        checks.check("[read-only] program ready (listening on the saved settings)", program.ready())
        view = "/proc/%d/root%s" % (program.pid, program.settings_path)
        program.send("Link:<A:127.0.0.3><P:6000>")
        # Handled in arrival order: once this command is applied, so is the Link.
        checks.check("[read-only] commands still applied", program.command_until_output("R8U8Out:B1", 2, 5))
        time.sleep(0.5)
        try:
            with open(view, "rb") as f:
                seen = f.read()
            writable = os.access(os.path.dirname(view), os.W_OK)
        except OSError as error:
            seen, writable = str(error).encode(), None
        checks.check("[read-only] the folder is read-only for the program", writable is False)
        checks.check("[read-only] file unchanged after the failed save", seen == original, repr(seen[:80]))
        checks.check("[read-only] program up after the failed save", program.alive())
        status = program.terminate()
        checks.check("[read-only] SIGTERM ends it with status 0", status == 0, "status %s" % status)
        print("[read-only] stderr: %r" % program.stderr())
    finally:
        program.cleanup()


def full_disk(args, checks):
    program = faultlib.Program(args)
    try:
        folder = os.path.dirname(program.settings_path)
        staged = os.path.join(program.root, "staged.ini")
        shutil.move(program.settings_path, staged)
        with open(staged, "rb") as f:
            original = f.read()
        # A small tmpfs over the folder, the settings copied in, then filled up.
        program.start(in_namespace(
            "mount -t tmpfs -o size=16k tmpfs '%s' && cp '%s' '%s' && "
            "{ dd if=/dev/zero of='%s/fill' bs=1k 2>/dev/null; true; }"
            % (folder, staged, program.settings_path, folder)))
        checks.check("[full-disk] program ready (listening on the saved settings)", program.ready())
        view_folder = "/proc/%d/root%s" % (program.pid, folder)
        free = os.statvfs(view_folder)
        print("[full-disk] free bytes in the settings folder: %d" % (free.f_bavail * free.f_bsize))
        program.send("Link:<A:127.0.0.3><P:6000>")
        # Handled in arrival order: once this command is applied, so is the Link.
        checks.check("[full-disk] commands still applied", program.command_until_output("R8U8Out:B1", 2, 5))
        time.sleep(0.5)
        with open(os.path.join(view_folder, "BV5_Tools_R8U8.ini"), "rb") as f:
            seen = f.read()
        checks.check("[full-disk] file whole and unchanged after the failed save", seen == original,
                     repr(seen[:80]))
        names = sorted(os.listdir(view_folder))
        checks.check("[full-disk] no temporary file left", names == ["BV5_Tools_R8U8.ini", "fill"], str(names))
        checks.check("[full-disk] program up after the failed save", program.alive())
        status = program.terminate()
        checks.check("[full-disk] SIGTERM ends it with status 0", status == 0, "status %s" % status)
        print("[full-disk] stderr: %r" % program.stderr())
    finally:
        program.cleanup()


def no_local(args, checks):
    program = faultlib.Program(args, make_local=False, settings=False)
    try:
        before = listing(program.root)
        program.start()
        time.sleep(3)
        checks.check("[no-local] program up 3 s after start", program.alive())
        code, log = program.card_sim("log")
        checks.check("[no-local] driver initialised and card described",
                     "Ixud_DriverInit 1 -> 0" in log and "Ixud_GetCardInfo 0 -> 0" in log, log.replace("\n", " | "))
        status = program.terminate()
        checks.check("[no-local] SIGTERM ends it with status 0", status == 0, "status %s" % status)
        checks.check("[no-local] nothing created beside the program", listing(program.root) == before,
                     str(sorted(listing(program.root) - before)))
        print("[no-local] stderr: %r" % program.stderr())
    finally:
        program.cleanup()


def port_held(args, checks):
    program = faultlib.Program(args)
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        holder.bind((faultlib.LISTEN_ADDRESS, program.port))
        program.start()
        shown = faultlib.wait_until(lambda: LISTEN_ERROR in program.stderr(), 15)
        err = program.stderr()
        checks.check("[port-held] listening error on stderr", shown, err.strip().replace("\n", " | "))
        time.sleep(2)
        checks.check("[port-held] program up 2 s after the message", program.alive())
        status = program.terminate()
        checks.check("[port-held] SIGTERM ends it with status 0", status == 0, "status %s" % status)
    finally:
        holder.close()
        program.cleanup()


def main():
    args = faultlib.arguments(__doc__.splitlines()[0])
    print("load average at start: %s" % faultlib.load_average())
    checks = faultlib.Checks()
    not_a_folder(args, checks)
    if unshare_available():
        read_only(args, checks)
        full_disk(args, checks)
    else:
        print("SKIPPED read-only and full-disk: unshare -rm is not allowed here")
    no_local(args, checks)
    port_held(args, checks)
    return checks.finish()


if __name__ == "__main__":
    raise SystemExit(main())
