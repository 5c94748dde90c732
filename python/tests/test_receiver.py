"""mirvo.Receiver against the Python Producer, the C demo producer and scripted bad producers."""

from __future__ import annotations

import os
import socket
import subprocess
import threading

import pytest
import wire
from fake_producer import FakeProducer, answer_init

import mirvo


def block(number: int) -> bytes:
    return number.to_bytes(4, "little") * (mirvo.PAYLOAD_SIZE // 4)


def produce(count: int, overlap: bool) -> None:
    with mirvo.Producer("py-rx", overlap=overlap) as producer:
        producer.wait_for_server(timeout=30)
        for number in range(count):
            producer.send(block(number))


@pytest.mark.parametrize("overlap", [False, True], ids=["plain", "overlap"])
def test_every_block_arrives_in_order_until_end_of_data(child, overlap):
    count = 200
    producer = child(produce, count, overlap)
    with mirvo.Receiver("127.0.0.1", timeout=30, wait=15) as rx:
        assert rx.address == "py-rx"
        received = list(rx)  # kept blocks keep their own bytes
        assert rx.end_of_data
        assert rx.blocks == count
    producer.result()
    assert all(view.readonly and view.nbytes == mirvo.PAYLOAD_SIZE for view in received)
    assert [bytes(view) for view in received] == [block(n) for n in range(count)]


def test_a_block_is_a_numpy_array_without_a_copy(child):
    numpy = pytest.importorskip("numpy")
    producer = child(produce, 1, False)
    with mirvo.Receiver(timeout=30, wait=15) as rx:
        array = numpy.frombuffer(next(rx), dtype="<u4")
    producer.result()
    assert array.shape == (mirvo.PAYLOAD_SIZE // 4,)
    assert not array.flags.writeable
    assert (array == 0).all()


def send_until_ended() -> int:
    producer = mirvo.Producer("py-bye")
    producer.wait_for_server(timeout=30)
    sent = 0
    try:
        while sent < 1_000_000:
            producer.send(block(sent))
            sent += 1
    except mirvo.SessionEnded:
        return sent
    finally:
        producer.close()
    raise AssertionError("the session never ended")


@pytest.mark.parametrize("how", ["break", "bye-from-another-thread"])
def test_leaving_early_ends_the_producers_session_with_a_bye(child, how):
    producer = child(send_until_ended)
    taken = []
    with mirvo.Receiver(timeout=30, wait=15) as rx:
        for view in rx:
            taken.append(bytes(view))
            if len(taken) == 5:
                if how == "break":
                    break
                threading.Thread(target=rx.bye).start()
            assert len(taken) < 100_000, "the bye did not end the loop"
        assert not rx.end_of_data
    assert taken[:5] == [block(n) for n in range(5)]
    assert producer.result() >= len(taken)


@pytest.mark.skipif("MIRVO_PRODUCE" not in os.environ, reason="mirvo-produce not built")
def test_receives_the_c_demo_producers_stamped_blocks():
    count = 300
    run = subprocess.Popen(
        [os.environ["MIRVO_PRODUCE"], "--blocks", str(count), "--address", "c-producer", "--wait", "30"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        with mirvo.Receiver(timeout=30, wait=15) as rx:
            assert rx.address == "c-producer"
            sequence = [int.from_bytes(view[:8], "little") for view in rx]
            assert rx.end_of_data
    finally:
        _, err = run.communicate(timeout=30)
    assert sequence == list(range(count))
    assert run.returncode == 0, err


@pytest.mark.parametrize(
    "host, exception, code, words",
    [
        ("127.0.0.1", ConnectionRefusedError, -4, "refused"),
        ("no-such-host.invalid", mirvo.Error, -3, "not resolved"),
    ],
    ids=["nobody-listens", "unknown-host"],
)
def test_no_producer_to_reach_raises(host, exception, code, words):
    with pytest.raises(exception, match=words) as raised:
        mirvo.Receiver(host, timeout=5)
    assert isinstance(raised.value, mirvo.Error)
    assert raised.value.code == code


def silent(connection: socket.socket) -> None:
    wire.read_exactly(connection, 12)
    wire.read_exactly(connection, 1)  # until the receiver gives up and closes


def cut_mid_message(connection: socket.socket) -> None:
    answer_init(connection)
    connection.sendall(wire.DATA_HEADER + bytes(5000))


def bad_header(connection: socket.socket) -> None:
    answer_init(connection)
    connection.sendall(b"\0\0\0\0" + b"\x11" * 8 + bytes(wire.PAYLOAD_SIZE))


def refuses_init(connection: socket.socket) -> None:
    wire.read_exactly(connection, 12)
    connection.sendall(b"\x01\0\0\0" + bytes(8))


def one_block(connection: socket.socket) -> None:
    answer_init(connection)
    connection.sendall(wire.DATA_HEADER + block(7))
    wire.read_exactly(connection, 1)


# (script, address record, where it fails, exception, words of the library's text);
# the time-out is short for the silent producer only.
FAULTS = {
    "silent-producer": (silent, None, "open", mirvo.Timeout, "time"),
    "address-without-zero": (one_block, b"x" * 80, "open", mirvo.ProtocolError, "address"),
    "init-refused": (refuses_init, None, "open", mirvo.ProtocolError, "REPLY_FAIL"),
    "closed-mid-message": (cut_mid_message, None, "receive", mirvo.ProtocolError, "closed"),
    "malformed-header": (bad_header, None, "receive", mirvo.ProtocolError, "header"),
}


@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS.keys())
def test_a_misbehaving_producer_raises_with_the_librarys_text(fault):
    script, record, phase, exception, words = fault
    fake = FakeProducer(script, **({"record": record} if record else {}))
    try:
        if phase == "open":
            with pytest.raises(exception, match=words) as raised:
                mirvo.Receiver(timeout=0.5 if exception is mirvo.Timeout else 10)
        else:
            with mirvo.Receiver(timeout=10) as rx:
                with pytest.raises(exception, match=words) as raised:
                    for _ in rx:
                        pass
                with pytest.raises(StopIteration):  # the session is over
                    next(rx)
        assert raised.value.code < 0
    finally:
        fake.close()
    assert fake.failure is None


def test_a_timeout_leaves_the_stream_in_step():
    go_on = threading.Event()

    def late_block(connection: socket.socket) -> None:
        answer_init(connection)
        assert go_on.wait(15)
        connection.sendall(wire.DATA_HEADER + block(9) + wire.END_OF_DATA)

    fake = FakeProducer(late_block)
    try:
        with mirvo.Receiver(timeout=10) as rx:
            rx.timeout = 0.2
            with pytest.raises(mirvo.Timeout):
                next(rx)
            rx.timeout = 10
            go_on.set()
            assert [bytes(view) for view in rx] == [block(9)]
            assert rx.end_of_data
    finally:
        fake.close()
    assert fake.failure is None


def test_a_closed_receiver_refuses_iteration(child):
    producer = child(send_until_ended)
    rx = mirvo.Receiver(timeout=30, wait=15)
    rx.close()
    with pytest.raises(mirvo.SessionEnded, match="closed"):
        next(rx)
    rx.close()
    producer.result()


def test_leaving_early_from_an_idle_producer_logs_the_failed_bye(caplog):
    fake = FakeProducer(one_block)  # one block, then silence: the bye is never answered
    try:
        with caplog.at_level("WARNING", logger="mirvo"):
            with pytest.raises(KeyError):  # the body's exception, not the bye's
                with mirvo.Receiver(timeout=10) as rx:
                    assert bytes(next(rx)) == block(7)
                    rx.timeout = 0.3
                    raise KeyError("leaving")
    finally:
        fake.close()
    assert [record.getMessage().startswith("bye to 127.0.0.1: ") for record in caplog.records] == [True]
    with pytest.raises(mirvo.SessionEnded):
        next(rx)
