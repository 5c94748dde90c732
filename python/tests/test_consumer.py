"""mirvo.Consumer against a real nats-server (Debian's) on this namespace's
loopback, fed by the JetStream sink (the sink_driver test program)."""

from __future__ import annotations

import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
from typing import Iterator

import pytest
from wait_until import wait_until

import mirvo

SINK_DRIVER = os.environ.get("MIRVO_SINK_DRIVER", "")
URL = "nats://127.0.0.1:4222"
RUNS, BLOCKS = 2, 40


def _serving(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


@pytest.fixture
def stream() -> Iterator[None]:
    """A JetStream server holding RUNS runs of BLOCKS stamped blocks of producer daq-1."""
    server = shutil.which("nats-server")
    if server is None:
        pytest.skip("nats-server is not installed (scripts/install-deps nats)")
    if not SINK_DRIVER:
        pytest.skip("built without libnats: no sink driver")
    with tempfile.TemporaryDirectory(prefix="mirvo-nats-") as data:
        process = subprocess.Popen(
            [server, "-a", "127.0.0.1", "-p", "4222", "-js", "-sd", data],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until("nats-server listening on port 4222", lambda: _serving(4222), 10)
            driven = subprocess.run(
                [SINK_DRIVER, URL, "1", "daq-1", str(RUNS), str(BLOCKS), "0"],
                capture_output=True, text=True, timeout=60)
            assert driven.returncode == 0, driven.stdout + driven.stderr
            yield
        finally:
            process.kill()
            process.wait(10)


def _read(durable: str, limit: int | None = None) -> list[tuple[int, int, int]]:
    seen = []
    with mirvo.Consumer([URL], durable=durable, producer="daq-1", idle=2) as consumer:
        for block in consumer:
            assert block.producer == "daq-1"
            assert len(block.data) == mirvo.PAYLOAD_SIZE
            seen.append((block.run, block.index, int.from_bytes(block.data[:8], "little")))
            if limit is not None and len(seen) == limit:
                break
    return seen


EVERY_BLOCK = [(run, index, index) for run in range(1, RUNS + 1) for index in range(BLOCKS)]


def test_every_block_once_with_its_run_and_index(stream: None) -> None:
    assert _read("whole") == EVERY_BLOCK


def test_consumer_closed_part_way_goes_on_where_it_was(stream: None) -> None:
    first = _read("resumed", limit=25)
    assert _read("resumed") == EVERY_BLOCK[25:]
    assert first == EVERY_BLOCK[:25]


def test_no_server_is_an_error() -> None:
    with pytest.raises(mirvo.Error, match="cannot connect"):
        mirvo.Consumer(["nats://127.0.0.1:1"], durable="nobody")
