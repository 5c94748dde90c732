"""A real Prometheus server scrapes mirvod every second: every producer's
block counter reaches it and rises, promtool accepts the page, every query
of the shipped Grafana dashboard returns data, and the shipped alert rules
load and evaluate. The runs go to a tmpfs of their own, so that the disk's
time to full can be checked against the rate the producers write at."""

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
FAMILIES = ["mirvo_blocks_received_total", "mirvo_received_bytes_total",
            "mirvo_bytes_received_total", "mirvo_runs_total", "mirvo_producer_up",
            "mirvo_last_block_timestamp_seconds", "mirvo_verify_errors_total",
            "mirvo_storage_errors_total", "mirvo_backpressure_seconds_total", "mirvo_run_number",
            "mirvo_run_start_time_seconds", "mirvod_build_info", "process_cpu_seconds_total",
            "process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
            "process_max_fds", "process_start_time_seconds", "mirvod_disk_free_bytes",
            "mirvod_disk_size_bytes", "mirvod_disk_seconds_to_full",
            "mirvod_config_last_reload_successful",
            "mirvod_config_last_reload_success_timestamp_seconds"]
MONITORING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "mirvod",
                          "monitoring")
DASHBOARD = os.path.join(MONITORING, "grafana-dashboard.json")
ALERT_RULES = os.path.join(MONITORING, "mirvod-alerts.yml")
# Blocks a second from each producer: about 1 MB/s into the tmpfs, which
# holds about four minutes of it.
RATE = 20
TMPFS_BYTES = 256 << 20
PAYLOAD = 16372
# Writes reach the tmpfs as they are made; the run's sidecar and catalog
# add little. The time to full is measured over up to a minute.
FILL_TOLERANCE = 2
# mirvod needs this much of a rising history before it gives a time to full.
FILL_SPAN = 10


def query(expression):
    return {r["metric"].get("producer", ""): float(r["value"][1]) for r in series(expression)}


def series(expression):
    url = f"http://{PROMETHEUS}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
    answer = json.loads(get(url))
    assert answer["status"] == "success", f"{expression}: {answer}"
    return answer["data"]["result"]


def dashboard_queries():
    """Each panel's expressions, with Grafana's variables as Grafana fills them in."""
    with open(DASHBOARD) as f:
        dashboard = json.load(f)
    queries = []
    for panel in dashboard["panels"]:
        assert panel.get("targets"), f"panel {panel['title']!r} has no query"
        for target in panel["targets"]:
            expression = target["expr"].replace("$__rate_interval", "1m").replace("$job", "mirvod")
            queries.append((panel["title"], expression))
    return queries


def check_disk(bed):
    """/status.json's disk: the tmpfs, and a time to full that matches the
    rate at which the producers fill it."""
    status = bed.status()
    disks = status["disk"]
    assert [d["path"] for d in disks] == [bed.data], f"expected the disk of {bed.data}: {disks}"
    disk = disks[0]
    assert set(disk) == {"path", "free_bytes", "total_bytes", "seconds_to_full"}, disk
    assert 0 <= disk["free_bytes"] <= disk["total_bytes"], disk
    if not bed.tmpfs:
        return
    assert disk["total_bytes"] == TMPFS_BYTES, f"expected a tmpfs of {TMPFS_BYTES} bytes: {disk}"
    expected = disk["free_bytes"] / (bed.count * RATE * PAYLOAD)
    seen = disk["seconds_to_full"]
    assert seen is not None and expected / FILL_TOLERANCE < seen < expected * FILL_TOLERANCE, (
        f"expected about {expected:.0f} s to full at {bed.count * RATE * PAYLOAD} bytes/s, "
        f"got {seen} s: {disk}")
    print(f"disk: {disk['free_bytes']} of {disk['total_bytes']} bytes free, full in {seen:.0f} s "
          f"(about {expected:.0f} s at the producers' rate)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testbed", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    prometheus_program = shutil.which("prometheus")
    promtool = shutil.which("promtool")
    if not prometheus_program or not promtool:
        skip("prometheus is not installed (scripts/install-deps monitoring)")

    with ServiceBed(args.testbed, args.build, producers=3, rate=RATE,
                    data_tmpfs=str(TMPFS_BYTES)) as bed:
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
                      f"rule_files: ['{ALERT_RULES}']\n"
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
            # The time to full needs a rising history of its own.
            for title, expression in dashboard_queries():
                wait_until(f"data for the dashboard's {title!r}: {expression}",
                           lambda: series(expression), SCRAPED_LIMIT + FILL_SPAN,
                           lambda seen: len(seen) > 0)
            check_disk(bed)
            rules = wait_until("the alert rules evaluated", alert_rules, SCRAPED_LIMIT,
                               lambda seen: seen and not any(
                                   r["lastEvaluation"].startswith("0001") for r in seen))
            broken = [(r["name"], r["lastError"]) for r in rules if r["health"] != "ok"]
            assert not broken, f"alert rules failing on the scraped series: {broken}"
            firing = [(r["name"], a["labels"]) for r in rules for a in r.get("alerts", [])
                      if r["name"] in ("MirvoProducerDown", "MirvoProducerSilent", "MirvodDown")]
            assert not firing, f"alerts on a healthy service: {firing}"
        except BaseException:
            log.seek(0)
            print("Prometheus's log:\n" + log.read()[-4000:], file=sys.stderr)
            raise
        finally:
            stop_process(prometheus)


def alert_rules():
    answer = json.loads(get(f"http://{PROMETHEUS}/api/v1/rules?type=alert"))
    assert answer["status"] == "success", answer
    return [rule for group in answer["data"]["groups"] for rule in group["rules"]]


def every(values, names):
    return all(name in values for name in names)


if __name__ == "__main__":
    main()
