"""mirvo.Producer against a server spoken byte by byte (wire.py) and against mirvo-receive."""

from __future__ import annotations

import errno
import logging
import multiprocessing
import os
import pathlib
import signal
import socket
import struct
import subprocess
from typing import Any

import pytest
import wire

import mirvo


def block(number: int, size: int = mirvo.PAYLOAD_SIZE) -> bytes:
    return (number.to_bytes(4, "little") * (size // 4 + 1))[:size]


# Sizes in turn: a full block, a one-byte block, a short one after a full one
# (its tail must be zeros, not the earlier block's bytes).
SIZES = [mirvo.PAYLOAD_SIZE, 1, 1000, mirvo.PAYLOAD_SIZE, 5]


def produce(address: str, overlap: bool, count: int) -> None:
    with mirvo.Producer(address, overlap=overlap) as producer:
        producer.wait_for_server(timeout=30)
        for number in range(count):
            producer.send(memoryview(block(number, SIZES[number % len(SIZES)])))


@pytest.mark.parametrize("overlap", [False, True], ids=["plain", "overlap"])
def test_blocks_arrive_in_order_padded_then_end_of_data(child, overlap):
    count = 40
    producer = child(produce, "py-producer", overlap, count)
    assert wire.query_address() == b"py-producer".ljust(80, b"\0")
    with wire.start_session() as connection:
        for number in range(count):
            size = SIZES[number % len(SIZES)]
            expected = block(number, size) + bytes(mirvo.PAYLOAD_SIZE - size)
            assert wire.read_block(connection) == expected, f"block {number}"
        assert wire.read_block(connection) is None
        assert wire.drain(connection) == 0
    producer.result()


def send_until_ended(noticed: Any) -> tuple[int, str]:
    producer = mirvo.Producer("py-sessions")
    producer.wait_for_server(timeout=30)
    sent = 0
    with pytest.raises(mirvo.SessionEnded) as ended:
        while sent < 10000:
            producer.send(block(sent))
            sent += 1
    noticed.set()
    # The producer serves the next server's session.
    producer.wait_for_server(timeout=30)
    producer.send(block(123456))
    producer.close()
    return sent, str(ended.value), ended.value.reason


def test_bye_raises_session_ended_and_the_next_session_streams(child):
    noticed = multiprocessing.get_context("fork").Event()
    producer = child(send_until_ended, noticed)
    with wire.start_session() as connection:
        received = [wire.read_block(connection) for _ in range(3)]
        wire.bye()
        wire.drain(connection)  # what was in flight, until the producer closes
    assert received == [block(0), block(1), block(2)]
    # A block sent after the producer last looked goes to whichever session
    # is open: the next one starts once the producer has seen this one end.
    assert noticed.wait(30)
    with wire.start_session() as connection:
        assert wire.read_block(connection) == block(123456)
        assert wire.read_block(connection) is None
    sent, text, reason = producer.result()
    assert sent >= 3
    assert text == "no streaming session: the server ended it with a bye"
    assert reason == "bye"


def send_until_broken() -> tuple[str, str | None]:
    with mirvo.Producer("py-broken") as producer:
        producer.wait_for_server(timeout=30)
        try:
            for number in range(100000):
                producer.send(block(number))
        except mirvo.SessionEnded as ended:
            return str(ended), ended.reason
    return "", "all sent"


def test_a_vanished_server_is_told_apart_from_a_bye(child):
    producer = child(send_until_broken)
    connection = wire.start_session()
    for _ in range(5):
        assert wire.read_block(connection) is not None
    # Closed with blocks unread, as by a server that was killed: a reset.
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()
    text, reason = producer.result()
    assert reason in ("write failed", "connection lost"), text
    assert "may not have arrived" in text


def misuse() -> dict[str, str]:
    outcomes = {}

    def outcome(name, call):
        try:
            call()
            outcomes[name] = "returned"
        except Exception as error:
            outcomes[name] = f"{type(error).__name__}: {error}"

    first = mirvo.Producer("py-misuse")
    outcome("send before a session", lambda: first.send(b"x"))
    try:
        first.send(b"x")
    except mirvo.SessionEnded:
        outcomes["no session yet is caught as"] = "SessionEnded"
    except mirvo.NoSession:
        outcomes["no session yet is caught as"] = "NoSession"
    outcome("wait with a short time-out", lambda: first.wait_for_server(timeout=0.2))
    outcome("second producer", lambda: mirvo.Producer("second"))
    outcome("empty block", lambda: first.send(b""))
    outcome("block too long", lambda: first.send(bytes(mirvo.PAYLOAD_SIZE + 1)))
    outcome("not contiguous", lambda: first.send(memoryview(bytes(100))[::2]))
    outcome("text, not bytes", lambda: first.send("text"))
    pid = os.fork()
    if pid == 0:  # a forked child cannot take the parent's service over
        try:
            mirvo.Producer("grandchild")
        except mirvo.Error as error:
            os._exit(3 if "does not survive fork" in str(error) else 4)
        os._exit(0)
    outcomes["producer in a forked child"] = f"exit {os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])}"
    first.close()
    outcome("send after close", lambda: first.send(b"x"))
    try:
        first.send(b"x")
    except ValueError as error:  # as a closed file
        outcomes["send after close is caught as"] = f"ValueError {type(error).__name__}"
    outcome("close twice", first.close)
    outcome("producer after close", lambda: mirvo.Producer("third").close())
    return outcomes


def test_misuse_raises_the_documented_exceptions(child):
    outcomes = child(misuse).result()
    expected = {
        "send before a session": "NoSession: no streaming session: none started yet",
        "no session yet is caught as": "NoSession",
        "wait with a short time-out": "Timeout: no server started a session within 0.2 s",
        "second producer": "Error: this process has made its Producer ('py-misuse')",
        "empty block": "ValueError: a block has 1 to 16372 bytes, not 0",
        "block too long": "ValueError: a block has 1 to 16372 bytes, not 16373",
        "not contiguous": "ValueError: the block must be a contiguous buffer",
        "text, not bytes": "TypeError",
        "send after close": "Closed: the producer is closed",
        "send after close is caught as": "ValueError Closed",
        "close twice": "returned",
        "producer in a forked child": "exit 3",
        "producer after close": "Error: this process has made its Producer ('py-misuse')",
    }
    for name, start in expected.items():
        assert outcomes[name].startswith(start), f"{name}: {outcomes[name]}"


@pytest.mark.parametrize("address", ["x" * 80, "a\0b"], ids=["too-long", "zero-byte"])
def test_address_text_is_checked_before_anything_starts(address):
    with pytest.raises(ValueError, match="at most 79 bytes"):
        mirvo.Producer(address)


def banner_and_signal_masks() -> tuple[list[tuple[int, str]], dict[str, int]]:
    records: list[tuple[int, str]] = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.levelno, record.getMessage()))

    logger = logging.getLogger("mirvo")
    logger.addHandler(Keep())
    logger.setLevel(logging.DEBUG)
    producer = mirvo.Producer("py-host")
    masks = {}
    for task in pathlib.Path("/proc/self/task").iterdir():
        status = (task / "status").read_text()
        blocked = next(line for line in status.splitlines() if line.startswith("SigBlk:"))
        masks[task.name] = int(blocked.split()[1], 16)
    masks["main"] = masks.pop(str(os.getpid()))
    producer.close()
    return records, masks


