"""pymodbus as a Modbus TCP client of tervoltd, for the service's tests.

Usage: pymodbus_client.py PORT UNIT OPERATION...
  w:COIL:0|1       write a single coil (function 05)
  r:COIL:COUNT     read coils (function 01)
Prints one line per operation: "w 4 1 ok", "r 0 8 00001000", or "<op> exception 11".
Exit status 0 when every operation got an answer (exceptions included), 1 otherwise.
"""
import sys

from pymodbus.client import ModbusTcpClient


def main():
    port, unit = int(sys.argv[1]), int(sys.argv[2])
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=3, retries=0)
    if not client.connect():
        print("no connection", flush=True)
        return 1
    status = 0
    try:
        for operation in sys.argv[3:]:
            kind, first, second = operation.split(":")
            first, second = int(first), int(second)
            try:
                if kind == "w":
                    response = client.write_coil(first, bool(second), slave=unit)
                else:
                    response = client.read_coils(first, second, slave=unit)
            except Exception as error:  # a timeout or a closed connection: no answer at all
                print(f"{kind} {first} {second} no answer: {error}", flush=True)
                status = 1
                continue
            if response.isError():
                code = getattr(response, "exception_code", None)
                if code is None:
                    print(f"{kind} {first} {second} no answer: {response}", flush=True)
                    status = 1
                else:
                    print(f"{kind} {first} {second} exception {code}", flush=True)
            elif kind == "w":
                print(f"w {first} {second} ok", flush=True)
            else:
                bits = "".join("1" if b else "0" for b in response.bits[:second])
                print(f"r {first} {second} {bits}", flush=True)
    finally:
        client.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
