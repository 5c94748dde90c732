"""mirvod's and its status page's own time limits, as a test sees them, and
the bounds of a test's waits for what they do. The producer library's are in
library_limits.h beside this file."""

# The status page asks for /status.json again this long after each answer
# (POLL_MS in src/web/status_page.html).
PAGE_REFRESH = 1.0
# A test's own HTTP reads of the service.
HTTP_LIMIT = 5.0
# mirvod's longest pause before it tries a producer again (Backoff::kLongest).
BACKOFF_LONGEST = 5.0
# The bye that ends a session waits at most this long (kByeSeconds).
BYE_LIMIT = 2.0
# The producer library's pause at its first start (start_pause).
START_PAUSE = 2.0
# Room for a slow build besides (sanitizers, two CPUs, a second suite beside
# it): a wait that ends sooner is a guess that such a machine loses now and then.
SLOW_MACHINE = 10.0


def reach_limit(timeout: float) -> float:
    """mirvod reaching a producer, or failing to: its back-off, then the
    address query, the connect and the start, each within the producer's
    `timeout` (seconds, as in mirvod's configuration)."""
    return BACKOFF_LONGEST + 3 * timeout + SLOW_MACHINE


def settle_limit(timeout: float) -> float:
    """A producer's state after its producer went away or came back: mirvod
    notices within `timeout`, says bye, and its next try ends within
    reach_limit()."""
    return timeout + BYE_LIMIT + reach_limit(timeout)


def page_limit(limit: float) -> float:
    """What /status.json shows within `limit`, on the status page: the page's
    next refresh besides."""
    return limit + PAGE_REFRESH + HTTP_LIMIT
