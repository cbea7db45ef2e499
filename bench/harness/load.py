"""Load runs with wrk: one warm-up and one measured run of a scenario against
one server, and the figures parsed from wrk's report."""

import re
import subprocess

import procs

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def _milliseconds(text):
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(number) * _UNITS[unit]


def parse_report(text):
    """Requests per second, latency percentiles (ms), request and error counts."""
    result = {"rps": None, "latency_ms": {}, "requests": 0, "errors": 0, "non_2xx": 0}
    if m := re.search(r"Requests/sec:\s+([\d.]+)", text):
        result["rps"] = float(m.group(1))
    if m := re.search(r"(\d+) requests in", text):
        result["requests"] = int(m.group(1))
    for m in re.finditer(r"^\s+(50|75|90|99)%\s+([\d.]+(?:us|ms|s|m))\s*$", text, re.M):
        result["latency_ms"][m.group(1)] = _milliseconds(m.group(2))
    if m := re.search(r"^p99\.9 latency: (\d+) us$", text, re.M):  # from the scenario's Lua script
        result["latency_ms"]["99.9"] = int(m.group(1)) / 1000
    if m := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text):
        result["errors"] = sum(int(g) for g in m.groups())
    if m := re.search(r"Non-2xx or 3xx responses: (\d+)", text):
        result["non_2xx"] = int(m.group(1))
    return result


def wrk(url, connections, duration, cores, script=None):
    """One wrk run on the client cores; wrk stops by itself after `duration`
    seconds and is killed if it has not ended well after that."""
    threads = max(1, min(len(cores), connections))
    argv = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{duration}s",
            "--timeout", "2s", "--latency"]
    if script:
        argv += ["-s", script]
    argv.append(url)
    process = procs.spawn(argv, cores, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        output, _ = process.communicate(timeout=duration + 20)
    except subprocess.TimeoutExpired:
        procs.stop(process, grace=2.0)
        raise RuntimeError(f"wrk did not finish: {' '.join(argv)}")
    report = parse_report(output)
    if report["rps"] is None:
        raise RuntimeError(f"no figures from wrk ({' '.join(argv)}):\n{output}")
    report["output"] = output
    return report


def measure(port, scenario, cores, duration, warmup, host="127.0.0.1"):
    """A warm-up run, then the measured one."""
    url = f"http://{host}:{port}{scenario['path']}"
    if warmup > 0:
        wrk(url, scenario["connections"], warmup, cores, scenario.get("script"))
    return wrk(url, scenario["connections"], duration, cores, scenario.get("script"))
