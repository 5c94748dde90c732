"""mirvo.status against a running mirvod, and the failures it reports."""

from __future__ import annotations

import http.server
import os
import pathlib
import signal
import subprocess
import threading
from typing import Iterator

import pytest
import service_limits as limits
from wait_until import wait_until

import mirvo

HTTP = "127.0.0.1:9464"


@pytest.fixture
def service(tmp_path: pathlib.Path) -> Iterator[pathlib.Path]:
    """A mirvod with one producer that nobody serves, its page on HTTP."""
    if "MIRVOD" not in os.environ:
        pytest.skip("mirvod not built")
    config = tmp_path / "mirvod.toml"
    config.write_text(
        f'data_dir = "{tmp_path / "data"}"\nhttp = "{HTTP}"\n\n'
        '[[producer]]\nname = "daq-1"\nhost = "127.0.0.1"\ntimeout = 30\n'
    )
    log_path = tmp_path / "mirvod.log"
    with open(log_path, "wb") as log:
        process = subprocess.Popen([os.environ["MIRVOD"], "--config", str(config)],
                                   stdout=subprocess.DEVNULL, stderr=log)
    try:
        # The page answers before the service has set up its producers.
        def producers() -> object:
            assert process.poll() is None, f"mirvod ended:\n{log_path.read_text()}"
            try:
                return mirvo.status(f"http://{HTTP}", timeout=limits.HTTP_LIMIT)["producers"]
            except mirvo.Error as error:
                return error

        wait_until("mirvod's page naming its producer", producers,
                   limits.HTTP_LIMIT + limits.SLOW_MACHINE,
                   lambda seen: isinstance(seen, list) and seen)
        yield log_path
    finally:
        if process.poll() is None:
            os.kill(process.pid, signal.SIGTERM)
        process.wait(30)


def test_status_of_a_running_service_names_its_producers(service: pathlib.Path) -> None:
    for url in (f"http://{HTTP}", f"http://{HTTP}/", f"http://{HTTP}/status.json"):
        found = mirvo.status(url)
        assert [p["name"] for p in found["producers"]] == ["daq-1"], url
        assert found["producers"][0]["state"] in ("waiting", "connecting"), found


class _Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self) -> None:  # noqa: N802 (the handler's name)
        if self.path == "/status.json":
            body = b"not json"
            self.send_response(200)
        else:
            body = b"gone"
            self.send_response(404)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args: object) -> None:
        pass


@pytest.mark.parametrize(
    "url, text",
    [
        ("ftp://127.0.0.1:1/", "not an http URL"),
        ("http://127.0.0.1:1", "cannot read http://127.0.0.1:1/status.json"),
        ("http://{server}/other", "HTTP 404"),
        ("http://{server}/status.json", "is not JSON"),
    ],
)
def test_failures_are_errors_with_their_cause(url: str, text: str) -> None:
    server = http.server.HTTPServer(("127.0.0.1", 0), _Answer)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        with pytest.raises(mirvo.Error, match=text):
            mirvo.status(url.format(server=f"127.0.0.1:{server.server_port}"), timeout=5)
    finally:
        server.shutdown()
        server.server_close()
