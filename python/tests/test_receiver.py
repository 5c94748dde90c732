"""mirvo.Receiver against the Python Producer, the C demo producer and scripted bad producers."""

from __future__ import annotations

import multiprocessing
import os
import pathlib
import socket
import subprocess
import threading
from typing import Any

import pytest
import wire
from fake_producer import FakeProducer, answer_init
from wait_until import wait_until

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


def test_leaving_early_ends_the_producers_session_with_a_bye(child):
    producer = child(send_until_ended)
    taken = []
    with mirvo.Receiver(timeout=30, wait=15) as rx:
        for view in rx:
            taken.append(bytes(view))
            if len(taken) == 5:
                break
        assert not rx.end_of_data
    assert taken == [block(n) for n in range(5)]
    assert producer.result() >= len(taken)


def send_then_pause(count: int, resume: Any) -> tuple[bool, str]:
    """Sends `count` blocks, then nothing until told (or 30 s), then blocks until the session ends."""
    producer = mirvo.Producer("py-pause")
    producer.wait_for_server(timeout=30)
    for number in range(count):
        producer.send(block(number))
    told = resume.wait(30)
    try:
        for number in range(count, count + 1000):
            producer.send(block(number))
    except mirvo.SessionEnded as ended:
        return told, ended.reason
    finally:
        producer.close()
    return told, "never ended"


def wait_until_a_thread_polls(limit: float = 15.0) -> None:
    """Until a thread of this process waits in poll: the receive, with the producer silent."""
    polls = {"7", "271"}  # poll, ppoll on x86-64

    def calls() -> set[str]:
        found = set()
        for task in pathlib.Path("/proc/self/task").iterdir():
            try:
                found.add((task / "syscall").read_text().split()[0])
            except (OSError, IndexError):
                pass
        return found

    wait_until("a thread of this process waiting in poll", calls, limit, lambda seen: seen & polls,
               step=0.01)


def test_a_bye_from_another_thread_wakes_the_loop_waiting_on_a_silent_producer(child):
    # The producer sends nothing more until the loop has ended: only the
    # bye's wake can end the wait for its sixth block.
    resume = multiprocessing.get_context("fork").Event()
    producer = child(send_then_pause, 5, resume)
    outcome: list[Any] = []

    def bye_once_waiting(rx: mirvo.Receiver) -> None:
        try:
            wait_until_a_thread_polls()
            outcome.append(rx.bye())
        except BaseException as error:
            outcome.append(error)

    taken = []
    with mirvo.Receiver(timeout=30, wait=15) as rx:
        bye = threading.Thread(target=bye_once_waiting, args=(rx,))
        for view in rx:
            taken.append(bytes(view))
            if len(taken) == 5:
                bye.start()
        resume.set()
        bye.join(40)
        assert not bye.is_alive(), "the bye did not return"
        assert not rx.end_of_data
    assert taken == [block(n) for n in range(5)]
    assert len(outcome) == 1 and isinstance(outcome[0], int), outcome
    assert producer.result() == (True, "bye")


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
        ("127.0.0.1", mirvo.Refused, mirvo.ERR_REFUSED, "refused"),
        ("no-such-host.invalid", mirvo.HostNotFound, mirvo.ERR_RESOLVE, "not resolved"),
    ],
    ids=["nobody-listens", "unknown-host"],
)
def test_no_producer_to_reach_raises(host, exception, code, words):
    with pytest.raises(exception, match=words) as raised:
        mirvo.Receiver(host, timeout=5)
    assert isinstance(raised.value, OSError)
    assert raised.value.errno == code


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


# (script, address record, where it fails, exception, its errno, words of the
# library's text); the time-out is short for the silent producer only.
FAULTS = {
    "silent-producer": (silent, None, "open", mirvo.Timeout, mirvo.ERR_TIMEOUT, "time"),
    "address-without-zero": (one_block, b"x" * 80, "open", mirvo.ProtocolError, mirvo.ERR_PROTOCOL, "address"),
    "init-refused": (refuses_init, None, "open", mirvo.Rejected, mirvo.ERR_REJECTED, "REPLY_FAIL"),
    "closed-mid-message": (cut_mid_message, None, "receive", mirvo.Truncated, mirvo.ERR_TRUNCATED, "closed"),
    "malformed-header": (bad_header, None, "receive", mirvo.ProtocolError, mirvo.ERR_PROTOCOL, "header"),
}


@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS.keys())
def test_a_misbehaving_producer_raises_with_the_librarys_text(fault):
    script, record, phase, exception, code, words = fault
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
        assert type(raised.value) is exception
        assert raised.value.errno == code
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


