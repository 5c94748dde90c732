"""The status page of a running mirvod in headless Chromium at 1400x900.

shift: three producers. One frozen with SIGSTOP is flagged silent at once
and streams again after SIGCONT; one the test stops turns to waiting with
its error, and once it streams again the error shows as past; a reload of
the page shows the throughput of the minutes before it; the screenshot; a
stopped mirvod is one banner.

document: the page over a status document with a stream and data
directories, as a mirvod with [nats] and its disk figures serves it: each
directory's free space and time to full, a row's stream and checks.

wall: 64 producers, 8 streaming and 56 on addresses where no host answers,
their errors in their rows: every row one line high, all of them and the
chart within the window, and a cut text whole in its title.
"""

import argparse
import http.server
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import types

from service_bed import HTTP, TIMEOUT, ServiceBed, limits, skip, wait_until

WIDTH, HEIGHT = 1400, 900
FROZEN = 1  # the producer host the shift test freezes
STOPPED = 2  # and the one it stops
BLOCKS = 400  # from every producer before the first change
# A streaming producer with no block for this long is silent (SILENT_S in
# src/web/status_page.html).
SILENT = 3.0


def browser(work):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        skip("python3-selenium is not installed (scripts/install-deps monitoring)")
    chromium = shutil.which("chromium")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        skip("chromium and chromium-driver are not installed (scripts/install-deps monitoring)")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", f"--user-data-dir={work}/profile",
                 f"--window-size={WIDTH},{HEIGHT + 200}", "--hide-scrollbars"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    env = dict(os.environ, HOME=work)
    service = Service(driver, log_path=os.path.join(work, "chromedriver.log"), env=env)
    return webdriver.Chrome(service=service, options=options)


def rows(page):
    """Each producer's row as the operator reads it: state, text, and whether
    its last problem shows as past. Read in one script, since the page
    replaces its rows at every poll."""
    found = page.execute_script("""
        return [...document.querySelectorAll('#producers .row[data-producer]')].map(row => [
            row.dataset.producer, row.querySelector('[data-state]').dataset.state,
            row.innerText.replace(/\\n/g, ' | '),
            (row.querySelector('.c-error').dataset.past || '')]);""")
    return {name: (state, text, past) for name, state, text, past in found}


def states(page):
    return {name: state for name, (state, _, _) in rows(page).items()}


def blocks(bed):
    status = bed.status()
    return {p["name"]: p["blocks"] for p in status["producers"]} if status else None


def chart_from(page):
    """The oldest time each producer's line in the chart starts at."""
    return page.execute_script("""
        return Object.fromEntries([...document.querySelectorAll('#chart polyline')].map(
            line => [line.dataset.producer, Number(line.dataset.from)]));""")


def banner(page):
    return page.execute_script("""
        const banner = document.getElementById('banner');
        return {banner: banner.hidden ? null : banner.innerText,
                empty: !document.getElementById('empty').hidden,
                texts: document.body.innerText};""")


def with_page(bed, scenario, screenshot):
    work = os.path.join(bed.dir, "chromium")
    os.mkdir(work)
    page = browser(work)
    try:
        # The window's size less its frame is not the page's: set the page's.
        page.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                             {"width": WIDTH, "height": HEIGHT, "deviceScaleFactor": 1,
                              "mobile": False})
        page.get(f"http://{HTTP}/")
        scenario(bed, page, screenshot)
    except BaseException:
        print("page text:\n" + page.find_element("css selector", "body").text, file=sys.stderr)
        raise
    finally:
        page.quit()


def save(page, screenshot):
    os.makedirs(os.path.dirname(screenshot), exist_ok=True)
    assert page.save_screenshot(screenshot), "no screenshot"
    print(f"screenshot: {screenshot}")


