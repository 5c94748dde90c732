"""Every blocking call ends: at its time-out however a producer paces its bytes, and at once on Ctrl-C."""

from __future__ import annotations

import math
import os
import signal
import socket
import struct
import threading
import time
from typing import Any, Callable

import pytest
import wire
from fake_producer import FakeProducer, answer_init, trickle

import mirvo

# A Ctrl-C must get through within 0.2 s; the bound checked leaves room for a busy machine.
INTERRUPT_BOUND = 1.0


def echo(command: bytes) -> bytes:
    return struct.pack("<i", wire.REPLY_OK) + command[4:]


def message(number: int) -> bytes:
    return wire.DATA_HEADER + number.to_bytes(4, "little") * (wire.PAYLOAD_SIZE // 4)


def silent(connection: socket.socket) -> None:
    """Takes what comes and answers nothing, until the receiver goes."""
    while connection.recv(1 << 16):
        pass


def streams_then_silent(connection: socket.socket) -> None:
    answer_init(connection)
    silent(connection)


def init_reply_trickled(connection: socket.socket) -> None:
    trickle(connection, echo(wire.read_exactly(connection, 12)), 3, 1.5)


def address_record_trickled(connection: socket.socket) -> None:
    wire.read_exactly(connection, 24)
    trickle(connection, wire.ADDRESS_ACK + b"x".ljust(80, b"\0"), 24, 0.1)


def data_message_trickled(pace: float) -> Callable[[socket.socket], None]:
    def script(connection: socket.socket) -> None:
        answer_init(connection)
        trickle(connection, message(1), 812, pace)

    return script


def one_block_then_silent(connection: socket.socket) -> None:
    answer_init(connection)
    connection.sendall(message(7))
    silent(connection)


def bye_answer_trickled(connection: socket.socket) -> None:
    trickle(connection, echo(wire.read_exactly(connection, 12)), 0, 0.3)


# (producer's scripts, what the test does, words of the failure); time-out 1 s.
TRICKLERS = {
    "init-reply": (dict(script=init_reply_trickled), "open", "sent 3 of 12 bytes of the reply to CMD_INIT in 1.0 s"),
    "address-record": (
        dict(script=streams_then_silent, address=address_record_trickled),
        "address",
        "bytes of the address record in 1.0 s",
    ),
    "data-message-fast": (dict(script=data_message_trickled(0.1)), "next", "of 16384 bytes of a data message in 1.0 s"),
    "data-message-slow": (
        dict(script=data_message_trickled(1.5)),
        "next",
        "the producer sent 812 of 16384 bytes of a data message in 1.0 s",
    ),
    "bye-answer": (
        dict(script=one_block_then_silent, bye=bye_answer_trickled),
        "bye",
        "bytes of the reply to the bye message in 1.0 s",
    ),
}


@pytest.mark.parametrize("case", TRICKLERS.values(), ids=TRICKLERS.keys())
def test_a_trickling_producer_fails_at_the_time_out(case):
    scripts, step, words = case
    fake = FakeProducer(**scripts)
    try:
        started = time.monotonic()
        with pytest.raises(mirvo.Timeout, match=words):
            if step in ("open", "address"):
                started = time.monotonic()
                mirvo.Receiver(timeout=1, query_address=step == "address")
            else:
                with mirvo.Receiver(timeout=1, query_address=False) as rx:
                    if step == "bye":
                        assert rx.blocks == 0 and len(next(rx)) == wire.PAYLOAD_SIZE
                    started = time.monotonic()
                    next(rx) if step == "next" else rx.bye()
        assert 0.9 <= time.monotonic() - started < 1.0 + 2.0
    finally:
        fake.close()
    assert fake.failure is None


def interrupted(body: Callable[[], Any], delay: float = 0.5) -> tuple[float, KeyboardInterrupt]:
    """Runs body until the Ctrl-C that comes after `delay`: how long it took to get through, and the exception.

    A body that ends first (by returning or raising) cancels the Ctrl-C.
    """
    sent: list[float] = []
    cancelled = threading.Event()
    lock = threading.Lock()

    def fire() -> None:
        if cancelled.wait(delay):
            return
        with lock:
            if not cancelled.is_set():
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)

    firing = threading.Thread(target=fire, daemon=True)
    firing.start()
    try:
        body()
    except KeyboardInterrupt as interrupt:
        return time.monotonic() - sent[0], interrupt
    finally:
        with lock:
            cancelled.set()
        firing.join()
    raise AssertionError("the call returned before the interrupt")


