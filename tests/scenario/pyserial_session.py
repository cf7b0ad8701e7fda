#!/usr/bin/python3
"""A pyserial program holding a session with comsim serve.

  pyserial_session.py URL loopback|hayes

URL is a device path (the pseudo-terminal) or rfc2217://HOST:PORT. Exits 0
when the session worked, 77 when the server answered the settings with other
values (the port refused them), 1 otherwise.
"""
import sys

import serial

url, modem = sys.argv[1], sys.argv[2]
try:
    port = serial.serial_for_url(url, baudrate=115200, timeout=10)
except (serial.SerialException, ValueError) as e:
    if "rejected value" in str(e):
        print("the server answered other settings:", e)
        sys.exit(77)
    raise

if modem == "loopback":
    data = bytes(range(256))
    port.write(data)
    got = port.read(len(data))
    if got != data:
        print("loopback: sent", len(data), "bytes, got", len(got), got[:40])
        sys.exit(1)
    if url.startswith("rfc2217://"):
        port.dtr = True
        port.rts = True
        if not (port.dsr and port.cd):
            print("loopback: DTR up, but DSR", port.dsr, "DCD", port.cd)
            sys.exit(1)
else:
    port.write(b"ATI\r")
    got = port.read_until(b"OK\r\n")
    if b"COMSIM MODEM" not in got:
        print("hayes: ATI answered", got)
        sys.exit(1)
    port.write(b"ATD5551234\r")
    got = port.read_until(b"CONNECT") + port.read_until(b"\r\n")
    if b"CONNECT" not in got:
        print("hayes: ATD answered", got)
        sys.exit(1)
port.close()
print("session held:", url, modem)