def shift(bed, page, screenshot):
    streaming = {name: "streaming" for name in bed.names}
    wait_until("a streaming row per producer", lambda: states(page),
               limits.page_limit(limits.SLOW_MACHINE), lambda seen: seen == streaming)
    wait_until(f"{BLOCKS} blocks from every producer", lambda: blocks(bed),
               BLOCKS / bed.rate + limits.SLOW_MACHINE,
               lambda seen: seen and all(count >= BLOCKS for count in seen.values()))

    frozen = bed.names[FROZEN - 1]
    bed.signal_producer(FROZEN, signal.SIGSTOP)
    frozen_at = time.monotonic()
    try:
        seen = wait_until(f"{frozen} silent, the others streaming", lambda: rows(page),
                          limits.page_limit(SILENT),
                          lambda seen: {n: s for n, (s, _, _) in seen.items()}
                          == dict(streaming, **{frozen: "silent"}))
        print(f"{frozen} flagged silent {time.monotonic() - frozen_at:.1f} s after SIGSTOP: "
              f"{seen[frozen][1]}")
        assert "silent for" in seen[frozen][1], \
            f"expected 'silent for N s', saw {seen[frozen][1]!r}"
    finally:
        bed.signal_producer(FROZEN, signal.SIGCONT)
    # Within its time-out the session goes on; past it, mirvod reconnects.
    wait_until(f"{frozen} streaming again after SIGCONT", lambda: states(page),
               limits.page_limit(limits.settle_limit(TIMEOUT)), lambda seen: seen == streaming)

    stopped = bed.names[STOPPED - 1]
    bed.stop_producer(STOPPED)
    # The first failure may be a reset of the dying session; the next try's,
    # at the host's address port, follows it.
    refused = f"198.18.0.{STOPPED}:3000"
    wait_until(f"{stopped}'s row waiting with a current error at {refused}, the others streaming",
               lambda: rows(page), limits.page_limit(limits.settle_limit(TIMEOUT)),
               lambda seen: {n: s for n, (s, _, _) in seen.items()}
               == dict(streaming, **{stopped: "waiting"})
               and refused in seen[stopped][1] and seen[stopped][2] == "false")
    bed.start_producer(STOPPED)
    seen = wait_until(f"{stopped} streaming again, its error shown as past", lambda: rows(page),
                      limits.page_limit(limits.START_PAUSE + limits.reach_limit(TIMEOUT)),
                      lambda seen: {n: s for n, (s, _, _) in seen.items()} == streaming
                      and seen[stopped][2] == "true")
    assert "before this run" in seen[stopped][1], \
        f"expected the error marked 'before this run', saw {seen[stopped][1]!r}"

    wait_until("a rate in every row", lambda: page.execute_script("""
        return [...document.querySelectorAll('#producers .c-rate')].map(c => c.innerText)"""),
               limits.page_limit(limits.SLOW_MACHINE),
               lambda seen: len(seen) == len(bed.names)
               and all(rate.endswith("MB/s") and rate != "0.0 MB/s" for rate in seen))

    # The lines after a reload start where they did before it, long before
    # the reload: the page cannot have drawn them from its own polls.
    before = chart_from(page)
    reloaded = bed.status()["time"]
    oldest = min(before.values())
    assert oldest <= reloaded - 8, f"expected lines from 8 s before {reloaded}, saw {before}"
    page.refresh()
    wait_until(f"after the reload, a line per producer from {oldest:.1f} on",
               lambda: chart_from(page),
               limits.page_limit(limits.SLOW_MACHINE),
               lambda seen: set(seen) == set(bed.names)
               and all(start <= oldest + 2 for start in seen.values()))
    save(page, screenshot)

    bed.stop_service()
    seen = wait_until("one banner saying mirvod is not answering", lambda: banner(page),
                      limits.page_limit(limits.SLOW_MACHINE),
                      lambda seen: seen["banner"] and "mirvod not answering" in seen["banner"])
    assert not seen["empty"] and "No producers configured." not in seen["texts"], \
        f"expected the banner alone, saw: {seen['texts']!r}"


LAYOUT = """
    const box = e => e.getBoundingClientRect();
    const rows = [...document.querySelectorAll('#producers .row[data-producer]')];
    const cells = [...document.querySelectorAll('#producers .c')]
        .filter(c => c.offsetParent !== null);
    const chart = box(document.getElementById('chart'));
    return {
      window: [innerWidth, innerHeight],
      rows: rows.length,
      heights: [...new Set(rows.map(r => Math.round(box(r).height)))],
      lowest: Math.max(...rows.map(r => box(r).bottom)),
      chart: [Math.round(chart.top), Math.round(chart.bottom)],
      wide: document.documentElement.scrollWidth,
      wrapped: cells.filter(c => c.scrollHeight > c.clientHeight + 1).map(c => c.innerText),
      untitled: cells.filter(c => c.scrollWidth > c.clientWidth + 1 && !c.title
                                  && !c.querySelector('[title]')).map(c => c.innerText),
      errors: document.querySelectorAll('#producers .c-error.current').length};"""


