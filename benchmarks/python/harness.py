"""The measuring harness: timing with adaptive repetition, CPU 0 contention, and the machine,
module and library versions a run is measured on."""

from __future__ import annotations

import datetime
import gc
import hashlib
import importlib.metadata
import itertools
import os
import platform
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import threadpoolctl

import lumivor_core_ext as lc

ROOT = Path(__file__).resolve().parents[2]


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def cpu0_times() -> tuple[float, float] | None:
    """Busy and stolen seconds of CPU 0 since boot, from /proc/stat; None where unreadable."""
    try:
        with open("/proc/stat") as stat:
            for line in stat:
                if line.startswith("cpu0 "):
                    ticks = [int(value) for value in line.split()[1:]]
                    hertz = os.sysconf("SC_CLK_TCK")
                    busy = sum(ticks[:8]) - ticks[3] - ticks[4] - ticks[7]  # less idle, iowait, steal
                    return busy / hertz, ticks[7] / hertz
    except (OSError, ValueError, IndexError):
        pass
    return None


class Contention:
    """Share of CPU 0's time over a stretch that went to other processes or to the hypervisor
    (steal): a sign that a measurement was disturbed. Needs this process pinned to CPU 0."""

    def __init__(self) -> None:
        self.start = cpu0_times()
        self.own = sum(os.times()[:2])
        self.wall = time.perf_counter()

    def shares(self) -> dict[str, float] | None:
        end = cpu0_times()
        if self.start is None or end is None:
            return None
        wall = time.perf_counter() - self.wall
        own = sum(os.times()[:2]) - self.own
        others = max(0.0, (end[0] - self.start[0]) - own) / wall
        return {"others": min(others, 1.0), "steal": (end[1] - self.start[1]) / wall}


DISTURBED = 0.10  # share of CPU 0 taken by others above which a measurement counts as disturbed
RETRY_UNDER_SECONDS = 5.0  # disturbed measurements shorter than this are run once more


# Which clock the reported figures come from: "cpu" (this process's CPU time) or "wall".
CLOCKS = {"cpu": "process CPU time", "wall": "wall-clock time"}


@dataclass
class Timing:
    """Wall-clock and process CPU seconds per item of each round; the median round of the
    reported clock is the figure. Every tool runs one thread here, so on an idle core the two
    agree; when other processes share the core, wall-clock time also counts the time they took,
    and CPU time stays close to the idle figure."""

    per_item: list[float]
    cpu_per_item: list[float]
    calls_per_round: int
    items_per_call: int
    first_call_seconds: float
    clock: str = "cpu"
    cpu0: dict[str, float] | None = None
    attempts: int = 1

    @property
    def reported(self) -> list[float]:
        return self.cpu_per_item if self.clock == "cpu" else self.per_item

    @property
    def median_us(self) -> float:
        return statistics.median(self.reported) * 1e6

    @property
    def others(self) -> float:
        return 0.0 if self.cpu0 is None else self.cpu0["others"]

    def as_dict(self) -> dict[str, Any]:
        return {
            "median_us": self.median_us,
            "min_us": min(self.reported) * 1e6,
            "max_us": max(self.reported) * 1e6,
            "clock": self.clock,
            "wall_median_us": statistics.median(self.per_item) * 1e6,
            "cpu_median_us": statistics.median(self.cpu_per_item) * 1e6,
            "wall_rounds_us": [value * 1e6 for value in self.per_item],
            "cpu_rounds_us": [value * 1e6 for value in self.cpu_per_item],
            "calls_per_round": self.calls_per_round,
            "items_per_call": self.items_per_call,
            "first_call_s": self.first_call_seconds,
            "cpu0_share_others": None if self.cpu0 is None else self.cpu0["others"],
            "cpu0_share_steal": None if self.cpu0 is None else self.cpu0["steal"],
            "attempts": self.attempts,
        }