def test_host_routines_log_the_banner_and_leave_signals_to_the_main_thread(child):
    records, masks = child(banner_and_signal_masks).result()
    assert any(
        level == logging.INFO and text.startswith("TCP MIRVO transfer library build ")
        for level, text in records
    ), records
    workers = {task: mask for task, mask in masks.items() if task != "main"}
    assert len(workers) >= 2, "the sender and address threads should be running"

    def bit(number):
        return 1 << (number - 1)

    for task, mask in workers.items():
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGCHLD):
            assert mask & bit(number), f"thread {task} lets {signal.Signals(number).name} in"
        assert not mask & bit(signal.SIGSEGV), f"thread {task} blocks SIGSEGV"
    assert not masks["main"] & bit(signal.SIGINT)


@pytest.mark.skipif("MIRVO_RECEIVE" not in os.environ, reason="mirvo-receive not built")
def test_mirvo_receive_takes_the_python_producers_stream(child, tmp_path):
    count = 25
    producer = child(produce, "py-to-c", False, count)
    out = tmp_path / "payload.dat"
    run = subprocess.run(
        [os.environ["MIRVO_RECEIVE"], "--out", str(out), "--wait", "15", "--timeout", "15"],
        capture_output=True,
        text=True,
        timeout=60,
    )
    producer.result()
    assert run.returncode == 0, run.stderr
    assert 'producer address: "py-to-c"' in run.stderr
    assert f"received {count} blocks" in run.stderr
    expected = b"".join(
        block(n, SIZES[n % len(SIZES)]).ljust(mirvo.PAYLOAD_SIZE, b"\0") for n in range(count)
    )
    assert out.read_bytes() == expected


