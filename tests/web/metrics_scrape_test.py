"""A real Prometheus server scrapes mirvod every second: every producer's
block counter reaches it and rises, and promtool accepts the page."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import urllib.parse

from service_bed import HTTP, ServiceBed, get, limits, skip, stop_process, wait_until

PROMETHEUS = "127.0.0.1:9090"
SCRAPE = 1  # seconds between two scrapes
# A new count in Prometheus: the next scrape, then the one after it.
SCRAPED_LIMIT = 2 * SCRAPE + limits.HTTP_LIMIT + limits.SLOW_MACHINE
# Prometheus opening its empty store and its web port.
PROMETHEUS_START_LIMIT = 60
FAMILIES = ["mirvo_blocks_received_total", "mirvo_bytes_received_total", "mirvo_runs_total",
            "mirvo_producer_up", "mirvo_last_block_timestamp_seconds", "mirvo_verify_errors_total",
            "mirvo_storage_errors_total", "mirvo_backpressure_seconds_total"]


def query(expression):
    url = f"http://{PROMETHEUS}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
    answer = json.loads(get(url))
    assert answer["status"] == "success", answer
    return {r["metric"].get("producer", ""): float(r["value"][1]) for r in answer["data"]["result"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testbed", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    prometheus_program = shutil.which("prometheus")
    promtool = shutil.which("promtool")
    if not prometheus_program or not promtool:
        skip("prometheus is not installed (scripts/install-deps monitoring)")

    with ServiceBed(args.testbed, args.build, producers=3) as bed:
        page = get(f"http://{HTTP}/metrics")
        check = subprocess.run([promtool, "check", "metrics"], input=page, capture_output=True,
                               text=True, timeout=30)
        assert check.returncode == 0, f"promtool refused the page:\n{check.stdout}{check.stderr}"
        for family in FAMILIES:
            assert f"# TYPE {family} " in page, f"{family} missing from:\n{page}"

        work = os.path.join(bed.dir, "prometheus")
        os.mkdir(work)
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as out:
            out.write(f"global:\n  scrape_interval: {SCRAPE}s\n  evaluation_interval: {SCRAPE}s\n"
                      "scrape_configs:\n  - job_name: mirvod\n"
                      f"    static_configs:\n      - targets: ['{HTTP}']\n")
        log = open(os.path.join(work, "prometheus.log"), "w+")
        prometheus = subprocess.Popen(
            [prometheus_program, f"--config.file={config}", f"--storage.tsdb.path={work}/data",
             f"--web.listen-address={PROMETHEUS}"],
            cwd=work, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_until("Prometheus ready", lambda: get(f"http://{PROMETHEUS}/-/ready"),
                       PROMETHEUS_START_LIMIT, lambda _: True)
            first = wait_until("every producer's blocks in Prometheus",
                               lambda: query("mirvo_blocks_received_total"), SCRAPED_LIMIT,
                               lambda seen: every(seen, bed.names))
            later = wait_until(
                "every producer's block count rising in Prometheus",
                lambda: query("mirvo_blocks_received_total"), SCRAPED_LIMIT,
                lambda seen: every(seen, bed.names) and all(seen[n] > first[n] for n in bed.names))
            up = query('up{job="mirvod"}')
            assert list(up.values()) == [1.0], f"scrape target not up: {up}"
            print(f"blocks in Prometheus: {first} then {later}")
        except BaseException:
            log.seek(0)
            print("Prometheus's log:\n" + log.read()[-4000:], file=sys.stderr)
            raise
        finally:
            stop_process(prometheus)


def every(values, names):
    return all(name in values for name in names)


if __name__ == "__main__":
    main()
