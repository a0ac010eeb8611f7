#!/usr/bin/python3
"""A Modbus module that misbehaves, for the tests: a small server of its own
(no pymodbus, whose replies are always well formed) with 16 discrete inputs,
16 coils, 8 input registers and 8 holding registers, over TCP or, with
--serial DEVICE, as an RTU board on a serial line.

  bad_module.py [--port P | --serial DEVICE] [--unit U] FAULT...

Faults (any mix):
  --trickle S           send each reply one byte every S seconds
  --reply-unit N        put unit N in every reply
  --reply-tid N         put transaction id N in every reply (TCP)
  --reply-function F    put function code F in every normal reply
  --short-reply         one data byte fewer than asked for in read replies
  --close-after-answer  close the connection after each reply (TCP)
  --delay S             answer every request S seconds late
  --no-fc15             answer "illegal function" to writes of several coils
  --no-read-coils       answer "illegal function" to reads of coils (function 1)

It prints "ready PORT" ("ready 0" on a serial line), then takes commands on
stdin, one line each, answered with one line:
  di HEX      set the 16 discrete inputs from a word
  coils       the 16 coils as a word, in hexadecimal
  writes      the writes since the last call, oldest first: "c:HEX" (all 16
              coils after a write of several), "s:ADDR:0|1" (one coil),
              "h:ADDR:HEX"; "-" when none
  connects    connections accepted so far (TCP)
  requests    requests received so far
  quit        stop
"""

import argparse
import os
import socket
import socketserver
import struct
import sys
import termios
import threading
import time
import tty


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