def start_with_a_port_taken(port: int) -> tuple[str, int | None, str]:
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Earlier tests' connections may wait out TIME_WAIT on the port.
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    taken.bind(("0.0.0.0", port))
    taken.listen(1)
    try:
        mirvo.Producer("py-taken")
    except mirvo.Error as error:
        refused = (str(error), getattr(error, "errno", None))
    else:
        refused = ("started", None)
    taken.close()
    # The interpreter lives on, and a Producer starts once the port is free.
    with mirvo.Producer("py-free") as producer:
        return refused[0], refused[1], repr(producer)


@pytest.mark.parametrize("port", [mirvo.DATA_PORT, mirvo.ADDRESS_PORT])
def test_a_taken_port_raises_and_the_interpreter_lives(child, port):
    text, code, after = child(start_with_a_port_taken, port).result()
    assert text == f"the transfer service cannot listen on 0.0.0.0:{port}: Address already in use"
    assert code == errno.EADDRINUSE
    assert after == "<mirvo.Producer 'py-free' waiting>"


def start_listening_on(listen: str) -> str:
    os.environ["MIRVO_LISTEN"] = listen
    try:
        mirvo.Producer("py-listen")
    except mirvo.Error as error:
        return str(error)
    return "started"


@pytest.mark.parametrize(
    "listen, reason",
    [
        ("localhost", "MIRVO_LISTEN 'localhost' is not an IPv4 address"),
        ("127.0.0.300", "MIRVO_LISTEN '127.0.0.300' is not an IPv4 address"),
        ("0.0.0.0", "MIRVO_LISTEN '0.0.0.0' is the unspecified address"),
        ("255.255.255.255", "MIRVO_LISTEN '255.255.255.255' is a broadcast address"),
        ("127.255.255.255", "MIRVO_LISTEN '127.255.255.255' is a broadcast address"),
        ("224.0.0.1", "MIRVO_LISTEN '224.0.0.1' is a multicast address"),
        ("240.0.0.1", "MIRVO_LISTEN '240.0.0.1' is a reserved address"),
        ("192.0.2.1", "the transfer service cannot listen on 192.0.2.1:3001: Cannot assign requested address"),
    ],
)
def test_an_unusable_listen_address_raises(child, listen, reason):
    assert child(start_listening_on, listen).result().startswith(reason)


def stream_with_stdout_captured(trace: bool, tcp_window: int | None) -> tuple[str, int]:
    import ctypes

    # A pipe holds the console of three blocks, traced or not.
    read_end, write_end = os.pipe()
    os.dup2(write_end, 1)
    os.close(write_end)
    os.set_blocking(read_end, False)
    kwargs = {} if tcp_window is None else {"tcp_window": tcp_window}
    with mirvo.Producer("py-trace", trace=trace, **kwargs) as producer:
        producer.wait_for_server(timeout=30)
        for number in range(3):
            producer.send(block(number))
        window = ctypes.c_int.in_dll(mirvo._native.library(), "TcpWind").value
    # The library prints through C's stdout, which a pipe makes fully
    # buffered (unless python3 runs unbuffered, as with PYTHONUNBUFFERED).
    ctypes.CDLL(None).fflush(None)
    chunks = []
    while True:
        try:
            chunk = os.read(read_end, 65536)
        except BlockingIOError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode("ascii", "replace"), window


@pytest.mark.parametrize("trace", [False, True], ids=["default", "trace"])
def test_the_socket_trace_is_printed_only_when_asked_for(child, trace):
    producer = child(stream_with_stdout_captured, trace, None)
    with wire.start_session() as connection:
        assert [wire.read_block(connection) for _ in range(3)] == [block(n) for n in range(3)]
        assert wire.read_block(connection) is None
    out, window = producer.result()
    assert "Network connection established" in out
    assert ("TcpWrite requests len=16384" in out) == trace, out[:2000]
    assert window == 16384


def test_tcp_window_sets_the_librarys_buffers(child):
    producer = child(stream_with_stdout_captured, False, 1 << 20)
    with wire.start_session() as connection:
        assert [wire.read_block(connection) for _ in range(3)] == [block(n) for n in range(3)]
    _, window = producer.result()
    assert window == 1 << 20


@pytest.mark.parametrize("window", [0, -1, 2**31, 1.5])
def test_an_impossible_tcp_window_is_refused_before_anything_starts(window):
    with pytest.raises(ValueError, match="tcp_window must be a number of bytes above 0"):
        mirvo.Producer("py-window", tcp_window=window)
