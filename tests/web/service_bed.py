"""A running mirvod draining mirvo-produce hosts on the test bed.

Runs inside `testbed enter`: hosts 1..N are producers, host N+1 the
service. After start() this process lives in the service host's network
namespace, so the service's loopback (its HTTP endpoint, and whatever the
test starts beside it) is the test's loopback.
"""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.request

# The wait and the service's limits are shared with the other tests of mirvod.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import service_limits as limits  # noqa: E402
from wait_until import wait_until  # noqa: E402,F401 (for the tests beside this file)

SKIP = 77
CLONE_NEWNET = 0x40000000
CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MNT_DETACH = 2
HTTP = "127.0.0.1:9464"
# Each producer's time-out in mirvod's configuration, seconds.
TIMEOUT = 10


def skip(why):
    print("skipped: " + why, file=sys.stderr)
    sys.exit(SKIP)


def get(url, limit=limits.HTTP_LIMIT):
    with urllib.request.urlopen(url, timeout=limit) as response:
        return response.read().decode()


def stop_process(process, limit=10):
    """Ends a child we started, by its pid: SIGTERM, then SIGKILL."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(limit)


class ServiceBed:
    def __init__(self, testbed, build_dir, producers, rate=200, absent=0, data_tmpfs=None):
        """`absent` more producers are configured on addresses of the bed
        where no host answers. data_tmpfs: a size ("256m") to keep the runs
        on a tmpfs of their own, where nothing else writes; self.tmpfs says
        whether one was had."""
        self.testbed = testbed
        self.tools = os.path.join(build_dir, "tools")
        self.count = producers
        self.rate = rate
        self.names = [f"daq-{i}" for i in range(1, producers + 1)]
        self.absent = [f"gone-{i}" for i in range(1, absent + 1)]
        self.dir = tempfile.mkdtemp(prefix="mirvo-web-")
        self.bed_dir = os.path.join(self.dir, "bed")
        os.mkdir(self.bed_dir)
        self.producers = {}
        self.service = None
        self.bed_up = False
        self.data_tmpfs = data_tmpfs
        self.data = os.path.join(self.dir, "data")
        self.tmpfs = False

    def bed(self, *args, check=True):
        run = subprocess.run([self.testbed, *args], capture_output=True, text=True, timeout=60)
        if run.returncode == SKIP:
            skip(run.stderr.strip())
        if check and run.returncode != 0:
            raise AssertionError(f"testbed {' '.join(args)}: {run.stderr.strip()}")
        return run

    def start(self):
        if os.environ.get("MIRVO_TESTBED_UNAVAILABLE"):
            skip(os.environ["MIRVO_TESTBED_UNAVAILABLE"])
        self.bed("up", self.bed_dir, str(self.count + 1))
        self.bed_up = True
        for i, name in enumerate(self.names, start=1):
            self.start_producer(i)
        self.enter(self.count + 1)
        if self.data_tmpfs:
            self.mount_data()
        config = os.path.join(self.dir, "mirvod.toml")
        with open(config, "w") as out:
            out.write(f'data_dir = "{self.data}"\nhttp = "{HTTP}"\n')
            for i, name in enumerate(self.names, start=1):
                out.write(f'[[producer]]\nname = "{name}"\nhost = "198.18.0.{i}"\n'
                          f'verify = "stamps"\ntimeout = {TIMEOUT}\n')
            for i, name in enumerate(self.absent, start=self.count + 2):
                out.write(f'[[producer]]\nname = "{name}"\nhost = "198.18.0.{i}"\n'
                          f'timeout = {TIMEOUT}\n')
        self.service_log = open(os.path.join(self.dir, "mirvod.log"), "w+")
        self.service = subprocess.Popen([os.path.join(self.tools, "mirvod"), "--config", config],
                                        stdin=subprocess.DEVNULL, stdout=self.service_log,
                                        stderr=subprocess.STDOUT)
        wait_until("every producer streaming into mirvod", self.states,
                   limits.START_PAUSE + limits.reach_limit(TIMEOUT),
                   lambda seen: seen and all(seen.get(name) == "streaming" for name in self.names))
        return self

    def mount_data(self):
        """A tmpfs at the data directory, in a mount namespace of this
        process's own (mirvod inherits it); none where it is refused."""
        os.mkdir(self.data)
        libc = ctypes.CDLL(None, use_errno=True)
        if (libc.unshare(CLONE_NEWNS) != 0
                or libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0):
            print(f"no mount namespace here ({os.strerror(ctypes.get_errno())}): "
                  "the runs go to the machine's disk", file=sys.stderr)
            return
        if libc.mount(b"mirvo-web", self.data.encode(), b"tmpfs", 0,
                      f"size={self.data_tmpfs}".encode()) != 0:
            print(f"cannot mount a tmpfs ({os.strerror(ctypes.get_errno())}): "
                  "the runs go to the machine's disk", file=sys.stderr)
            return
        self.tmpfs = True

    def states(self):
        status = self.status()
        return {p["name"]: p["state"] for p in status["producers"]} if status else None

    def start_producer(self, host):
        log = open(os.path.join(self.dir, f"producer{host}.log"), "w")
        # testbed exec ends in an exec of the producer: the pid is the producer's.
        self.producers[host] = subprocess.Popen(
            [self.testbed, "exec", self.bed_dir, str(host), os.path.join(self.tools, "mirvo-produce"),
             "--blocks", "0", "--rate", str(self.rate), "--wait", "60"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def stop_producer(self, host):
        stop_process(self.producers[host])

    def signal_producer(self, host, number):
        self.producers[host].send_signal(number)

    def stop_service(self):
        stop_process(self.service)

    def enter(self, host):
        with open(os.path.join(self.bed_dir, f"host{host}.pid")) as f:
            pid = int(f.read())
        fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into the service host")
        finally:
            os.close(fd)

    def status(self):
        try:
            return json.loads(get(f"http://{HTTP}/status.json"))
        except OSError:
            return None

    def log(self):
        self.service_log.seek(0)
        return self.service_log.read()

    def close(self):
        stop_process(self.service)
        for process in self.producers.values():
            stop_process(process)
        if self.bed_up:
            self.bed("down", self.bed_dir, check=False)
        if self.tmpfs:
            ctypes.CDLL(None, use_errno=True).umount2(self.data.encode(), MNT_DETACH)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            if self.service is not None:
                print("mirvod's log:\n" + self.log(), file=sys.stderr)
            self.close()
            raise

    def __exit__(self, *exc):
        if exc[0] is not None and self.service is not None:
            print("mirvod's log:\n" + self.log(), file=sys.stderr)
        self.close()
