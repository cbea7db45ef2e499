"""The counting mode: figures per request that do not depend on how fast or
how busy the machine is.

- tessel's own instructions per request, per scenario: callgrind over a
  fixed number of requests on one worker (callgrind_count.py);
- each server's CPU time per request (user and system, from the utime and
  stime of /proc/PID/stat over every process of the server), the median of
  interleaved rounds (every server in turn, round after round) of bounded
  wrk runs, with the half range; and its system calls per request (the
  raw_syscalls:sys_enter tracepoint counted by `perf stat` over the server's
  processes, or `strace -c -f` where perf cannot) over one more run.

`bench/run count` runs it alone and writes results/counts.md; `make bench`
runs it first and puts its table before the load table. BENCH_COUNT_BASELINE
names another tessel binary (an older build) whose instructions are counted
beside, as "before"; BENCH_COUNT_REQUESTS and BENCH_COUNT_DURATION set the
request count and the length of the wrk runs, BENCH_COUNT_ROUNDS the
rounds of the CPU runs (3)."""

import os
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

import callgrind_count
import lineup
import load
import machine
import procs
import runs
import site_files

log = runs.log
CLOSE_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "conf", "connection_close.lua")

# Instructions and heap allocations per request: (key, label, path, a new
# connection per request, a browser's head instead of wrk's two lines:
# conf/browser-head.txt, one more field after them or "").
INSTRUCTION_SCENARIOS = [
    ("home", 'GET "/" keep-alive', "/", False, False, ""),
    ("home_browser", 'GET "/" keep-alive, browser head', "/", False, True, ""),
    ("tidepool", 'GET "/tidepool" keep-alive', "/tidepool", False, False, ""),
    ("ostrel", 'GET "/ostrel" keep-alive', "/ostrel", False, False, ""),
    ("not_found", "GET of the not-found page keep-alive", "/lumenray", False, False, ""),
    ("css", "100 KiB stylesheet keep-alive", "/pkg/tessel.css", False, False, ""),
    ("css_browser", "100 KiB stylesheet keep-alive, browser head", "/pkg/tessel.css", False, True, ""),
    ("file", "1 MiB file keep-alive", "/pkg/tessel.wasm", False, False, ""),
    ("not_modified", "stylesheet, If-None-Match: * (304)", "/pkg/tessel.css", False, False, "If-None-Match: *"),
    ("range", "1 MiB file, Range: bytes=0-1023 (206)", "/pkg/tessel.wasm", False, False, "Range: bytes=0-1023"),
    ("close", 'GET "/" new connection per request', "/", True, False, ""),
]
# CPU and system calls per request, every server: (key, label, path, connections, script).
PROCESS_SCENARIOS = [
    ("root_64", 'GET "/" keep-alive, 64 connections', "/", 64, None),
    ("root_512", 'GET "/" keep-alive, 512 connections', "/", 512, None),
    ("css", "100 KiB stylesheet, keep-alive, 64 connections", "/pkg/tessel.css", 64, None),
    ("close", 'GET "/" new connection per request, 64 connections', "/", 64, CLOSE_SCRIPT),
]
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# Targets per scenario: tessel's own instructions per request, and the C and
# C++ libraries' instructions per request.
OWN_TARGETS = {"home": 5200, "home_browser": 6000, "tidepool": 6000, "ostrel": 6000, "not_found": 6000}
LIBRARY_TARGETS = {"css_browser": 1200}


def settings():
    quick = os.environ.get("BENCH_QUICK") == "1"
    return {"quick": quick,
            "requests": int(os.environ.get("BENCH_COUNT_REQUESTS", "200" if quick else "1000")),
            "duration": int(os.environ.get("BENCH_COUNT_DURATION", "1" if quick else "2")),
            # Interleaved rounds of the CPU runs (every server in turn, round after round).
            "rounds": max(1, int(os.environ.get("BENCH_COUNT_ROUNDS", "1" if quick else "3"))),
            "baseline": os.environ.get("BENCH_COUNT_BASELINE") or None,
            # What the baseline binary is, for the results (a commit, say).
            "baseline_name": os.environ.get("BENCH_COUNT_BASELINE_NAME") or None,
            "keep": os.environ.get("BENCH_KEEP") == "1"}


def cpu_ticks(pids):
    """(user, system) clock ticks so far, summed over the processes (each
    process's figures cover all of its threads)."""
    user = system = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        user += int(fields[11])  # utime: field 14 of stat, the 12th after the name
        system += int(fields[12])
    return user, system


