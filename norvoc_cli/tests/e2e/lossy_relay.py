#!/usr/bin/env python3
"""A TCP relay on loopback that loses answers: lossy_relay.py LISTEN_PORT TARGET_PORT SWITCH_FILE

Relays every connection to 127.0.0.1:TARGET_PORT. While SWITCH_FILE exists, each block of
bytes the server sends is dropped with the probability written in the file (0 to 1), so
requests reach the server and are carried out while their answers come short, garbled or
never. Prints "listening" once it accepts connections.
"""
import asyncio
import os
import random
import sys


def loss(switch):
    try:
        with open(switch) as f:
            return float(f.read().strip() or "0")
    except (OSError, ValueError):
        return 0.0


async def pump(reader, writer, switch=None):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if switch is not None and random.random() < loss(switch):
                continue
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main():
    listen_port, target_port, switch = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

    async def relay(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer), pump(server_reader, client_writer, switch))

    server = await asyncio.start_server(relay, "127.0.0.1", listen_port)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
