"""The status page of a running mirvod in headless Chromium: a row per
producer, a producer the test stops turns its row to waiting within a few
seconds while the others stream on, and a screenshot of it all."""

import argparse
import os
import shutil
import sys
import time

from service_bed import HTTP, ServiceBed, skip, wait_until

STOPPED = 2  # the producer host the test stops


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
            wait_until("a streaming row per producer", lambda: {
                name: state for name, (state, _) in rows(page).items()} == {
                    name: "streaming" for name in bed.names}, 20)
            wait_until("blocks from every producer", lambda: all(
                p["blocks"] >= 400 for p in bed.status()["producers"]), 20)
            stopped = bed.names[STOPPED - 1]
            bed.stop_producer(STOPPED)
            wait_until(f"{stopped}'s row waiting, the others streaming", lambda: {
                name: state for name, (state, _) in rows(page).items()} == {
                    name: "waiting" if name == stopped else "streaming" for name in bed.names},
                       10)
            # The chart has drawn a line per producer; the row tells why it waits.
            lines = page.execute_script(
                "return document.querySelectorAll('#chart polyline').length")
            assert lines == len(bed.names), f"{lines} lines in the chart"
            # The first failure may be a reset of the dying session or a refusal.
            text = rows(page)[stopped][1]
            assert "198.18.0.2:3000" in text, text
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
