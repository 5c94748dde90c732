"""The README's Python server and producer, extracted from README.md and run against each other."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys


def python_examples() -> list[str]:
    readme = pathlib.Path(os.environ.get("MIRVO_README", "README.md")).read_text()
    section = readme.split("\n### In Python\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_readme_server_drains_the_readme_producer():
    server, producer = python_examples()
    # Its standard output is a pipe nobody reads any more: the library's lines must not end it.
    producing = subprocess.Popen(
        [sys.executable, "-c", producer], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    producing.stdout.close()
    try:
        serving = subprocess.run(
            [sys.executable, "-c", server, "127.0.0.1"], capture_output=True, text=True, timeout=90
        )
    finally:
        _, producer_errors = producing.communicate(timeout=30)
    assert serving.returncode == 0, serving.stderr
    assert serving.stdout == "producer 'my-instrument'\n1000 blocks, end-of-data: True\n"
    assert producing.returncode == 0, producer_errors