def test_a_closed_receiver_raises_value_error_as_a_closed_file_does(child):
    producer = child(send_until_ended)
    rx = mirvo.Receiver(timeout=30, wait=15)
    rx.close()
    for call in (lambda: next(rx), rx.open):
        with pytest.raises(ValueError, match="the receiver is closed") as raised:
            call()
        assert isinstance(raised.value, mirvo.Closed)
    assert rx.state == "closed"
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
    with pytest.raises(mirvo.Closed):
        next(rx)


def test_a_receiver_made_without_connecting_opens_later(child):
    # No network work in the constructor: not even the host name's resolution.
    unknown = mirvo.Receiver("no-such-host.invalid", connect=False)
    with pytest.raises(mirvo.HostNotFound):
        unknown.open()
    rx = mirvo.Receiver(timeout=30, wait=15, connect=False)
    assert rx.state == "new" and rx.address is None
    with pytest.raises(mirvo.StateError, match="not open"):
        next(rx)
    producer = child(produce, 3, False)
    with rx:
        rx.open()
        assert rx.state == "streaming" and rx.address == "py-rx"
        with pytest.raises(mirvo.StateError, match="open already"):
            rx.open()
        assert [bytes(view) for view in rx] == [block(n) for n in range(3)]
    producer.result()
    with pytest.raises(mirvo.Closed):
        rx.open()


def test_a_failed_open_leaves_the_receiver_new_to_be_opened_again(child):
    rx = mirvo.Receiver(timeout=30, connect=False)
    with pytest.raises(mirvo.Refused):  # nobody listens yet
        rx.open()
    assert rx.state == "new"
    producer = child(produce, 1, False)
    with rx:
        rx.open(wait=15)
        assert [bytes(view) for view in rx] == [block(0)]
    producer.result()


@pytest.mark.parametrize(
    "host, exception",
    [
        (127, TypeError),
        (bytearray(b"127.0.0.1"), TypeError),
        (None, TypeError),
        ("127.0.0.1\0.evil", ValueError),
        (b"127.0.0.1\0.evil", ValueError),
    ],
    ids=["int", "bytearray", "none", "zero-in-text", "zero-in-bytes"],
)
def test_a_host_that_is_no_host_name_is_refused_before_anything(host, exception):
    with pytest.raises(exception, match="host"):
        mirvo.Receiver(host, connect=False)


def test_a_bytes_host_is_taken_as_a_host_name():
    fake = FakeProducer(one_block)
    try:
        with mirvo.Receiver(b"127.0.0.1", timeout=10) as rx:
            assert rx.host == b"127.0.0.1" and rx.address == "fake"
            assert bytes(next(rx)) == block(7)
            rx.timeout = 0.3  # the fake answers no bye
    finally:
        fake.close()
    assert fake.failure is None


@pytest.mark.parametrize(
    "options, exception, words",
    [
        ({"recv_buffer": 1}, mirvo.InvalidArgument, "no option 'recv_buffer' (options: receive_buffer)"),
        ({"timeout_ms": 5}, mirvo.InvalidArgument, "set timeout_ms with timeout=, in seconds"),
        ({"receive_buffer": 1.5}, TypeError, "the option receive_buffer takes an int, not float"),
        ({"receive_buffer": True}, TypeError, "the option receive_buffer takes an int, not bool"),
    ],
    ids=["unknown-name", "timeout-by-name", "float", "bool"],
)
def test_an_option_the_library_has_not_is_refused_before_anything(options, exception, words):
    with pytest.raises(exception) as raised:
        mirvo.Receiver(options=options, connect=False)
    assert str(raised.value) == words


@pytest.mark.parametrize(
    "value, words",
    [
        (-1, "option receive_buffer takes bytes from 0 to 2147483647, not -1"),
        (2**32, "option receive_buffer takes bytes from 0 to 2147483647, not 4294967296"),
        (2**64, "option receive_buffer takes a 64-bit int, not 18446744073709551616"),
    ],
    ids=["negative", "beyond-an-int", "beyond-64-bits"],
)
def test_an_option_out_of_its_range_fails_the_open_with_the_librarys_text(value, words):
    rx = mirvo.Receiver(options={"receive_buffer": value}, connect=False)
    with pytest.raises(mirvo.InvalidArgument) as raised:
        rx.open()
    assert (str(raised.value), raised.value.errno) == (words, mirvo.ERR_ARGS)
    assert rx.state == "new"


def test_the_receive_buffer_option_sizes_the_data_connection():
    fake = FakeProducer(one_block)
    try:
        with mirvo.Receiver(timeout=10, options={"receive_buffer": 32768}) as rx:
            with socket.socket(fileno=os.dup(rx._lib.mirvo_rx_fd(rx._handle))) as data:
                # Linux doubles what was asked for.
                assert data.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF) == 2 * 32768
            assert bytes(next(rx)) == block(7)
            rx.timeout = 0.3  # the fake answers no bye
    finally:
        fake.close()
    assert fake.failure is None
