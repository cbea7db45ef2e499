"""`bench/run small`: the servers on a machine of two processors. Every
server is pinned to one processor (tessel sizes itself to one worker from its
affinity, nginx gets one worker process, h2o one thread, the ceiling server
one thread) and wrk to one other; rounds interleave the servers as in the
main table. Writes bench/results/small.md and small.json."""

import os
import tempfile
import time

import counting
import lineup
import load
import machine
import report
import runs

HERE = os.path.dirname(os.path.abspath(__file__))
CLOSE_SCRIPT = os.path.join(HERE, "..", "conf", "connection_close.lua")
SCENARIOS = [
    {"key": "root_64", "label": 'GET "/" keep-alive, 64 connections', "short": 'GET "/", 64 connections',
     "path": "/", "connections": 64, "targets": [("min", 1.25, "peer")]},
    {"key": "close", "label": 'GET "/" new connection per request, 64 connections',
     "short": "new connection per request", "path": "/", "connections": 64, "script": CLOSE_SCRIPT,
     "targets": [("min", 1.0, "peer")]},
    {"key": "css", "label": "100 KiB stylesheet, keep-alive, 64 connections", "short": "100 KiB stylesheet",
     "path": "/pkg/tessel.css", "connections": 64},
]
LATENCY_ROWS = [("root_64", "50"), ("root_64", "99"), ("close", "99"), ("css", "99")]
STEAL_WARNING = 0.05
log = runs.log


def settings():
    """Five rounds of 3 s runs by default (about 4 minutes): a median of five
    shrugs off a round in which other work landed on one of the two
    processors."""
    config = runs.mode_settings()
    if not config["quick"]:
        config["rounds"] = int(os.environ.get("BENCH_ROUNDS", "5"))
        config["duration"] = int(os.environ.get("BENCH_DURATION", "3"))
    return config


def choose_processors(cores):
    """(server processor, wrk processor, their busy shares): the least busy
    processor, over one second before the run, of the main run's server cores
    and of its load-generator cores; BENCH_SMALL_CPUS=S,C names them instead."""
    chosen = os.environ.get("BENCH_SMALL_CPUS")
    busy = machine.busy_shares(1.0)
    if chosen:
        server, client = (int(x) for x in chosen.split(","))
        if server == client or server not in cores or client not in cores:
            raise SystemExit(f"bench small: BENCH_SMALL_CPUS={chosen} must name two processors of "
                             f"{machine._ranges(cores)}")
    else:
        if len(cores) < 2:
            raise SystemExit("bench small: needs two usable processors")
        _, server_cores, client_cores = machine.core_split()
        idlest = (lambda group: min(group, key=lambda cpu: (busy.get(cpu, 1.0), cpu)))
        server, client = idlest(server_cores), idlest(client_cores)
    return server, client, {cpu: busy.get(cpu) for cpu in (server, client)}


def measure(server, scenario, server_cpu, client_cpu, config, notes):
    """One warm-up and one measured wrk run, with the server's CPU time over
    the measured one (per request, and as a share of the wall time) and how
    busy its processor was with anything else meanwhile; None after a
    failure (noted)."""
    where = f"{server.name}, {scenario['label']}"
    if server.process is None or server.process.poll() is not None:
        notes.add(f"{where}: the server had exited; the cell is missing")
        return None
    url = f"http://{server.host}:{server.port}{scenario['path']}"
    try:
        load.wrk(url, scenario["connections"], config["warmup"], [client_cpu], scenario.get("script"))
        ticks_before, busy_before, began = counting.cpu_ticks(server.pids()), machine.cpu_busy(), time.monotonic()
        result = load.wrk(url, scenario["connections"], config["duration"], [client_cpu], scenario.get("script"))
        ticks_after, busy_after, wall = counting.cpu_ticks(server.pids()), machine.cpu_busy(), \
            time.monotonic() - began
    except RuntimeError as error:
        notes.add(f"{where}: a run failed: {str(error).splitlines()[0]}")
        log(f"  {where}: failed ({error})")
        return None
    bad = result["errors"] + result["non_2xx"]
    if bad:
        notes.add(f"{where}: {result['errors']} socket errors, {result['non_2xx']} answers other than "
                  f"2xx/3xx in a round")
    server_seconds = (sum(ticks_after) - sum(ticks_before)) / counting.CLOCK_TICKS
    figures = {k: result[k] for k in ("rps", "latency_ms", "requests", "errors", "non_2xx")}
    figures["cpu_us"] = server_seconds / result["requests"] * 1e6 if result["requests"] else None
    figures["server_share"] = server_seconds / wall
    # The processors' busy time covers the server's own, so what is left over
    # is other work: another process that landed there, or the kernel's.
    shares = machine.busy_between(busy_before, busy_after)
    figures["processor_busy"] = {str(cpu): shares.get(cpu) for cpu in (server_cpu, client_cpu)}
    server_busy = shares.get(server_cpu)
    figures["other_share"] = max(0.0, server_busy - figures["server_share"]) if server_busy is not None else None
    return figures


def figures_table(rows):
    """Rows without ratios or targets: what each server and processor did."""
    lines = [["measured during the runs above", "unit", *report.SERVERS]]
    lines += [[row.label, row.unit, *(report.cell(row, name) for name in report.SERVERS)] for row in rows]
    return report.render(lines)