def receiver_steps(step: str) -> None:
    fake = FakeProducer(streams_then_silent if step != "constructor" else silent, bye=silent)
    try:
        if step == "constructor":
            took, _ = interrupted(lambda: mirvo.Receiver(timeout=30))
            return took
        rx = mirvo.Receiver(timeout=30)
        if step == "iteration":
            took, _ = interrupted(lambda: next(rx))
        else:
            rx.timeout = None
            took, _ = interrupted(rx.bye)
        assert rx.interrupted and rx.state == "interrupted"
        assert repr(rx).startswith("<mirvo.Receiver '127.0.0.1' interrupted")
        with pytest.raises(mirvo.SessionEnded, match="interrupted"):
            next(rx)
        rx.timeout = 1  # the bye goes unanswered
        rx.close()
        assert rx.state == "closed"
        return took
    finally:
        fake.close()


@pytest.mark.parametrize("step", ["constructor", "iteration", "bye"])
def test_ctrl_c_gets_through_a_receivers_wait_at_once(child, step):
    assert child(receiver_steps, step).result() < INTERRUPT_BOUND


def wait_for_server_interrupted() -> float:
    producer = mirvo.Producer("py-waits")
    took, _ = interrupted(lambda: producer.wait_for_server(timeout=None))
    return took


def send_interrupted() -> tuple[float, str, str]:
    producer = mirvo.Producer("py-waits")
    # A server that stops reading, with buffers small enough to stop the writes soon.
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    server.connect(("127.0.0.1", wire.DATA_PORT))
    server.sendall(wire.command(wire.CMD_INIT))
    wire.read_exactly(server, 12)
    server.sendall(wire.command(wire.CMD_READ))
    producer.wait_for_server(timeout=15)

    def send_for_ever() -> None:
        for number in range(100_000):
            producer.send(bytes(1000))

    took, interrupt = interrupted(send_for_ever, delay=1.5)
    # The server goes: the interrupted block's write fails, and the next send says so.
    server.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    server.close()
    with pytest.raises(mirvo.SessionEnded) as ended:
        producer.send(b"after")
    producer.close()
    return took, str(interrupt), str(ended.value)


def test_ctrl_c_gets_through_wait_for_server_at_once(child):
    assert child(wait_for_server_interrupted).result() < INTERRUPT_BOUND


def test_ctrl_c_gets_through_a_stuck_send_and_says_the_block_is_unknown(child):
    took, interrupt, ended = child(send_interrupted).result(90)
    assert took < INTERRUPT_BOUND
    assert "the block's fate is unknown" in interrupt
    # Either the interrupted block's write failed, or it was handed over and the session then ended.
    assert "interrupted was not sent" in ended or "no streaming session" in ended


def wait_against_a_silent_producer(timeout: float) -> str:
    fake = FakeProducer(silent)
    try:
        started = time.monotonic()
        try:
            interrupted(lambda: mirvo.Receiver(timeout=timeout, query_address=False), delay=1.0)
        except mirvo.Timeout:
            return f"timed out after {time.monotonic() - started:.1f} s"
        return "waited"
    finally:
        fake.close()


@pytest.mark.parametrize(
    "timeout, outcome",
    [(0.001, "timed out after 0.0 s"), (50 * 86400, "waited"), (1e9, "waited"), (math.inf, "waited")],
    ids=["one-millisecond", "fifty-days", "a-billion-seconds", "infinity"],
)
def test_a_time_out_of_any_size_is_waited_as_asked(child, timeout, outcome):
    assert child(wait_against_a_silent_producer, timeout).result() == outcome


@pytest.mark.parametrize("timeout", [0, -1, -0.5, math.nan], ids=["zero", "negative", "negative-fraction", "nan"])
def test_a_time_out_that_is_no_duration_is_refused(timeout):
    with pytest.raises(ValueError, match="positive number of seconds, or None"):
        mirvo.Receiver(timeout=timeout)


def trickles_on_after_the_bye(connection: socket.socket) -> None:
    answer_init(connection)
    connection.sendall(message(0))
    trickle(connection, message(1), 812, 0.1)


def close_interrupted_against_a_producer_ignoring_the_bye() -> tuple[float, str]:
    fake = FakeProducer(trickles_on_after_the_bye, bye=lambda c: c.sendall(echo(wire.read_exactly(c, 12))))
    try:
        with mirvo.Receiver(timeout=30, query_address=False) as rx:
            assert len(next(rx)) == wire.PAYLOAD_SIZE
            interrupted(lambda: next(rx))  # amid the trickled block
            started = time.monotonic()
            with pytest.raises(mirvo.Timeout) as kept_open:
                rx.bye()
            return time.monotonic() - started, str(kept_open.value)
    finally:
        fake.close()


def test_an_interrupted_receivers_bye_ends_promptly_against_a_producer_ignoring_it(child):
    took, why = child(close_interrupted_against_a_producer_ignoring_the_bye).result(60)
    # A generous bound, far below the 30 s time-out: the stop limits the bye to 1 s.
    assert took < 1.0 + 4.0, why
    assert "the producer kept the session open for 1.0 s after the bye" in why
