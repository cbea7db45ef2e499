"""The machine a run is on: the split of cores between the servers and the
load generator, and the description written beside the results."""

import os
import platform
import re
import subprocess
import time


def core_split():
    """(K, server cores, client cores): K is a third of the usable cores, at
    least 1; the load generator gets the rest (or shares the only core)."""
    cores = sorted(os.sched_getaffinity(0))
    k = max(1, len(cores) // 3)
    return k, cores[:k], cores[k:] or cores


def _first_line(argv):
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "unavailable"
    text = (result.stdout + result.stderr).strip()
    return text.splitlines()[0] if text else "unavailable"


def _cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def _memory_gib():
    try:
        with open("/proc/meminfo") as f:
            kib = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1))
        return f"{kib / 1048576:.1f} GiB"
    except (OSError, AttributeError):
        return "unknown"


def _ranges(cores):
    out, start = [], None
    for i, core in enumerate(cores):
        if start is None:
            start = core
        if i + 1 == len(cores) or cores[i + 1] != core + 1:
            out.append(str(start) if start == core else f"{start}-{core}")
            start = None
    return ",".join(out)


def describe(repo, k, server_cores, client_cores):
    commit = _first_line(["git", "-C", repo, "rev-parse", "--short", "HEAD"])
    dirty = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    return {
        "cpu": f"{_cpu_model()}, {len(os.sched_getaffinity(0))} usable cores (nproc)",
        "memory": _memory_gib(),
        "kernel": f"{platform.system()} {platform.release()}",
        "K": k,
        "server cores": _ranges(server_cores),
        "load-generator cores": _ranges(client_cores),
        "tessel": f"commit {commit}{' with local changes' if dirty else ''}",
        "nginx": _first_line(["nginx", "-v"]),
        "h2o": _first_line(["h2o", "--version"]),
        "wrk": _first_line(["wrk", "-v"]).split(" Copyright")[0],
        "compiler": _first_line(["c++", "--version"]),
        # Other work on the machine shows up as noise in every figure.
        "load average at start": " ".join(f"{x:.2f}" for x in os.getloadavg()),
    }


def cpu_times():
    """The machine's CPU time so far, summed over its processors, as the
    fields of the first line of /proc/stat (user, nice, system, idle, iowait,
    irq, softirq, steal, ...); None where there is no such file."""
    try:
        with open("/proc/stat") as f:
            fields = f.readline().split()
    except OSError:
        return None
    if not fields or fields[0] != "cpu":
        return None
    return [int(x) for x in fields[1:]]


def steal_share(before, after):
    """The share of the CPU time between two cpu_times() readings that the
    hypervisor gave to other guests (steal), or None when it is not known."""
    if before is None or after is None or len(before) < 8 or len(after) < 8:
        return None
    # guest and guest_nice (fields 9 and 10) are already counted in user and nice.
    spent = [b - a for a, b in zip(before[:8], after[:8])]
    total = sum(spent)
    return spent[7] / total if total > 0 else None


def _per_cpu_times():
    """{processor: (busy, total)} jiffies from the cpuN lines of /proc/stat."""
    out = {}
    try:
        with open("/proc/stat") as f:
            for line in f:
                fields = line.split()
                if fields and fields[0].startswith("cpu") and fields[0][3:].isdigit():
                    values = [int(x) for x in fields[1:9]]
                    idle = values[3] + values[4]  # idle and iowait
                    out[int(fields[0][3:])] = (sum(values) - idle, sum(values))
    except OSError:
        pass
    return out


def cpu_busy():
    """A reading of every processor's busy and total time, for busy_between()."""
    return _per_cpu_times()


def busy_between(before, after):
    """{processor: the share of the time between two cpu_busy() readings it
    spent busy} (steal included: a processor the hypervisor takes is not free
    either)."""
    shares = {}
    for cpu, (busy, total) in after.items():
        if cpu in before and total > before[cpu][1]:
            shares[cpu] = (busy - before[cpu][0]) / (total - before[cpu][1])
    return shares


def busy_shares(seconds):
    """{processor: the share of the next `seconds` it spent busy}."""
    before = cpu_busy()
    time.sleep(seconds)
    return busy_between(before, cpu_busy())