def wall(bed, page, screenshot):
    total = len(bed.names) + len(bed.absent)
    wait_until(f"{total} rows, {len(bed.names)} streaming, the absent ones with their errors",
               lambda: rows(page), limits.page_limit(limits.reach_limit(TIMEOUT)),
               lambda seen: len(seen) == total
               and all(seen[name][0] == "streaming" for name in bed.names)
               and all(seen[name][2] == "false" for name in bed.absent))
    wait_until("a line per streaming producer in the chart", lambda: chart_from(page),
               limits.page_limit(limits.PAGE_REFRESH + limits.SLOW_MACHINE),
               lambda seen: set(bed.names) <= set(seen))
    layout = page.execute_script(LAYOUT)
    save(page, screenshot)
    print(f"layout: {layout}")
    width, height = layout["window"]
    assert layout["rows"] == total, f"expected {total} rows, saw {layout['rows']}"
    assert len(layout["heights"]) == 1, f"expected rows of one height, saw {layout['heights']}"
    assert not layout["wrapped"], f"expected no cell on two lines, saw {layout['wrapped']}"
    assert not layout["untitled"], f"expected a title on every cut cell: {layout['untitled']}"
    assert layout["wide"] <= width, f"expected no sideways scroll at {width}, page {layout['wide']}"
    assert layout["lowest"] <= height, \
        f"expected every row within {height}, the last ending at {layout['lowest']}"
    top, bottom = layout["chart"]
    assert bottom <= height and bottom - top >= 80, \
        f"expected the chart within {height} and 80 px high, saw {top}-{bottom}"


# The page reads these fields of /status.json; the rest of a producer's are
# as a streaming one's.
DOCUMENT = {
    "service": "mirvod", "producers": [{
        "name": "daq-1", "host": "192.0.2.11", "state": "streaming", "up": True, "run": 4,
        "run_blocks": 990, "blocks": 1990, "bytes": 1990 * 16372, "runs": {}, "last_error": "",
        "last_error_at": None, "storage_errors": 0, "backpressure_seconds": 0,
        "verify_errors": {"lost": 3, "duplicated": 0, "reordered": 0, "corrupt": 1},
        "publish": {"published": 1000, "acknowledged": 990, "republished": 0, "pending": 10,
                    "refused": 0}}],
    "stream": {"connection": "connected", "name": "MIRVO", "discarded": 0},
    "disk": [{"path": "/var/lib/mirvod", "free_bytes": 5_000_000_000,
              "total_bytes": 100_000_000_000, "seconds_to_full": 1800},
             {"path": "/srv/runs", "free_bytes": 2_500_000_000_000,
              "total_bytes": 4_000_000_000_000, "seconds_to_full": None}]}


def serve_document(page_file, port):
    """The page and a status document from the test's own loopback."""
    with open(page_file, "rb") as f:
        page = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            now = time.time()
            if self.path == "/":
                body, kind = page, "text/html; charset=utf-8"
            elif self.path == "/status.json":
                producer = dict(DOCUMENT["producers"][0], state_since=now - 60, last_block=now)
                body = json.dumps(dict(DOCUMENT, time=now, producers=[producer])).encode()
                kind = "application/json"
            elif self.path.startswith("/history.json"):
                body = json.dumps({"until": now, "producers": []}).encode()
                kind = "application/json"
            else:
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def document(page_file, screenshot):
    if os.environ.get("MIRVO_TESTBED_UNAVAILABLE"):
        skip(os.environ["MIRVO_TESTBED_UNAVAILABLE"])
    server = serve_document(page_file, int(HTTP.split(":")[1]))
    bed = types.SimpleNamespace(dir=tempfile.mkdtemp(prefix="mirvo-page-"))
    try:
        def scenario(_, page, picture):
            seen = wait_until("the disk figures and the row's stream and checks", lambda: (
                page.execute_script("""
                    const row = document.querySelector('#producers .row[data-producer]');
                    return row && {disk: document.getElementById('disk').innerText,
                        warn: document.querySelectorAll('#disk .warn').length,
                        stream: row.querySelector('.c-stream').innerText,
                        checks: row.querySelector('.c-checks').innerText};""")),
                limits.page_limit(limits.SLOW_MACHINE), lambda seen: seen and seen["disk"])
            expected = {"disk": "/var/lib/mirvod: 5.0 GB free of 100 GB, full in 30 min · "
                                "/srv/runs: 2.5 TB free of 4.0 TB, not filling",
                        "warn": 1, "stream": "990/1000 · 10 pending",
                        "checks": "3 lost · 1 corrupt"}
            save(page, picture)
            assert seen == expected, f"expected {expected}, saw {seen}"
        with_page(bed, scenario, screenshot)
    finally:
        server.shutdown()
        shutil.rmtree(bed.dir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testbed", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--screenshot", required=True)
    parser.add_argument("--scenario", choices=["shift", "wall", "document"], default="shift")
    parser.add_argument("--page", help="status_page.html, for the document scenario")
    args = parser.parse_args()
    if args.scenario == "document":
        document(args.page, args.screenshot)
    elif args.scenario == "shift":
        with ServiceBed(args.testbed, args.build, producers=3) as bed:
            with_page(bed, shift, args.screenshot)
    else:
        with ServiceBed(args.testbed, args.build, producers=8, rate=50, absent=56) as bed:
            with_page(bed, wall, args.screenshot)


if __name__ == "__main__":
    main()
