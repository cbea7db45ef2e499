"""The benchmark run behind `make bench`: tessel, nginx and h2o side by side
on the same K cores, wrk on the others, rounds interleaving the servers; then
idle-connection memory, start-up time and the micro-benchmarks. Prints one
table and writes it, with the machine's description, to bench/results/.

Environment: BENCH_QUICK=1 for a one-round smoke run; BENCH_ROUNDS,
BENCH_DURATION (seconds per measured wrk run), BENCH_IDLE_CONNECTIONS and
BENCH_KEEP=1 (keep the scratch directory) adjust it."""

import argparse
import datetime
import json
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time

import idle_memory
import load
import machine
import micro
import report
import servers
import site_files
import startup

HERE = os.path.dirname(os.path.abspath(__file__))
CLOSE_SCRIPT = os.path.join(HERE, "..", "conf", "connection_close.lua")

LOAD_SCENARIOS = [
    {"key": "root_64", "label": 'GET "/" keep-alive, 64 connections', "path": "/", "connections": 64,
     "target": ("ratio_min", 1.0)},
    {"key": "root_512", "label": 'GET "/" keep-alive, 512 connections', "path": "/", "connections": 512,
     "target": ("ratio_min", 1.0)},
    {"key": "tidepool", "label": 'GET "/tidepool" keep-alive, 512 connections', "path": "/tidepool",
     "connections": 512},
    {"key": "css", "label": "100 KB stylesheet, keep-alive, 64 connections", "path": "/pkg/tessel.css",
     "connections": 64, "target": ("ratio_min", 1.0)},
    {"key": "wasm", "label": "1 MiB WebAssembly file, keep-alive, 64 connections", "path": "/pkg/tessel.wasm",
     "connections": 64, "target": ("ratio_min", 0.9)},
    {"key": "close", "label": 'GET "/" new connection per request, 64 connections', "path": "/",
     "connections": 64, "script": CLOSE_SCRIPT, "target": ("ratio_min", 1.0)},
]
# (scenario key, percentile, target)
LATENCY_ROWS = [("root_64", "50", None), ("root_64", "99", None),
                ("root_512", "50", None), ("root_512", "99", ("ratio_max", 1.0))]
PAGES = [("home", '"/"'), ("tidepool", '"/tidepool"'), ("ostrel", '"/ostrel"'), ("not_found", "not-found page")]


def log(text):
    print(text, file=sys.stderr, flush=True)


def settings():
    quick = os.environ.get("BENCH_QUICK") == "1"
    return {
        "quick": quick,
        "rounds": int(os.environ.get("BENCH_ROUNDS", "1" if quick else "5")),
        "duration": int(os.environ.get("BENCH_DURATION", "2" if quick else "4")),
        "warmup": 1,
        "idle_connections": int(os.environ.get("BENCH_IDLE_CONNECTIONS", "10000")),
        "startup_starts": 3 if quick else 5,
        "micro_min_time": 0.05 if quick else 0.3,
        "keep": os.environ.get("BENCH_KEEP") == "1",
    }


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def run_load(server_list, client_cores, config, raw, notes):
    for round_index in range(config["rounds"]):
        raw["load_average"].append(round(os.getloadavg()[0], 2))
        for scenario in LOAD_SCENARIOS:
            for server in server_list:
                entry = raw["load"].setdefault(scenario["key"], {}).setdefault(server.name, [])
                if server.process.poll() is not None:
                    notes.add(f"{server.name} exited with status {server.process.returncode} during the load; "
                              f"its later cells are missing")
                    continue
                try:
                    result = load.measure(server.port, scenario, client_cores, config["duration"], config["warmup"])
                except RuntimeError as error:
                    # One failed run leaves a gap in its cell, not an aborted suite.
                    notes.add(f"{server.name}, {scenario['label']}: a run failed: {str(error).splitlines()[0]}")
                    entry.append({"rps": None, "latency_ms": {}, "requests": 0, "errors": 0, "non_2xx": 0})
                    log(f"  round {round_index + 1}  {scenario['label']}  {server.name}: failed ({error})")
                    continue
                entry.append({k: result[k] for k in ("rps", "latency_ms", "requests", "errors", "non_2xx")})
                bad = result["errors"] + result["non_2xx"]
                if bad:
                    notes.add(f"{server.name}, {scenario['label']}: {result['errors']} socket errors, "
                              f"{result['non_2xx']} answers other than 2xx/3xx in a round")
                log(f"  round {round_index + 1}/{config['rounds']}  {scenario['label']:<52} "
                    f"{server.name:<7} {result['rps']:>10.0f} req/s  p99 {result['latency_ms'].get('99', 0):.2f} ms"
                    + (f"  ({bad} errors)" if bad else ""))