class SyscallCounter:
    """Counts the system calls of a set of processes (all their threads)
    from start() to stop()."""

    def __init__(self, pids, scratch):
        self.pids = pids
        self.out = os.path.join(scratch, f"syscalls-{pids[0]}.txt")
        self.process = None
        self.tool = "perf" if shutil.which("perf") and self._perf_works() else "strace"

    @staticmethod
    def _perf_works():
        try:
            done = subprocess.run(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "--", "true"],
                                  capture_output=True, text=True, timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            return False
        return done.returncode == 0 and "raw_syscalls" in done.stderr and "not supported" not in done.stderr

    def start(self):
        if self.tool == "perf":
            argv = ["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", self.out,
                    "-p", ",".join(str(p) for p in self.pids)]
        else:
            argv = ["strace", "-c", "-f", "-o", self.out] + [a for p in self.pids for a in ("-p", str(p))]
        self.process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # attached before the load begins

    def stop(self):
        """The number of system calls counted, or None."""
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            procs.stop(self.process, grace=2.0)
        try:
            with open(self.out) as f:
                text = f.read()
        except OSError:
            return None
        if self.tool == "perf":
            for line in text.splitlines():
                fields = line.split(",")
                if len(fields) > 2 and "raw_syscalls:sys_enter" in fields[2] and fields[0].strip().isdigit():
                    return int(fields[0])
            return None
        m = re.search(r"^[-\d.\s]*?\s(\d+)\s+(?:\d+\s+)?total\s*$", text, re.M)
        return int(m.group(1)) if m else None


def process_figures(server, scenario, client_cores, duration, scratch, notes, count_calls):
    """CPU per request of one server over one bounded wrk run and, with
    `count_calls`, its system calls per request over a second run of the same
    length under the system call counter (which slows the server, so the CPU
    figure comes from the run without it)."""
    key, label, path, connections, script = scenario
    url = f"http://{server.host}:{server.port}{path}"
    calls = counted = counter = None
    try:
        load.wrk(url, connections, 1, client_cores, script)  # warm-up
        pids = server.pids()
        before = cpu_ticks(pids)
        report = load.wrk(url, connections, duration, client_cores, script)
        after = cpu_ticks(server.pids())
        if count_calls:
            counter = SyscallCounter(server.pids(), scratch)
            counter.start()
            counted = load.wrk(url, connections, duration, client_cores, script)
            calls = counter.stop()
    except RuntimeError as error:
        notes.add(f"{server.name}, {label}: a counting run failed: {str(error).splitlines()[0]}")
        return None
    requests = report["requests"]
    if requests == 0:
        return None
    user = (after[0] - before[0]) / CLOCK_TICKS
    system = (after[1] - before[1]) / CLOCK_TICKS
    bad = report["errors"] + report["non_2xx"] + (counted["errors"] + counted["non_2xx"] if counted else 0)
    if bad:
        notes.add(f"{server.name}, {label}: {bad} failed answers in the counting runs")
    figures = {"requests": requests, "rps": report["rps"],
               "user_us": user / requests * 1e6, "system_us": system / requests * 1e6,
               "cpu_us": (user + system) / requests * 1e6}
    if count_calls:
        figures["syscalls"] = calls / counted["requests"] if calls is not None and counted["requests"] else None
        figures["syscall_tool"] = counter.tool
    return figures


def summary(rounds):
    """One server's figures in one scenario over the rounds: the median of
    each CPU figure with its half range relative to it ("cpu_spread"), and
    the system calls of the round that counted them."""
    done = [r for r in rounds if r]
    if not done:
        return None
    out = {"rounds": rounds}
    for field in ("cpu_us", "user_us", "system_us", "rps"):
        values = sorted(r[field] for r in done)
        out[field] = statistics.median(values)
        if field == "cpu_us":
            out["cpu_spread"] = (values[-1] - values[0]) / 2 / out[field] if out[field] else 0.0
    counted = [r for r in done if "syscalls" in r]
    out["syscalls"] = counted[0]["syscalls"] if counted else None
    return out


def instruction_figures(binary, site, core, scratch, count, notes):
    results = {}
    for key, label, path, new_connections, browser_head, extra_field in INSTRUCTION_SCENARIOS:
        try:
            figures = callgrind_count.own_instructions(binary, site, core, scratch, key, path, count, new_connections,
                                                       browser_head, extra_field)
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
            notes.add(f"tessel, {label}: callgrind count failed: {error}")
            continue
        results[key] = figures
        log(f"  instructions  {label:<42} own {figures['own']:8.0f}  libraries {figures['libraries']:7.0f}"
            f"  allocations {figures['allocations']:5.2f}  statuses {figures['statuses']}")
    return results


