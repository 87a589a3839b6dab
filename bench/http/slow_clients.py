#!/usr/bin/python3
"""Slow and silent clients against tervoltd's HTTP face, and a real client beside them.

Drippers each send a request one byte at a time (a byte, then up to --pace seconds of waiting
for the server) and connect again at once when the server closes them; silent clients connect
and send nothing, and connect again when closed. After a warm-up, a real client asks
GET /api/boards every quarter second on a new connection. Meant for a listener whose
max_clients is below the number of drippers.

Usage: /usr/bin/python3 slow_clients.py HOST:PORT --request-timeout S [--drippers N]
       [--silent N] [--seconds S] [--pace S] [--pid PID]
Prints the real client's answers and latency, the longest any dripper and any silent client
was held, and with --pid the service's CPU while the real client asked (utime + stime); exit status 0 when the real client got every answer and no dripper was held
past request_timeout nor a silent client past half of it (each with 1 s to spare), 1 when not,
2 on bad arguments.
"""
import argparse
import os
import socket
import statistics
import sys
import threading
import time

MARGIN = 1.0  # seconds a close may come late on a loaded machine


def held(address, first, pace, stop, lifetimes, lock):
    """Connects again and again until `stop`; each connection's life goes into `lifetimes`."""
    request = b"GET /api/boards HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 4000 + b"\r\n\r\n"
    while time.monotonic() < stop:
        try:
            client = socket.create_connection(address, timeout=2)
        except OSError:
            time.sleep(0.05)  # the backlog is full: the next try, not a busy loop
            continue
        start = time.monotonic()
        client.settimeout(pace)
        sent = 0
        with client:
            while time.monotonic() < stop:
                try:
                    if first and sent < len(request):
                        sent += client.send(request[sent:sent + 1])
                    if client.recv(4096) == b"":
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
        if time.monotonic() < stop:
            with lock:
                lifetimes.append(time.monotonic() - start)


def cpu_seconds(pid):
    """utime + stime of a process, in seconds; None when it cannot be read."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("address", help="HOST:PORT of the HTTP face")
    parser.add_argument("--request-timeout", type=float, required=True,
                        help="the service's [http] request_timeout")
    parser.add_argument("--drippers", type=int, default=80)
    parser.add_argument("--silent", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--pace", type=float, default=2.5)
    parser.add_argument("--pid", type=int, help="the service's process, for its CPU")
    args = parser.parse_args()
    host, _, port = args.address.rpartition(":")
    if not host or not port.isdigit() or args.drippers < 0 or args.silent < 0 or args.seconds < 3:
        parser.error("HOST:PORT, counts of 0 or more, at least 3 seconds")
    address = (host.strip("[]"), int(port))

    stop = time.monotonic() + args.seconds
    lock = threading.Lock()
    dripped, silent = [], []
    threads = [threading.Thread(target=held, args=(address, True, args.pace, stop, dripped, lock))
               for _ in range(args.drippers)]
    threads += [threading.Thread(target=held, args=(address, False, args.pace, stop, silent, lock))
                for _ in range(args.silent)]
    for thread in threads:
        thread.start()
    time.sleep(min(3.0, args.seconds / 4))  # the house fills

    latencies, failures = [], []
    cpu_start, wall_start = cpu_seconds(args.pid) if args.pid else None, time.monotonic()
    while time.monotonic() < stop - 1:
        start = time.monotonic()
        try:
            with socket.create_connection(address, timeout=5) as client:
                client.settimeout(5)
                client.sendall(b"GET /api/boards HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                head = client.recv(64)
            if head.startswith(b"HTTP/1.1 200"):
                latencies.append((time.monotonic() - start) * 1000)
            else:
                failures.append(repr(head[:40]))
        except OSError as error:
            failures.append(repr(error))
        time.sleep(0.25)
    cpu_end, wall_end = cpu_seconds(args.pid) if args.pid else None, time.monotonic()
    for thread in threads:
        thread.join(timeout=args.pace + 5)

    asked = len(latencies) + len(failures)
    print(f"real client: {len(latencies)} of {asked} answered", end="")
    if latencies:
        print(f", p50 {statistics.median(latencies):.1f} ms, max {max(latencies):.1f} ms")
    else:
        print()
    for failure in failures[:5]:
        print(f"  not answered: {failure}")
    longest_dripped = max(dripped, default=0.0)
    longest_silent = max(silent, default=0.0)
    print(f"drippers: {len(dripped)} connections closed, the longest held {longest_dripped:.2f} s")
    print(f"silent: {len(silent)} connections closed, the longest held {longest_silent:.2f} s")
    if cpu_start is not None and cpu_end is not None:
        share = 100 * (cpu_end - cpu_start) / (wall_end - wall_start)
        print(f"service CPU: {share:.0f}% of a core while the real client asked")
    good = (asked > 0 and not failures
            and longest_dripped <= args.request_timeout + MARGIN
            and longest_silent <= args.request_timeout / 2 + MARGIN)
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