def run_idle_memory(server_list, config, raw, notes):
    for round_index in range(config["rounds"]):
        for server in server_list:
            server.start()
            try:
                result = idle_memory.measure(server, config["idle_connections"])
            finally:
                server.stop()
            raw["idle_memory"].setdefault(server.name, []).append(result)
            if result["open"] < config["idle_connections"]:
                notes.add(f"{server.name}: only {result['open']} of {config['idle_connections']} idle connections "
                          f"were open within {idle_memory.BUDGET_S:g} s ({result['failures']} failed)")
            per = result["bytes_per_connection"]
            log(f"  round {round_index + 1}/{config['rounds']}  idle connections  {server.name:<7} "
                f"{result['open']} open in {result['seconds']:.2f} s, "
                f"{per / 1024 if per is not None else float('nan'):.2f} KiB each")


def run_startup(server_list, config, raw):
    for round_index in range(config["rounds"]):
        for server in server_list:
            figures = [startup.measure(server, server.name == "tessel") for _ in range(config["startup_starts"])]
            raw["startup"].setdefault(server.name, []).append(figures)
            answer = [f["first_answer_s"] for f in figures if f["first_answer_s"] is not None]
            log(f"  round {round_index + 1}/{config['rounds']}  start-up  {server.name:<7} "
                f"first answer {statistics.median(answer) * 1000 if answer else float('nan'):.1f} ms")


def note_standard_error(server, notes):
    path = os.path.join(server.dir, "stderr.log")
    if os.path.exists(path) and os.path.getsize(path) > 0:
        with open(path, errors="replace") as f:
            notes.add(f"{server.name} wrote to standard error under load: {f.readline().strip()}")


def _round_medians(raw_startup, server, field):
    out = []
    for figures in raw_startup.get(server, []):
        values = [f[field] for f in figures if f[field] is not None]
        out.append(statistics.median(values) * 1000 if values else None)
    return out


def build_rows(raw, micro_results):
    rows = []
    for scenario in LOAD_SCENARIOS:
        per_server = raw["load"].get(scenario["key"], {})
        rows.append(report.Row(scenario["label"], "req/s", "higher", scenario.get("target"),
                               {name: [r["rps"] for r in runs] for name, runs in per_server.items()}))
    for key, percentile, target in LATENCY_ROWS:
        per_server = raw["load"].get(key, {})
        connections = next(s["connections"] for s in LOAD_SCENARIOS if s["key"] == key)
        rows.append(report.Row(f'p{percentile} latency, GET "/", {connections} connections', "ms", "lower", target,
                               {name: [r["latency_ms"].get(percentile) for r in runs]
                                for name, runs in per_server.items()}))
    rows.append(report.Row("memory per idle keep-alive connection", "KiB", "lower", ("max", 0.5),
                           {name: [r["bytes_per_connection"] / 1024 if r["bytes_per_connection"] is not None else None
                                   for r in runs] for name, runs in raw["idle_memory"].items()}))
    rows.append(report.Row("start-up to the listening line", "ms", "lower", ("max", 20),
                           {"tessel": _round_medians(raw["startup"], "tessel", "listening_line_s")}))
    rows.append(report.Row('start-up to the first answer to GET "/"', "ms", "lower", None,
                           {name: _round_medians(raw["startup"], name, "first_answer_s")
                            for name in raw["startup"]}))

    def micro_row(label, name, unit, field="ns", scale=1.0, target=None):
        entry = micro_results.get(name)
        if entry and entry[field]:
            rows.append(report.Row(label, unit, "lower" if field != "bytes_per_second" else "higher", target,
                                   {"tessel": [v * scale for v in entry[field]]}))

    for key, label in PAGES:
        micro_row(f"page render, {label}, one core", f"render_page/{key}", "us", scale=1e-3, target=("max", 1.0))
    micro_row('heap allocations per page request, "/"', "page_request/home", "allocs", field="allocs")
    micro_row('heap allocations per page request, "/tidepool" (browser head)', "page_request/tidepool_browser",
              "allocs", field="allocs")
    micro_row('page request: head, route, render, "/"', "page_request/home", "us", scale=1e-3)
    micro_row("request head to routed request (4 fields)", "head_to_route/page_short", "ns")
    micro_row("request head to routed request (13 fields)", "head_to_route/page_browser", "ns")
    micro_row('route selection uncached, "/tidepool"', "select_uncached/tidepool", "ns")
    micro_row('route selection cached, "/tidepool"', "select_cached/tidepool", "ns")
    micro_row("escaping text, plain", "escape_text/plain", "MB/s", field="bytes_per_second", scale=1e-6)
    micro_row("escaping text, dense", "escape_text/dense", "MB/s", field="bytes_per_second", scale=1e-6)
    micro_row("escaping attribute, dense", "escape_attribute/dense", "MB/s", field="bytes_per_second", scale=1e-6)
    return rows