def build_rows(raw):
    rows = []
    for scenario in SCENARIOS:
        per_server = raw["load"].get(scenario["key"], {})
        rows.append(report.Row(scenario["label"], "req/s", "higher", scenario.get("targets"),
                               {name: [r["rps"] if r else None for r in rounds]
                                for name, rounds in per_server.items()}))
    for key, percentile in LATENCY_ROWS:
        per_server = raw["load"].get(key, {})
        short = next(s["short"] for s in SCENARIOS if s["key"] == key)
        rows.append(report.Row(f"p{percentile} latency, {short}", "ms", "lower", None,
                               {name: [r["latency_ms"].get(percentile) if r else None for r in rounds]
                                for name, rounds in per_server.items()}))
    return rows


def figure_rows(raw):
    rows = []
    for scenario in SCENARIOS:
        per_server = raw["load"].get(scenario["key"], {})
        rows.append(report.Row(f"server CPU per request, {scenario['short']}", "us", "lower", None,
                               {name: [r.get("cpu_us") if r else None for r in rounds]
                                for name, rounds in per_server.items()}))
    # Which of the two processors bounds a run: a server at close to 100 % of
    # its processor is the limit; below that, with wrk's processor at 100 %,
    # the client is.
    shares = [("the server's share of its processor", lambda r: r.get("server_share")),
              ("its processor busy with other work", lambda r: r.get("other_share")),
              ("wrk's processor busy", lambda r: r.get("processor_busy", {}).get(str(raw["processors"]["client"])))]
    for label, figure in shares:
        for scenario in SCENARIOS:
            per_server = raw["load"].get(scenario["key"], {})
            rows.append(report.Row(f"{label}, {scenario['short']}", "%", "lower", None,
                                   {name: [figure(r) * 100 if r and figure(r) is not None else None
                                           for r in rounds] for name, rounds in per_server.items()}))
    return rows


def run_rounds(server_list, client, config, raw, notes):
    for round_index in range(config["rounds"]):
        raw["load_average"].append(round(os.getloadavg()[0], 2))
        for scenario in SCENARIOS:
            for server in server_list:
                result = measure(server, scenario, server_list[0].cores[0], client, config, notes)
                raw["load"].setdefault(scenario["key"], {}).setdefault(server.name, []).append(result)
                if result:
                    log(f"  round {round_index + 1}/{config['rounds']}  {scenario['label']:<52} "
                        f"{server.name:<7} {result['rps']:>10.0f} req/s  p99 "
                        f"{result['latency_ms'].get('99', 0):.2f} ms  {result['cpu_us'] or 0:.1f} us CPU  "
                        f"server {result['server_share'] * 100:.0f}% of its processor")


def run(args):
    config = settings()
    began = time.monotonic()
    cores = sorted(os.sched_getaffinity(0))
    server, client, busy = choose_processors(cores)
    runs.raise_descriptor_limit(8192)
    description = machine.describe(args.repo, 1, [server], [client])
    description["processors chosen"] = (
        f"{server} for the servers, {client} for wrk and the harness; busy before the run: "
        + ", ".join(f"{cpu} {share * 100:.0f}%" if share is not None else f"{cpu} unknown"
                    for cpu, share in busy.items()))
    os.sched_setaffinity(0, [client])
    log("bench small: " + "; ".join(f"{key} {value}" for key, value in description.items() if key != "compiler"))

    scratch = tempfile.mkdtemp(prefix="tessel-bench-small-")
    raw = {"load": {}, "load_average": [], "processors": {"server": server, "client": client}}
    notes = set()
    server_list = []
    failed = True
    try:
        site, peer_root, answers, tessel = lineup.prepare(args.binaries, scratch, [server])
        server_list = [tessel] + lineup.servers_for(args.binaries, scratch, [server], 1,
                                                    (site, peer_root, answers), names=lineup.NAMES[1:])
        lineup.start_all(server_list, notes, log)
        times_before = machine.cpu_times()
        run_rounds(server_list, client, config, raw, notes)
        raw["steal_share"] = steal = machine.steal_share(times_before, machine.cpu_times())
        if steal is not None and steal > STEAL_WARNING:
            notes.add(f"other guests took {steal * 100:.0f}% of this machine's CPU time during the rounds")
        failed = False
    finally:
        lineup.stop_all(server_list)
        runs.remove_scratch(scratch, config["keep"] or failed)

    body = report.table(build_rows(raw)) + "\n\n" + figures_table(figure_rows(raw))
    elapsed = time.monotonic() - began
    runs.print_report(body, notes)
    settings_lines = [
        "every server pinned to the one server processor: tessel one worker (from its affinity), nginx "
        "worker_processes 1, h2o num-threads 1, the ceiling server 1 thread; wrk pinned to the other "
        "processor with 1 thread"] + runs.run_lines(config, raw["load_average"], elapsed)
    steal = raw.get("steal_share")
    if steal is not None:
        settings_lines.append(f"CPU time the hypervisor gave to other guests during the rounds (steal): "
                              f"{steal * 100:.1f}%")
    legend = ("Cells: median over rounds, ± half the range over rounds relative to the median. "
              "tessel / best peer: tessel's median over the better of nginx and h2o (the higher for req/s, "
              "the lower for times); tessel / ceiling: over the ceiling server's. met: every target of the "
              "row holds; MISSED lists the figures that fall short. Second table, over each measured run: the "
              "server's CPU time (user + system, all its processes, from /proc/PID/stat) per request and over "
              "the run's wall time; its processor's busy time (/proc/stat) beyond the server's own (other "
              "processes, and kernel work not charged to the server); how busy wrk's processor was. A server "
              "below 100 % of its processor while wrk's is at 100 % was held back by the client.")
    path = runs.write_results(args.results, "small", "Small machine: one server processor, one wrk processor",
                              description, settings_lines, legend, body, notes, {"config": config, "raw": raw})
    log(f"bench: written to {path} ({elapsed / 60:.1f} min)")
