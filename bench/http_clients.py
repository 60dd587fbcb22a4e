#!/usr/bin/env python3
"""Drives the service with Python's own HTTP client, the way scripts and
monitoring probes talk to it, and counts what goes wrong.

Three loops, one client object each, against a path that answers 404:
  HTTP/1.0                 the client opens a new connection whenever the
                           answer says the server closes (every request)
  HTTP/1.0 keep-alive      the request asks for a persistent connection
  HTTP/1.1                 persistent by default

For each loop it prints the requests answered, the errors (a request that
raised, for instance because the client reused a connection the server had
closed), the connections the client opened, and the time taken. A benchmark
and a compatibility probe, not a test: it asserts nothing. Run it inside a
private network namespace, like every run of the service.

  bench/http_clients.py [--requests N] [--port 8080] [--path /no/such/page]
                        [--start build/web]

With --start the script starts that binary from the checkout's root, waits
for it to answer, and stops it at the end; otherwise a service must already
listen on 127.0.0.1:PORT.
"""

import argparse
import http.client
import os
import subprocess
import sys
import time


class CountingConnection(http.client.HTTPConnection):
    """An HTTPConnection that counts the TCP connections it opens."""

    def __init__(self, *args, version=11, **kwargs):
        super().__init__(*args, **kwargs)
        if version == 10:
            self._http_vsn = 10
            self._http_vsn_str = "HTTP/1.0"
        self.opened = 0

    def connect(self):
        super().connect()
        self.opened += 1


def run_loop(port, path, count, version, headers):
    conn = CountingConnection("127.0.0.1", port, timeout=10, version=version)
    answered = 0
    errors = {}
    statuses = {}
    start = time.monotonic()
    for _ in range(count):
        try:
            conn.request("GET", path, headers=headers)
            resp = conn.getresponse()
            resp.read()
            answered += 1
            statuses[resp.status] = statuses.get(resp.status, 0) + 1
        except (http.client.HTTPException, OSError) as e:
            name = type(e).__name__
            errors[name] = errors.get(name, 0) + 1
            conn.close()
    elapsed = time.monotonic() - start
    conn.close()
    return answered, errors, statuses, conn.opened, elapsed


def wait_until_listening(port, proc):
    for _ in range(100):
        if proc.poll() is not None:
            sys.exit(f"http_clients.py: the service ended with status {proc.returncode}")
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/")
            c.getresponse().read()
            c.close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("http_clients.py: the service does not answer")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--requests", type=int, default=3000)
    ap.add_argument("--port", type=int, default=8080)
    ap.add_argument("--path", default="/no/such/page")
    ap.add_argument("--start", metavar="BINARY", help="start this service binary first")
    args = ap.parse_args()

    proc = None
    if args.start:
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        binary = os.path.join(root, args.start) if not os.path.isabs(args.start) else args.start
        proc = subprocess.Popen([binary], cwd=root, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        wait_until_listening(args.port, proc)

    loops = [
        ("HTTP/1.0", 10, {}),
        ("HTTP/1.0 keep-alive", 10, {"Connection": "keep-alive"}),
        ("HTTP/1.1", 11, {}),
    ]
    try:
        print(f"{args.requests} GET {args.path} per loop, Python {sys.version.split()[0]} http.client")
        print(f"{'loop':<22}{'answered':>9}{'errors':>8}{'connections':>13}{'seconds':>9}  details")
        for name, version, headers in loops:
            answered, errors, statuses, opened, elapsed = run_loop(
                args.port, args.path, args.requests, version, headers)
            details = " ".join(f"{s}x{n}" for s, n in sorted(statuses.items()))
            if errors:
                details += " errors: " + " ".join(f"{k}x{v}" for k, v in sorted(errors.items()))
            print(f"{name:<22}{answered:>9}{sum(errors.values()):>8}{opened:>13}{elapsed:>9.2f}  {details}")
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
