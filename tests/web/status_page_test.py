"""The status page of a running mirvod in headless Chromium: a row per
producer, a producer the test stops turns its row to waiting within a few
seconds while the others stream on, and a screenshot of it all."""

import argparse
import os
import shutil
import sys
import time

from service_bed import HTTP, TIMEOUT, ServiceBed, limits, skip, wait_until

STOPPED = 2  # the producer host the test stops
BLOCKS = 400  # from every producer before the stop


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
                 "--disable-sync", f"--user-data-dir={work}/profile", "--window-size=1600,900"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    env = dict(os.environ, HOME=work)
    service = Service(driver, log_path=os.path.join(work, "chromedriver.log"), env=env)
    return webdriver.Chrome(service=service, options=options)


def rows(page):
    """Each producer's row as the operator reads it: state and text. Read in
    one script, since the page replaces its rows at every poll."""
    found = page.execute_script("""
        return [...document.querySelectorAll('#producers tr')].map(row => [
            row.dataset.producer, row.querySelector('[data-state]').dataset.state,
            row.innerText]);""")
    return {name: (state, text) for name, state, text in found}


def states(page):
    return {name: state for name, (state, _) in rows(page).items()}


def blocks(bed):
    status = bed.status()
    return {p["name"]: p["blocks"] for p in status["producers"]} if status else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testbed", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--screenshot", required=True)
    args = parser.parse_args()

    with ServiceBed(args.testbed, args.build, producers=3) as bed:
        work = os.path.join(bed.dir, "chromium")
        os.mkdir(work)
        page = browser(work)
        try:
            page.get(f"http://{HTTP}/")
            streaming = {name: "streaming" for name in bed.names}
            wait_until("a streaming row per producer", lambda: states(page),
                       limits.page_limit(limits.SLOW_MACHINE), lambda seen: seen == streaming)
            wait_until(f"{BLOCKS} blocks from every producer", lambda: blocks(bed),
                       BLOCKS / bed.rate + limits.SLOW_MACHINE,
                       lambda seen: seen and all(count >= BLOCKS for count in seen.values()))
            stopped = bed.names[STOPPED - 1]
            bed.stop_producer(STOPPED)
            # The first failure may be a reset of the dying session; the
            # next try's, at the host's address port, follows it.
            refused = f"198.18.0.{STOPPED}:3000"
            expected = dict(streaming, **{stopped: "waiting"})
            wait_until(
                f"{stopped}'s row waiting with an error at {refused}, the others streaming",
                lambda: rows(page), limits.page_limit(limits.settle_limit(TIMEOUT)),
                lambda seen: {name: state for name, (state, _) in seen.items()} == expected
                and refused in seen[stopped][1])
            # The chart draws a line per producer from its second poll on.
            wait_until("a line per producer in the chart", lambda: page.execute_script(
                "return document.querySelectorAll('#chart polyline').length"),
                       limits.page_limit(limits.PAGE_REFRESH + limits.SLOW_MACHINE),
                       lambda lines: lines == len(bed.names))
            # A few more seconds of chart for the picture: the stopped one drops.
            time.sleep(8)
            os.makedirs(os.path.dirname(args.screenshot), exist_ok=True)
            assert page.save_screenshot(args.screenshot), "no screenshot"
            print(f"screenshot: {args.screenshot}")
        except BaseException:
            print("page text:\n" + page.find_element("css selector", "body").text,
                  file=sys.stderr)
            raise
        finally:
            page.quit()


if __name__ == "__main__":
    main()