def measure(
    call: Callable[[Any], Any], inputs: list[Any], items_per_call: int, seconds: float, rounds: int, clock: str = "cpu"
) -> tuple[Timing, Any]:
    """Times call(x) with x cycling through `inputs`. Returns the timing and the first result.

    The first call is a warm-up whose time sets the number of calls per round, so that all
    rounds together take about `seconds`; slow calls get one call per round and three rounds.
    The garbage collector is off while a round runs, as in timeit. When other processes took
    over 10% of CPU 0 meanwhile, a measurement of under 5 s is run once more and the less
    disturbed attempt kept.
    """
    source = itertools.cycle(inputs)
    start = time.perf_counter()
    first_result = call(next(source))
    first = time.perf_counter() - start
    # A calibrating pass for calls too fast for one call to say much.
    calls = 1
    estimate = first
    while estimate * calls < min(0.02, seconds / 4):
        calls *= 4
        start = time.perf_counter()
        for value in itertools.islice(source, calls):
            call(value)
        estimate = (time.perf_counter() - start) / calls
    per_round = seconds / rounds
    calls = max(1, int(per_round / max(estimate, 1e-9)))
    count = rounds if estimate <= per_round else 3

    def attempt() -> Timing:
        per_item, cpu_per_item = [], []
        gc.collect()
        enabled = gc.isenabled()
        gc.disable()
        contention = Contention()
        try:
            for _ in range(count):
                chunk = list(itertools.islice(source, calls))
                cpu_start = time.process_time()
                start = time.perf_counter()
                for value in chunk:
                    call(value)
                wall = time.perf_counter() - start
                cpu = time.process_time() - cpu_start
                per_item.append(wall / (calls * items_per_call))
                cpu_per_item.append(cpu / (calls * items_per_call))
        finally:
            if enabled:
                gc.enable()
        return Timing(per_item, cpu_per_item, calls, items_per_call, first, clock, contention.shares())

    timing = attempt()
    if timing.others > DISTURBED and sum(timing.per_item) * calls * items_per_call < RETRY_UNDER_SECONDS:
        again = attempt()
        timing = min(timing, again, key=lambda t: t.others)
        timing.attempts = 2
    return timing, first_result


def machine_info() -> dict[str, Any]:
    info: dict[str, Any] = {
        "platform": platform.platform(),
        "python": sys.version.split()[0],
        "cpu_count": os.cpu_count(),
        "affinity": sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "load_average_at_start": list(os.getloadavg()),
        "thread_variables": {
            name: os.environ.get(name)
            for name in (
                "OMP_NUM_THREADS",
                "OPENBLAS_NUM_THREADS",
                "MKL_NUM_THREADS",
                "OPENBLAS_CORETYPE",
                "OPENBLAS_L2_SIZE",
            )
        },
    }
    try:
        cpuinfo = Path("/proc/cpuinfo").read_text()
        for line in cpuinfo.splitlines():
            if line.startswith("model name"):
                info["cpu"] = line.split(":", 1)[1].strip()
                break
        flags = next((line.split(":", 1)[1].split() for line in cpuinfo.splitlines() if line.startswith("flags")), [])
        info["cpu_simd_flags"] = [
            flag for flag in ("sse4_2", "avx", "avx2", "fma", "avx512f", "avx512bw", "avx512_vnni") if flag in flags
        ]
    except OSError:
        info["cpu"] = platform.processor()
    caches = {}
    for index in sorted(Path("/sys/devices/system/cpu/cpu0/cache").glob("index*")):
        try:
            level = (index / "level").read_text().strip()
            kind = (index / "type").read_text().strip()
            caches[f"L{level} {kind}"] = (index / "size").read_text().strip()
        except OSError:
            pass
    info["caches_cpu0"] = caches
    return info


def module_info() -> dict[str, Any]:
    path = Path(lc.__file__)
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    return {
        "version": getattr(lc, "__version__", "?"),
        "file": str(path),
        "sha256": digest,
        "modified": datetime.datetime.fromtimestamp(path.stat().st_mtime, datetime.timezone.utc).isoformat(
            timespec="seconds"
        ),
    }


def package_versions() -> dict[str, str]:
    versions = {}
    for name in (
        "numpy",
        "scipy",
        "faiss-cpu",
        "usearch",
        "numkong",
        "scikit-learn",
        "msgpack",
        "matplotlib",
        "threadpoolctl",
        "lumivor-core",
    ):
        try:
            versions[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            versions[name] = "not installed"
    return versions


def library_details() -> dict[str, Any]:
    details: dict[str, Any] = {}
    try:
        import faiss

        details["faiss_compile_options"] = faiss.get_compile_options().strip()
    except Exception as error:
        details["faiss_compile_options"] = f"unavailable: {error}"
    try:
        from usearch.index import Index, MetricKind

        details["usearch_kernel"] = Index(ndim=384, metric=MetricKind.L2sq, dtype="f32").hardware_acceleration
    except Exception as error:
        details["usearch_kernel"] = f"unavailable: {error}"
    details["threadpools"] = [
        {key: pool.get(key) for key in ("internal_api", "version", "num_threads", "architecture", "threading_layer")}
        | {"library": Path(pool["filepath"]).name}
        for pool in threadpoolctl.threadpool_info()
    ]
    return details


def git_state() -> dict[str, Any]:
    def run(*args: str) -> str:
        try:
            return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True, timeout=10).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            return ""

    return {
        "commit": run("rev-parse", "HEAD"),
        "branch": run("rev-parse", "--abbrev-ref", "HEAD"),
        "dirty": bool(run("status", "--porcelain", "--untracked-files=no")),
    }