class Module:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.di = [0] * 16
        self.co = [0] * 16
        self.ir = [0] * 8
        self.hr = [0] * 8
        self.writes = []
        self.connects = 0
        self.requests = 0

    def word(self, bits):
        return sum(1 << i for i, bit in enumerate(bits) if bit)

    def answer(self, pdu):
        """The reply PDU to a request PDU (function code first)."""
        with self.lock:
            self.requests += 1
            function = pdu[0]
            if function == 1 and self.options.no_read_coils:
                return bytes([function | 0x80, 1])
            if function in (1, 2, 3, 4):
                address, count = struct.unpack(">HH", pdu[1:5])
                if function in (1, 2):
                    bits = (self.co if function == 1 else self.di)[address:address + count]
                    if len(bits) != count:
                        return bytes([function | 0x80, 2])
                    data = bytearray((count + 7) // 8)
                    for i, bit in enumerate(bits):
                        if bit:
                            data[i // 8] |= 1 << (i % 8)
                else:
                    regs = (self.hr if function == 3 else self.ir)[address:address + count]
                    if len(regs) != count:
                        return bytes([function | 0x80, 2])
                    data = b"".join(struct.pack(">H", r) for r in regs)
                if self.options.short_reply:
                    data = data[:-1]
                return bytes([function, len(data)]) + bytes(data)
            if function == 5:
                address, value = struct.unpack(">HH", pdu[1:5])
                self.co[address] = 1 if value == 0xFF00 else 0
                self.writes.append(f"s:{address}:{self.co[address]}")
                return bytes(pdu[:5])
            if function == 6:
                address, value = struct.unpack(">HH", pdu[1:5])
                self.hr[address] = value
                self.writes.append(f"h:{address}:{value:x}")
                return bytes(pdu[:5])
            if function == 15:
                if self.options.no_fc15:
                    return bytes([function | 0x80, 1])
                address, count, size = struct.unpack(">HHB", pdu[1:6])
                for i in range(count):
                    self.co[address + i] = pdu[6 + i // 8] >> (i % 8) & 1
                self.writes.append(f"c:{self.word(self.co):x}")
                return bytes(pdu[:5])
            return bytes([function | 0x80, 1])

    def reply_pdu(self, pdu):
        reply = self.answer(pdu)
        if self.options.reply_function is not None and reply[0] < 0x80:
            reply = bytes([self.options.reply_function]) + reply[1:]
        return reply

    def send(self, write, frame):
        if self.options.delay:
            time.sleep(self.options.delay)
        if self.options.trickle:
            for byte in frame:
                write(bytes([byte]))
                time.sleep(self.options.trickle)
        else:
            write(frame)

    def command(self, line):
        parts = line.split()
        if not parts:
            return "error: empty command"
        name = parts[0]
        with self.lock:
            if name == "di":
                word = int(parts[1], 16)
                self.di = [word >> i & 1 for i in range(16)]
                return "ok"
            if name == "coils":
                return f"{self.word(self.co):x}"
            if name == "writes":
                taken, self.writes = self.writes, []
                return " ".join(taken) if taken else "-"
            if name == "connects":
                return str(self.connects)
            if name == "requests":
                return str(self.requests)
        return f"error: unknown command {name!r}"


def serve_tcp(module, options):
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            with module.lock:
                module.connects += 1
            sock = self.request
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while True:
                header = self.read(7)
                if header is None:
                    return
                tid, _, length, unit = struct.unpack(">HHHB", header)
                pdu = self.read(length - 1)
                if pdu is None:
                    return
                if unit != options.unit:
                    continue  # not ours: no answer
                reply = module.reply_pdu(pdu)
                reply_tid = tid if options.reply_tid is None else options.reply_tid
                reply_unit = unit if options.reply_unit is None else options.reply_unit
                frame = struct.pack(">HHHB", reply_tid, 0, len(reply) + 1, reply_unit) + reply
                try:
                    module.send(sock.sendall, frame)
                except OSError:
                    return
                if options.close_after_answer:
                    sock.close()
                    return

        def read(self, count):
            data = b""
            while len(data) < count:
                try:
                    chunk = self.request.recv(count - len(data))
                except OSError:
                    return None
                if not chunk:
                    return None
                data += chunk
            return data

    class Server(socketserver.ThreadingTCPServer):
        allow_reuse_address = True
        daemon_threads = True

    server = Server(("127.0.0.1", options.port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def serve_serial(module, options):
    fd = os.open(options.serial, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    # Bytes a board before this one left on the line (a request it died
    # reading) would put every frame after them out of step.
    termios.tcflush(fd, termios.TCIFLUSH)

    def read(count):
        data = b""
        while len(data) < count:
            chunk = os.read(fd, count - len(data))
            if not chunk:
                raise OSError("serial line closed")
            data += chunk
        return data

    def write(data):
        os.write(fd, data)

    def loop():
        while True:
            try:
                head = read(2)
                unit, function = head
                if function in (15, 16):
                    body = read(5)
                    body += read(body[4] + 2)
                else:
                    body = read(6)
            except OSError:
                return
            frame = head + body
            if crc16(frame[:-2]) != struct.unpack("<H", frame[-2:])[0]:
                # Out of step with the requests: as a board finds the next
                # frame after the line's silence, drop what is pending, so that
                # the next request is read from its first byte.
                termios.tcflush(fd, termios.TCIFLUSH)
                continue
            if unit != options.unit:
                continue
            reply = module.reply_pdu(frame[1:-2])
            reply_unit = unit if options.reply_unit is None else options.reply_unit
            out = bytes([reply_unit]) + reply
            out += struct.pack("<H", crc16(out))
            module.send(write, out)

    threading.Thread(target=loop, daemon=True).start()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--serial")
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("--trickle", type=float, default=0.0)
    parser.add_argument("--reply-unit", type=int)
    parser.add_argument("--reply-tid", type=int)
    parser.add_argument("--reply-function", type=int)
    parser.add_argument("--short-reply", action="store_true")
    parser.add_argument("--close-after-answer", action="store_true")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--no-fc15", action="store_true")
    parser.add_argument("--no-read-coils", action="store_true")
    options = parser.parse_args()
    module = Module(options)
    try:
        port = serve_serial(module, options) if options.serial else serve_tcp(module, options)
    except OSError as exc:
        print(f"error: {exc}", flush=True)
        sys.exit(3)
    print(f"ready {port}", flush=True)
    for line in sys.stdin:
        line = line.strip()
        if line == "quit":
            break
        print(module.command(line), flush=True)


if __name__ == "__main__":
    main()
