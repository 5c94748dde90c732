"""What a running receiving service says of itself on its HTTP endpoint."""

from __future__ import annotations

import json
import urllib.error
import urllib.parse
import urllib.request
from typing import Any, Dict

from ._errors import Error

__all__ = ["status"]


def status(url: str, timeout: float = 5.0) -> Dict[str, Any]:
    """The ``/status.json`` of a running service, as a dict.

    Parameters
    ----------
    url:
        The service's HTTP endpoint, as configured with ``http =``:
        ``"http://127.0.0.1:9464"`` (the path ``/status.json`` is added when
        the URL has none) or the full URL of the page.
    timeout:
        Seconds for connecting and for the answer, as urllib counts them.

    Returns
    -------
    dict
        The page as the service wrote it: ``"service"``, ``"time"`` and
        ``"producers"``, a list with each producer's state, current run and
        counts.

    Raises
    ------
    Error
        The URL is not http(s), nobody answers within the time-out, the
        service answers with an HTTP error, or the answer is not a JSON
        object; the text says which.
    """
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise Error(f"not an http URL of a service: {url!r}")
    if parts.path in ("", "/"):
        parts = parts._replace(path="/status.json")
    page = urllib.parse.urlunsplit(parts)
    try:
        with urllib.request.urlopen(page, timeout=timeout) as response:
            body = response.read()
    except urllib.error.HTTPError as error:
        raise Error(f"{page}: HTTP {error.code} {error.reason}") from None
    except (urllib.error.URLError, OSError) as error:
        reason = getattr(error, "reason", error)
        raise Error(f"cannot read {page}: {reason}") from None
    try:
        found = json.loads(body)
    except ValueError as error:
        raise Error(f"{page} is not JSON: {error}") from None
    if not isinstance(found, dict):
        raise Error(f"{page} is not a JSON object")
    return found
