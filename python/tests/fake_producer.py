"""A scripted producer for the Receiver's failure paths: ports 3000 and 3001, one script."""

from __future__ import annotations

import socket
import struct
import threading
import time
from typing import Callable

import wire

Script = Callable[[socket.socket], None]


def listen(port: int) -> socket.socket:
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(5)
    server.settimeout(10)
    return server


def answer_init(connection: socket.socket) -> None:
    """Reads CMD_INIT and replies REPLY_OK with its bytes 4-11, then reads CMD_READ."""
    command = wire.read_exactly(connection, 12)
    connection.sendall(struct.pack("<i", wire.REPLY_OK) + command[4:])
    wire.read_exactly(connection, 12)


def trickle(connection: socket.socket, data: bytes, whole: int, pace: float) -> None:
    """Sends the first `whole` bytes of data at once, then one byte every `pace` seconds."""
    connection.sendall(data[:whole])
    for at in range(whole, len(data)):
        time.sleep(pace)
        connection.sendall(data[at : at + 1])


class FakeProducer:
    """Serves one address exchange with `record` and plays `script` on the first data connection.

    `address` replaces the address exchange, and `bye` is played on the second
    data connection (the bye connection, beside the first).
    """

    def __init__(
        self,
        script: Script,
        record: bytes = b"fake".ljust(80, b"\0"),
        address: Script | None = None,
        bye: Script | None = None,
    ) -> None:
        self.record = record
        self.script = script
        self.failure: BaseException | None = None
        self._servers = [listen(wire.ADDRESS_PORT), listen(wire.DATA_PORT)]
        self._threads = [
            threading.Thread(target=self._serve, args=(self._servers[0], address or self._address), daemon=True),
            threading.Thread(target=self._serve, args=(self._servers[1], self.script, bye), daemon=True),
        ]
        for thread in self._threads:
            thread.start()

    def _address(self, connection: socket.socket) -> None:
        wire.read_exactly(connection, 24)
        connection.sendall(wire.ADDRESS_ACK + self.record)
        wire.read_exactly(connection, 24)
        connection.sendall(wire.ADDRESS_ACK)

    def _serve(self, server: socket.socket, script: Script, then: Script | None = None) -> None:
        try:
            connection, _ = server.accept()
        except OSError:  # nobody came, or the test closed the port
            return
        if then is not None:  # the next connection, while this one is served
            follower = threading.Thread(target=self._serve, args=(server, then), daemon=True)
            follower.start()
            self._threads.append(follower)
        with connection:
            connection.settimeout(10)
            try:
                script(connection)
            except OSError:
                pass
            except BaseException as error:
                self.failure = error

    def close(self) -> None:
        for server in self._servers:
            try:
                server.shutdown(socket.SHUT_RDWR)  # wakes an accept that waits for nobody
            except OSError:
                pass
            server.close()
        for thread in self._threads:
            thread.join(15)