def write_results(results_dir, description, config, table_text, notes, raw, elapsed):
    os.makedirs(results_dir, exist_ok=True)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines = [f"# Benchmark results ({stamp})", ""]
    lines += [f"- {key}: {value}" for key, value in description.items()]
    lines += [f"- rounds: {config['rounds']}, {config['duration']} s per measured wrk run after a "
              f"{config['warmup']} s warm-up; {config['idle_connections']} idle connections",
              "- one-minute load average at the start of each load round (this run's own load included): "
              + ", ".join(f"{x:g}" for x in raw["load_average"]),
              f"- whole run: {elapsed / 60:.1f} min", "",
              "Cells: median over rounds, ± half the range over rounds relative to the median. "
              "tessel / best peer: tessel's median over the better peer's (the higher for req/s and MB/s, "
              "the lower for times and memory).", "", table_text, ""]
    if notes:
        lines += ["Notes:", ""] + [f"- {note}" for note in sorted(notes)] + [""]
    with open(os.path.join(results_dir, "latest.md"), "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(results_dir, "latest.json"), "w") as f:
        json.dump({"machine": description, "config": config, "raw": raw}, f, indent=1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repo", required=True)
    parser.add_argument("--tessel", required=True)
    parser.add_argument("--micro", required=True)
    parser.add_argument("--results", required=True)
    args = parser.parse_args()
    config = settings()
    began = time.monotonic()

    limit = raise_descriptor_limit(config["idle_connections"] + 1024)
    if limit < config["idle_connections"] + 64:
        config["idle_connections"] = max(100, limit - 1024)
        log(f"descriptor limit {limit}: measuring {config['idle_connections']} idle connections")
    k, server_cores, client_cores = machine.core_split()
    description = machine.describe(args.repo, k, server_cores, client_cores)
    os.sched_setaffinity(0, client_cores)  # this process is the idle-connection client
    log("bench: " + "; ".join(f"{key} {value}" for key, value in description.items() if key != "compiler"))

    scratch = tempfile.mkdtemp(prefix="tessel-bench-")
    raw = {"load": {}, "idle_memory": {}, "startup": {}, "load_average": []}
    notes = set()
    server_list = []
    failed = True
    try:
        site = site_files.make_site(args.repo, scratch)
        tessel = servers.Tessel(scratch, server_cores, k, args.tessel, site)
        tessel.start()
        peer_root = site_files.make_peer_root(scratch, site, tessel.port)
        server_list = [tessel, servers.Nginx(scratch, server_cores, k, peer_root),
                       servers.H2o(scratch, server_cores, k, peer_root)]
        for server in server_list[1:]:
            server.start()
        for problem in site_files.check_same_bytes(server_list):
            notes.add(problem)
            log("bench: " + problem)

        log("bench: load scenarios")
        run_load(server_list, client_cores, config, raw, notes)
        for server in server_list:
            server.stop()
        note_standard_error(server_list[0], notes)  # tessel writes there only when a request fails
        log("bench: idle keep-alive connections")
        run_idle_memory(server_list, config, raw, notes)
        log("bench: start-up")
        run_startup(server_list, config, raw)
        log("bench: micro-benchmarks")
        micro_results, _ = micro.run(args.micro, server_cores[0], config["rounds"], config["micro_min_time"],
                                     os.path.join(scratch, "micro.log"))
        raw["micro"] = micro_results
        failed = False
    finally:
        for server in server_list:
            server.stop()
        if config["keep"] or failed:
            log(f"bench: scratch directory kept: {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)

    table_text = report.table(build_rows(raw, raw["micro"]))
    elapsed = time.monotonic() - began
    print(table_text)
    if notes:
        print("\nNotes:\n" + "\n".join(f"- {note}" for note in sorted(notes)))
    write_results(args.results, description, config, table_text, notes, raw, elapsed)
    log(f"bench: written to {os.path.join(args.results, 'latest.md')} ({elapsed / 60:.1f} min)")


if __name__ == "__main__":
    main()
