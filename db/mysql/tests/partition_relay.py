#!/usr/bin/env python3
"""A TCP relay in front of a MySQL server that plays a network partition beginning with a
COMMIT, for the end-to-end test commit_lost.sh (test use only).

    partition_relay.py LISTEN_PORT TARGET_PORT

It relays bytes both ways on loopback until it gets SIGUSR1, which arms it: the next client
packet holding a COMMIT query is swallowed, and from then on nothing is relayed in either
direction on any connection open then, nor on one opened until SIGUSR2. Those connections'
server sides stay open for as long as the relay runs (their client side is read and
discarded), which is what a server whose client is cut off sees: the session, and its open
transaction, live on. SIGUSR2 ends the partition for new connections.
Prints "listening", "partitioned" and "healed" lines on standard output.
"""
import select
import signal
import socket
import sys
import threading

COMMIT_QUERY = b"\x03COMMIT"  # COM_QUERY "COMMIT" as the client library sends it

lock = threading.Lock()
state = {"armed": False, "partitioned": False}
connections = []  # [client, server, dead] of every relayed connection
kept = []  # server sides of cut connections, open until the relay ends


def say(text):
    print(text, flush=True)


def cut_all():
    for conn in connections:
        conn[2] = True


def pump(conn):
    client, server = conn[0], conn[1]
    while True:
        try:
            readable, _, _ = select.select([client, server], [], [], 0.2)
        except (OSError, ValueError):
            return
        for sock in readable:
            try:
                data = sock.recv(65536)
            except OSError:
                data = b""
            with lock:
                dead = conn[2]
                if not dead and sock is client and state["armed"] and COMMIT_QUERY in data:
                    state["armed"] = False
                    state["partitioned"] = True
                    cut_all()
                    say("partitioned")
                    dead = True
            if dead:
                if sock is client and not data:
                    client.close()
                    with lock:
                        kept.append(server)
                    return
                continue  # lost in the partition
            if not data:
                client.close()
                server.close()
                return
            try:
                (server if sock is client else client).sendall(data)
            except OSError:
                client.close()
                server.close()
                return


def black_hole(client):
    """A connection made during the partition: its bytes never arrive anywhere."""
    while True:
        try:
            if not client.recv(65536):
                break
        except OSError:
            break
    client.close()


def main():
    listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])

    def arm(*_):
        with lock:
            state["armed"] = True

    def heal(*_):
        with lock:
            state["partitioned"] = False
        say("healed")

    signal.signal(signal.SIGUSR1, arm)
    signal.signal(signal.SIGUSR2, heal)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(64)
    listener.settimeout(0.2)
    say("listening")
    while True:
        try:
            client, _ = listener.accept()
        except socket.timeout:
            continue
        except InterruptedError:
            continue
        with lock:
            partitioned = state["partitioned"]
        if partitioned:
            threading.Thread(target=black_hole, args=(client,), daemon=True).start()
            continue
        try:
            server = socket.create_connection(("127.0.0.1", target_port))
        except OSError:
            client.close()
            continue
        conn = [client, server, False]
        with lock:
            connections.append(conn)
        threading.Thread(target=pump, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