def measure(binaries, site, server_list, server_cores, client_cores, config, scratch, notes):
    """Both kinds of figures; the servers of `server_list` are running."""
    raw = {"instructions": {}, "process": {}}
    if shutil.which("valgrind"):
        log("bench: instructions per request (callgrind, one worker)")
        raw["instructions"] = instruction_figures(binaries.tessel, site, server_cores[0], scratch,
                                                  config["requests"], notes)
        if config.get("baseline"):
            log(f"bench: the same for the baseline {config['baseline']}")
            raw["baseline_instructions"] = instruction_figures(os.path.abspath(config["baseline"]), site,
                                                               server_cores[0], os.path.join(scratch, "baseline"),
                                                               config["requests"], notes)
    else:
        notes.add("valgrind is missing: no instruction counts (scripts/install-deps bench)")
    log(f"bench: CPU time per request ({config['rounds']} interleaved rounds) and system calls per request")
    rounds = {}
    for round_index in range(config["rounds"]):
        for scenario in PROCESS_SCENARIOS:
            for server in server_list:
                figures = process_figures(server, scenario, client_cores, config["duration"], scratch, notes,
                                          count_calls=round_index == 0)
                rounds.setdefault(scenario[0], {}).setdefault(server.name, []).append(figures)
                if figures:
                    calls = figures.get("syscalls")
                    log(f"  round {round_index + 1}  {scenario[1]:<52} {server.name:<7} {figures['cpu_us']:6.2f} us"
                        f" CPU ({figures['user_us']:.2f} user) per request"
                        + (f", {calls:.2f} system calls" if calls is not None else ""))
    for key, per_server in rounds.items():
        raw["process"][key] = {name: summary(runs) for name, runs in per_server.items()}
    return raw


# Server CPU per request of the page scenarios: at most these times the
# ceiling's, and the best peer's.
CPU_TARGET_KEYS = ("root_64", "root_512")
CPU_TARGET_CEILING, CPU_TARGET_PEER = 1.08, 0.8


def cpu_target(key, per_server):
    """(target text, met text) of a CPU row; empty where the row has no target."""
    if key not in CPU_TARGET_KEYS:
        return "", ""
    target = f"<= {CPU_TARGET_CEILING} x ceiling, <= {CPU_TARGET_PEER} x peer"
    cpu = {name: f["cpu_us"] for name, f in per_server.items() if f}
    peers = [cpu[n] for n in ("nginx", "h2o") if n in cpu]
    if "tessel" not in cpu or "ceiling" not in cpu or not peers:
        return target, "-"
    to_ceiling, to_peer = cpu["tessel"] / cpu["ceiling"], cpu["tessel"] / min(peers)
    missed = [f"{to_ceiling:.2f} x ceiling"] if to_ceiling > CPU_TARGET_CEILING else []
    missed += [f"{to_peer:.2f} x peer"] if to_peer > CPU_TARGET_PEER else []
    return target, "met" if not missed else "MISSED (" + ", ".join(missed) + ")"


def _cell(value, digits=2):
    return "-" if value is None else f"{value:.{digits}f}"


