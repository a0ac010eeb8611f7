#!/usr/bin/python3
"""A Modbus I/O module for the tests: pymodbus serving 16 discrete inputs,
16 coils, 8 input registers and 8 holding registers at zero-based addresses,
over TCP or, with --serial DEVICE, as a Modbus RTU board on a serial line
(one end of a socat pseudo-terminal pair; see serial_line.py).

Started by a test with Debian's interpreter (/usr/bin/python3), it prints
"ready PORT" once it listens ("ready 0" on a serial line), then takes one
command per line on stdin and answers each with one line on stdout:

  di HEX            set the 16 discrete inputs from a word (input i = bit i)
  ir ADDR VALUE     set an input register
  hr ADDR VALUE     set a holding register
  coils             the 16 coils as a word, in hexadecimal
  gethr ADDR        a holding register, in hexadecimal
  stick ADDR        writes to coil ADDR are acknowledged but leave it as it
                    is, as a relay welded shut or a coil the module overrides;
                    "stick -" takes that back for every coil
  writes            the writes received since the last "writes", oldest
                    first: "c:HEX" for a coil write (the 16 coils after it),
                    "h:ADDR:HEX" for a register write; "-" when none
  twrites           the same with the clients' connections ("open", "close")
                    in between, each followed by "@" and the time it happened
                    (CLOCK_MONOTONIC, nanoseconds)
  clients           how many Modbus clients are connected (TCP)
  delay MS          hold every reply this long (0: answer at once)
  requests          the requests answered so far
  quit              stop
"""

import argparse
import asyncio
import logging
import sys
import threading
import time

try:
    from pymodbus.datastore import (ModbusSequentialDataBlock,
                                    ModbusServerContext, ModbusSlaveContext)
    from pymodbus.server.async_io import (ModbusConnectedRequestHandler, ModbusSerialServer,
                                          ModbusTcpServer)
    from pymodbus.transaction import ModbusRtuFramer
except ImportError as exc:  # the test reads this line and fails loudly
    print(f"error: pymodbus is not importable by {sys.executable}: {exc}", flush=True)
    sys.exit(3)

DELAY_STEP = 0.005


class Module:
    def __init__(self):
        self.lock = threading.Lock()
        self.writes = []
        self.delay = 0.0
        self.requests = 0
        self.stuck = set()
        module = self

        class LoggedBlock(ModbusSequentialDataBlock):
            def __init__(self, kind, count):
                super().__init__(0, [0] * count)
                self.kind = kind

            def setValues(self, address, values):
                kept = {a: self.getValues(a, 1)[0] for a in module.stuck} if self.kind == "c" else {}
                super().setValues(address, values)
                for stuck, value in kept.items():
                    ModbusSequentialDataBlock.setValues(self, stuck, [value])
                with module.lock:
                    stamp = time.monotonic_ns()
                    if self.kind == "c":
                        module.writes.append((f"c:{module.word(self):x}", stamp))
                    else:
                        for i, value in enumerate(values if isinstance(values, list) else [values]):
                            module.writes.append((f"h:{address + i}:{value:x}", stamp))

        self.di = ModbusSequentialDataBlock(0, [0] * 16)
        self.co = LoggedBlock("c", 16)
        self.ir = ModbusSequentialDataBlock(0, [0] * 8)
        self.hr = LoggedBlock("h", 8)

    @staticmethod
    def word(block):
        bits = block.getValues(0, 16)
        return sum(1 << i for i, bit in enumerate(bits) if bit)

    def event(self, name):
        with self.lock:
            self.writes.append((name, time.monotonic_ns()))

    def hold_reply(self, response):
        # Stands for a slow module: the whole server waits, as a busy module's
        # single-threaded stack does. Checked in small steps so that "delay 0"
        # releases a reply in progress.
        start = time.monotonic()
        while time.monotonic() - start < self.delay:
            time.sleep(DELAY_STEP)
        with self.lock:
            self.requests += 1
        return response, False

    def command(self, line, server):
        parts = line.split()
        if not parts:
            return "error: empty command"
        name, args = parts[0], parts[1:]
        try:
            if name == "di":
                word = int(args[0], 16)
                self.di.setValues(0, [bool(word >> i & 1) for i in range(16)])
                return "ok"
            if name in ("ir", "hr"):
                block = self.ir if name == "ir" else self.hr
                ModbusSequentialDataBlock.setValues(block, int(args[0], 0), [int(args[1], 0)])
                return "ok"
            if name == "coils":
                return f"{self.word(self.co):x}"
            if name == "stick":
                if args[0] == "-":
                    self.stuck.clear()
                else:
                    self.stuck.add(int(args[0], 0))
                return "ok"
            if name == "gethr":
                return f"{self.hr.getValues(int(args[0], 0), 1)[0]:x}"
            if name in ("writes", "twrites"):
                with self.lock:
                    taken, self.writes = self.writes, []
                if name == "writes":
                    taken = [(w, t) for w, t in taken if ":" in w]
                    return " ".join(w for w, _ in taken) if taken else "-"
                return " ".join(f"{w}@{t}" for w, t in taken) if taken else "-"
            if name == "clients":
                return str(len(getattr(server, "active_connections", ())))
            if name == "requests":
                with self.lock:
                    return str(self.requests)
            if name == "delay":
                self.delay = int(args[0]) / 1000.0
                return "ok"
        except (IndexError, ValueError) as exc:
            return f"error: {line!r}: {exc}"
        return f"error: unknown command {name!r}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="0: any free port")
    parser.add_argument("--unit", type=int, default=1, help="the unit id that answers")
    parser.add_argument("--serial", help="serve Modbus RTU on this serial device instead")
    parser.add_argument("--baud", type=int, default=9600)
    options = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)

    module = Module()
    slave = ModbusSlaveContext(di=module.di, co=module.co, ir=module.ir, hr=module.hr,
                               zero_mode=True)
    context = ModbusServerContext(slaves={options.unit: slave}, single=False)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    class Handler(ModbusConnectedRequestHandler):
        def connection_made(self, transport):
            super().connection_made(transport)
            module.event("open")

        def connection_lost(self, call_exc):
            super().connection_lost(call_exc)
            module.event("close")

    if options.serial:
        server = ModbusSerialServer(context, framer=ModbusRtuFramer, port=options.serial,
                                    baudrate=options.baud, response_manipulator=module.hold_reply)
        try:
            loop.run_until_complete(server.start())
        except Exception as exc:  # pylint: disable=broad-except
            print(f"error: cannot open {options.serial}: {exc}", flush=True)
            sys.exit(3)
        task = loop.create_task(server.serve_forever())
        port = 0
    else:
        server = ModbusTcpServer(context, address=(options.host, options.port),
                                 allow_reuse_address=True, loop=loop, handler=Handler,
                                 response_manipulator=module.hold_reply)
        task = loop.create_task(server.serve_forever())
        loop.run_until_complete(server.serving)
        port = server.server.sockets[0].getsockname()[1]
    print(f"ready {port}", flush=True)

    def control():
        for line in sys.stdin:
            line = line.strip()
            if line == "quit":
                break
            print(module.command(line, server), flush=True)
        loop.call_soon_threadsafe(task.cancel)

    threading.Thread(target=control, daemon=True).start()
    try:
        loop.run_until_complete(task)
    except asyncio.CancelledError:
        pass


if __name__ == "__main__":
    main()
