"""The server's side of the protocol spoken byte by byte, to check a producer's wire.

Independent of the package on purpose: what the package sends or expects is
checked against these bytes, not against itself.
"""

from __future__ import annotations

import socket
import struct
import time

DATA_PORT = 3001
ADDRESS_PORT = 3000
MESSAGE_SIZE = 16384
PAYLOAD_SIZE = 16372
CMD_NOOP, CMD_INIT, CMD_READ = 0, 1, 2
REPLY_OK, REPLY_NOREAD = 0, 2
DATA_HEADER = b"\0\0\0\0" + b"\x5a" * 8
END_OF_DATA = b"\x02\0\0\0" + bytes(8)
ADDRESS_ACK = bytes.fromhex("019ec6e2") + bytes(20)


def connect(port: int, limit: float = 15.0) -> socket.socket:
    """Connects to a local port, retrying while nobody listens yet."""
    deadline = time.monotonic() + limit
    while True:
        try:
            connection = socket.create_connection(("127.0.0.1", port), timeout=10)
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return connection
        except ConnectionRefusedError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.02)


def read_exactly(connection: socket.socket, size: int) -> bytes:
    """size bytes, or fewer when the peer closed first."""
    data = bytearray()
    while len(data) < size:
        chunk = connection.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def command(code: int, tail: bytes = bytes(8)) -> bytes:
    return struct.pack(">i", code) + tail


def query_address(limit: float = 15.0) -> bytes:
    """The address record the producer hands out (80 bytes)."""
    with connect(ADDRESS_PORT, limit) as connection:
        connection.sendall(bytes(15) + b"\x10" + bytes(8))
        assert read_exactly(connection, 24) == ADDRESS_ACK
        record = read_exactly(connection, 80)
        connection.sendall(bytes(15) + b"\x02" + bytes(8))
        assert read_exactly(connection, 24) == ADDRESS_ACK
        return record


def start_session(limit: float = 15.0) -> socket.socket:
    """A data connection after CMD_INIT (its reply checked) and CMD_READ."""
    connection = connect(DATA_PORT, limit)
    tail = b"initdata"
    connection.sendall(command(CMD_INIT, tail))
    assert read_exactly(connection, 12) == struct.pack("<i", REPLY_OK) + tail
    connection.sendall(command(CMD_READ))
    return connection


def read_block(connection: socket.socket) -> bytes | None:
    """The payload of the next data message; None for the end-of-data message."""
    header = read_exactly(connection, 12)
    if header[:4] == struct.pack("<i", REPLY_NOREAD):
        return None
    assert header == DATA_HEADER, f"data message header {header.hex(' ')}"
    payload = read_exactly(connection, PAYLOAD_SIZE)
    assert len(payload) == PAYLOAD_SIZE, f"data message cut after {len(payload)} payload bytes"
    return payload


def bye() -> None:
    """Ends the streaming session: a second connection with one command, answered REPLY_OK."""
    with connect(DATA_PORT) as connection:
        connection.sendall(command(CMD_NOOP, b"byebyeby"))
        assert read_exactly(connection, 12) == struct.pack("<i", REPLY_OK) + b"byebyeby"


def drain(connection: socket.socket) -> int:
    """Reads until the producer closes the connection; the number of bytes read."""
    total = 0
    while chunk := connection.recv(65536):
        total += len(chunk)
    return total
