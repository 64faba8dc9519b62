#!/usr/bin/env python3
"""A decoder in front of the simulator for the end-to-end scripts.

    paced_relay.py UPSTREAM_PORT LISTEN_PORT RATE

Listens on 127.0.0.1:LISTEN_PORT; for each client (the converter) it connects to the
simulator on 127.0.0.1:UPSTREAM_PORT and relays both ways. What the simulator sends is read
at once and kept in memory, as a decoder keeps what it has not sent yet, and handed to the
client at RATE P3 records a second (0: as fast as the client takes them). A client that
reads slowly so holds nothing back at the simulator, whose own write time-out would
otherwise cut a client held back for long. A client may connect before the simulator
listens: the relay then waits for it (30 s at most).
"""

import collections
import socket
import sys
import threading
import time

END_OF_RECORD = 0x8F  # only ever the end of a P3 record: bytes 0x8A..0x8F inside are escaped


def relay(client, upstream_port, rate):
    # The simulator may start after the client: it is waited for, a while.
    upstream = None
    deadline = time.monotonic() + 30
    while upstream is None:
        try:
            upstream = socket.create_connection(("127.0.0.1", upstream_port))
        except OSError:
            if time.monotonic() > deadline:
                client.close()
                return
            time.sleep(0.005)
    records = collections.deque()
    lock = threading.Condition()
    upstream_done = threading.Event()  # the simulator ended: what is kept is still handed on
    done = threading.Event()  # the client is gone

    def read_upstream():
        partial = bytearray()
        try:
            while not done.is_set():
                data = upstream.recv(65536)
                if not data:
                    break
                partial += data
                cut = partial.rfind(bytes([END_OF_RECORD]))
                if cut < 0:
                    continue
                complete = bytes(partial[: cut + 1])
                del partial[: cut + 1]
                pieces = complete.split(bytes([END_OF_RECORD]))[:-1]
                with lock:
                    records.extend(p + bytes([END_OF_RECORD]) for p in pieces)
                    lock.notify()
        except OSError:
            pass
        finally:
            upstream_done.set()
            with lock:
                lock.notify()

    def forward_requests():
        try:
            while not done.is_set():
                data = client.recv(65536)
                if not data:
                    break
                upstream.sendall(data)
        except OSError:
            pass
        finally:
            done.set()
            with lock:
                lock.notify()

    threading.Thread(target=read_upstream, daemon=True).start()
    threading.Thread(target=forward_requests, daemon=True).start()
    start = time.monotonic()
    sent = 0
    try:
        while True:
            with lock:
                while not records and not done.is_set() and not upstream_done.is_set():
                    lock.wait(0.1)
                if done.is_set() or (not records and upstream_done.is_set()):
                    break
                if rate > 0:
                    allowed = int((time.monotonic() - start) * rate) - sent
                    take = min(len(records), max(allowed, 0))
                else:
                    take = min(len(records), 4096)
                chunk = b"".join(records.popleft() for _ in range(take))
            if take == 0:
                time.sleep(0.002)
                continue
            client.sendall(chunk)
            sent += take
    except OSError:
        pass
    finally:
        done.set()
        for s in (client, upstream):
            try:
                s.close()
            except OSError:
                pass


def main():
    upstream_port, listen_port, rate = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", listen_port))
    server.listen(4)
    print(f"Listening on: {listen_port}", flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=relay, args=(client, upstream_port, rate), daemon=True).start()


if __name__ == "__main__":
    main()
