#!/usr/bin/python3
# One status poll as a user writes it today with pyserial (Debian: python3-serial): the
# reference that `tervoltctl status` is measured against.
import sys

import serial

port = sys.argv[1]
address = int(sys.argv[2]) if len(sys.argv) > 2 else 1
frame = [0x55, address, 0x10, 0, 0, 0, 0]
frame.append(sum(frame) & 0xFF)
with serial.Serial(port, 9600, timeout=0.2) as line:
    line.write(bytes(frame))
    reply = line.read(8)
if len(reply) != 8 or reply[0] != 0x22 or sum(reply[:7]) & 0xFF != reply[7]:
    sys.exit("no valid reply")
bits = int.from_bytes(reply[3:7], "big")
for channel in range(1, 33):
    print(f"CH{channel}={(bits >> (channel - 1)) & 1}")