def table(raw, names):
    """Two Markdown tables: tessel's instructions, then CPU and calls per server."""
    baseline = raw.get("baseline_instructions") or {}
    lines = ["| scenario | tessel's own instructions / request | target | met | C and C++ libraries | "
             "heap allocations / request | " + ("baseline's own | baseline's libraries | baseline's allocations | "
                                                if baseline else "") + "statuses |",
             "|---|---:|---|---|---:|---:|" + ("---:|---:|---:|" if baseline else "") + "---|"]

    def allocations(figures):
        value = figures.get("allocations")
        return "-" if value is None else f"{value:.2f}"


    def libraries(figures):
        # Negative when the two runs took different paths (a file copied in one, sent by sendfile in the other).
        return f"{figures['libraries']:.0f}" if figures["libraries"] >= 0 else "varies"

    for key, label, *_ in INSTRUCTION_SCENARIOS:
        figures = raw["instructions"].get(key)
        if figures:
            statuses = ", ".join(f"{n} x {s}" for s, n in sorted(figures["statuses"].items()))
            own_target, library_target = OWN_TARGETS.get(key), LIBRARY_TARGETS.get(key)
            target = (f"<= {own_target} own" if own_target else f"<= {library_target} libraries"
                      if library_target else "")
            met = ""
            if own_target:
                met = "met" if figures["own"] <= own_target else f"MISSED ({figures['own']:.0f})"
            elif library_target:
                met = "met" if 0 <= figures["libraries"] <= library_target else f"MISSED ({libraries(figures)})"
            old = baseline.get(key)
            before = (f"{old['own']:.0f} | {libraries(old)} | {allocations(old)} | " if old else "- | - | - | ") \
                if baseline else ""
            lines.append(f"| {label} | {figures['own']:.0f} | {target} | {met} | "
                         f"{libraries(figures)} | {allocations(figures)} | {before}{statuses} |")
    parts = [p for p, _ in callgrind_count.PARTS] + ["other"]
    keys = [k for k, *_ in INSTRUCTION_SCENARIOS if raw["instructions"].get(k, {}).get("own_by_part")]
    if keys:
        lines += ["", "Where tessel's own instructions per request go:", "",
                  "| part | " + " | ".join(k for k in keys) + " |", "|---|" + "---:|" * len(keys)]
        for part in parts:
            cells = [f"{raw['instructions'][k]['own_by_part'].get(part, 0):.0f}" for k in keys]
            lines.append(f"| {part} | " + " | ".join(cells) + " |")
    lines += ["", "| scenario | per request | " + " | ".join(names) + " | target | met |",
              "|---|---|" + "---:|" * len(names) + "---|---|"]
    for key, label, _, _, _ in PROCESS_SCENARIOS:
        per_server = raw["process"].get(key, {})
        rows = [("CPU, µs (user + system)", lambda f: f"{f['cpu_us']:.2f} ±{100 * f.get('cpu_spread', 0):.0f}% "
                                                      f"({f['user_us']:.2f} + {f['system_us']:.2f})"),
                ("system calls", lambda f: _cell(f["syscalls"]))]
        for index, (what, show) in enumerate(rows):
            cells = [show(per_server[n]) if per_server.get(n) else "-" for n in names]
            target, met = cpu_target(key, per_server) if index == 0 else ("", "")
            lines.append(f"| {label} | {what} | " + " | ".join(cells) + f" | {target} | {met} |")
    return "\n".join(lines)


def run(args):
    """`bench/run count`: the servers side by side as in the main mode, counted only."""
    config = settings()
    began = time.monotonic()
    k, server_cores, client_cores = machine.core_split()
    description = machine.describe(args.repo, k, server_cores, client_cores)
    log("bench count: " + "; ".join(f"{key} {value}" for key, value in description.items() if key != "compiler"))
    scratch = tempfile.mkdtemp(prefix="tessel-count-")
    notes = set()
    server_list = []
    failed = True
    try:
        site, peer_root, answers, tessel = lineup.prepare(args.binaries, scratch, server_cores)
        server_list = [tessel] + lineup.servers_for(args.binaries, scratch, server_cores, k,
                                                    (site, peer_root, answers), names=lineup.NAMES[1:])
        lineup.start_all(server_list, notes, log)
        raw = measure(args.binaries, site, server_list, server_cores, client_cores, config, scratch, notes)
        failed = False
    finally:
        lineup.stop_all(server_list)
        runs.remove_scratch(scratch, config["keep"] or failed)
    text = table(raw, [s.name for s in server_list])
    elapsed = time.monotonic() - began
    runs.print_report(text, notes)
    lines = [f"instructions: callgrind, tessel on one processor (one worker), {config['requests']} and "
             f"{2 * config['requests']} requests one at a time; the difference over {config['requests']}",
             f"CPU: the median of {config['rounds']} interleaved rounds (every server in turn) of one "
             f"{config['duration']} s wrk run each after a 1 s warm-up, ± half the range over the rounds; servers on "
             f"the server cores as in the main table; calls counted in one more run of the same length",
             f"whole run: {elapsed / 60:.1f} min"]
    if config.get("baseline"):
        lines.insert(1, f"baseline: {config.get('baseline_name') or config['baseline']}, counted the same way "
                        f"in the same run")
    legend = ("tessel's own instructions: those executed in the tessel binary (the templates of the C++ library "
              "it inlines included); the C and C++ libraries (memcpy, locks, the clock) are counted apart; the "
              "kernel's work is not seen by callgrind and is in the CPU rows as system time.")
    path = runs.write_results(args.results, "counts", "Counts per request", description, lines, legend, text,
                              notes, {"config": config, "raw": raw})
    log(f"bench: written to {path} ({elapsed / 60:.1f} min)")
