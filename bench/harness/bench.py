"""The benchmark run behind `make bench`: tessel, nginx, h2o and the ceiling
server side by side on the same K cores, wrk on the others, rounds
interleaving the servers; then idle-connection memory, start-up time and the
micro-benchmarks. Prints one table and writes it, with the machine's
description, to bench/results/latest.md.

The counts per request (counting.py: tessel's own instructions, each
server's CPU time and system calls) are taken first and printed first.

The other modes: `count` (the counts alone), `scaling` (GET "/" on 1, 2, 4
and 8 server cores, see scaling.py), `mtu` (the stylesheet's latency on
loopback and over a 1500-byte MTU link, see link_latency.py) and `small`
(one server processor and one wrk processor, see small.py).

Environment: BENCH_QUICK=1 for a one-round smoke run; BENCH_ROUNDS,
BENCH_DURATION (seconds per measured wrk run), BENCH_IDLE_CONNECTIONS and
BENCH_KEEP=1 (keep the scratch directory) adjust it."""

import argparse
import os
import statistics
import tempfile
import time

import counting
import idle_memory
import lineup
import link_latency
import machine
import micro
import report
import runs
import scaling
import small
import startup

HERE = os.path.dirname(os.path.abspath(__file__))
CLOSE_SCRIPT = os.path.join(HERE, "..", "conf", "connection_close.lua")
BROWSER_SCRIPT = os.path.join(HERE, "..", "conf", "browser_head.lua")

LOAD_SCENARIOS = [
    {"key": "root_64", "label": 'GET "/" keep-alive, 64 connections', "short": 'GET "/", 64 connections',
     "path": "/", "connections": 64, "targets": [("min", 0.92, "ceiling"), ("min", 1.25, "peer")]},
    {"key": "root_512", "label": 'GET "/" keep-alive, 512 connections', "short": 'GET "/", 512 connections',
     "path": "/", "connections": 512, "targets": [("min", 0.92, "ceiling"), ("min", 1.25, "peer")]},
    {"key": "tidepool", "label": 'GET "/tidepool" keep-alive, 512 connections', "path": "/tidepool",
     "connections": 512},
    {"key": "root_browser", "label": 'GET "/" keep-alive, 64 connections, browser head', "path": "/",
     "connections": 64, "script": BROWSER_SCRIPT},
    {"key": "css", "label": "100 KiB stylesheet, keep-alive, 64 connections", "short": "100 KiB stylesheet",
     "path": "/pkg/tessel.css", "connections": 64, "targets": [("min", 1.0, "peer")]},
    {"key": "css_browser", "label": "100 KiB stylesheet, keep-alive, 64 connections, browser head",
     "path": "/pkg/tessel.css", "connections": 64, "script": BROWSER_SCRIPT},
    {"key": "wasm", "label": "1 MiB WebAssembly file, keep-alive, 64 connections", "path": "/pkg/tessel.wasm",
     "connections": 64, "targets": [("min", 1.0, "peer")]},
    {"key": "close", "label": 'GET "/" new connection per request, 64 connections',
     "short": "new connection per request", "path": "/",
     "connections": 64, "script": CLOSE_SCRIPT, "targets": [("min", 1.1, "peer")]},
]
# (scenario key, percentile, targets)
LATENCY_ROWS = [("root_64", "50", None), ("root_64", "99", None),
                ("root_512", "50", None), ("root_512", "99", [("max", 0.8, "peer")]),
                ("css", "50", None), ("css", "99", [("max", 2.0, None)]),
                ("close", "99", None), ("close", "99.9", [("max", 1.0, "peer")])]
PAGES = [("home", '"/"'), ("tidepool", '"/tidepool"'), ("ostrel", '"/ostrel"'), ("not_found", "not-found page")]
log = runs.log
STEAL_WARNING = 0.05  # above this share of stolen CPU time a run is marked as disturbed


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


def run_load(server_list, client_cores, config, raw, notes):
    for round_index in range(config["rounds"]):
        raw["load_average"].append(round(os.getloadavg()[0], 2))
        for scenario in LOAD_SCENARIOS:
            for server in server_list:
                entry = raw["load"].setdefault(scenario["key"], {}).setdefault(server.name, [])
                result = runs.measure(server, scenario, client_cores, config, notes)
                entry.append(result or {"rps": None, "latency_ms": {}, "requests": 0, "errors": 0, "non_2xx": 0})
                if result:
                    bad = result["errors"] + result["non_2xx"]
                    log(f"  round {round_index + 1}/{config['rounds']}  {scenario['label']:<52} "
                        f"{server.name:<7} {result['rps']:>10.0f} req/s  p99 "
                        f"{result['latency_ms'].get('99', 0):.2f} ms" + (f"  ({bad} errors)" if bad else ""))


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
        rows.append(report.Row(scenario["label"], "req/s", "higher", scenario.get("targets"),
                               {name: [r["rps"] for r in rounds] for name, rounds in per_server.items()}))
    for key, percentile, targets in LATENCY_ROWS:
        per_server = raw["load"].get(key, {})
        short = next(s["short"] for s in LOAD_SCENARIOS if s["key"] == key)
        rows.append(report.Row(f"p{percentile} latency, {short}", "ms", "lower", targets,
                               {name: [r["latency_ms"].get(percentile) for r in rounds]
                                for name, rounds in per_server.items()}))
    rows.append(report.Row("memory per idle keep-alive connection", "KiB", "lower", [("max", 0.25, None)],
                           {name: [r["bytes_per_connection"] / 1024 if r["bytes_per_connection"] is not None else None
                                   for r in rounds] for name, rounds in raw["idle_memory"].items()}))
    rows.append(report.Row("start-up to the listening line", "ms", "lower", [("max", 20, None)],
                           {"tessel": _round_medians(raw["startup"], "tessel", "listening_line_s")}))
    rows.append(report.Row('start-up to the first answer to GET "/"', "ms", "lower", None,
                           {name: _round_medians(raw["startup"], name, "first_answer_s")
                            for name in raw["startup"]}))

    def micro_row(label, name, unit, field="ns", scale=1.0, targets=None):
        entry = micro_results.get(name)
        if entry and entry[field]:
            rows.append(report.Row(label, unit, "lower" if field != "bytes_per_second" else "higher", targets,
                                   {"tessel": [v * scale for v in entry[field]]}))

    for key, label in PAGES:
        micro_row(f"page render, {label}, one core", f"render_page/{key}", "us", scale=1e-3, targets=[("max", 1.0, None)])
    for key, label in PAGES:
        count = raw.get("render_instructions", {}).get(key)
        if count is not None:
            rows.append(report.Row(f"page render, {label}, instructions", "instr", "lower", None, {"tessel": [count]}))
    micro_row('heap allocations per page request, "/"', "page_request/home", "allocs", field="allocs")
    micro_row('heap allocations per page request, "/tidepool" (browser head)', "page_request/tidepool_browser",
              "allocs", field="allocs")
    micro_row('page request: head, route, render, framing, "/"', "page_request/home", "us", scale=1e-3)
    micro_row("request head to routed request (4 fields)", "head_to_route/page_short", "ns")
    micro_row("request head to routed request (13 fields)", "head_to_route/page_browser", "ns")
    micro_row('route selection uncached, "/tidepool"', "select_uncached/tidepool", "ns")
    micro_row('route selection from the route table, "/tidepool"', "select_from_route_table/tidepool", "ns")
    micro_row("escaping text, plain", "escape_text/plain", "MB/s", field="bytes_per_second", scale=1e-6)
    micro_row("escaping text, dense", "escape_text/dense", "MB/s", field="bytes_per_second", scale=1e-6)
    micro_row("escaping attribute, dense", "escape_attribute/dense", "MB/s", field="bytes_per_second", scale=1e-6)
    return rows


def main_mode(args, config):
    began = time.monotonic()
    limit = runs.raise_descriptor_limit(config["idle_connections"] + 1024)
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
        site, peer_root, answers, tessel = lineup.prepare(args.binaries, scratch, server_cores)
        server_list = [tessel] + lineup.servers_for(args.binaries, scratch, server_cores, k,
                                                    (site, peer_root, answers), names=lineup.NAMES[1:])
        lineup.start_all(server_list, notes, log)

        raw["counts"] = counting.measure(args.binaries, site, server_list, server_cores, client_cores,
                                         counting.settings(), scratch, notes)
        log("bench: load scenarios")
        times_before = machine.cpu_times()
        run_load(server_list, client_cores, config, raw, notes)
        raw["steal_share"] = steal = machine.steal_share(times_before, machine.cpu_times())
        if steal is not None and steal > STEAL_WARNING:
            notes.add(f"other guests took {steal * 100:.0f}% of this machine's CPU time during the load rounds: "
                      f"every figure of this run is lowered by them, and unevenly, so even its ratios are rough")
        lineup.stop_all(server_list)
        note_standard_error(tessel, notes)  # tessel writes there only when a request fails
        # The ceiling server bounds the load scenarios only; it holds no
        # state worth measuring at rest.
        peers = [s for s in server_list if s.name != "ceiling"]
        log("bench: idle keep-alive connections")
        run_idle_memory(peers, config, raw, notes)
        log("bench: start-up")
        run_startup(peers, config, raw)
        log("bench: micro-benchmarks")
        micro_results, _ = micro.run(args.micro, server_cores[0], config["rounds"], config["micro_min_time"],
                                     os.path.join(scratch, "micro.log"))
        raw["micro"] = micro_results
        raw["render_instructions"] = micro.render_instructions(args.repo, os.path.join(scratch, "instructions.log"))
        failed = False
    finally:
        lineup.stop_all(server_list)
        runs.remove_scratch(scratch, config["keep"] or failed)

    table_text = counting.table(raw["counts"], [s.name for s in server_list]) + "\n\n" + \
        report.table(build_rows(raw, raw["micro"]))
    elapsed = time.monotonic() - began
    runs.print_report(table_text, notes)
    settings_lines = runs.run_lines(config, raw["load_average"], elapsed,
                                    rounds_extra=f"; {config['idle_connections']} idle connections",
                                    load_label="at the start of each load round (this run's own load included)")
    steal = raw.get("steal_share")
    if steal is not None:
        settings_lines.append(f"CPU time the hypervisor gave to other guests during the load rounds (steal): "
                              f"{steal * 100:.1f}%")
    legend = ("Cells: median over rounds, ± half the range over rounds relative to the median. "
              "tessel / best peer: tessel's median over the better of nginx and h2o (the higher for req/s and "
              "MB/s, the lower for times and memory); tessel / ceiling: over the ceiling server's. met: every "
              "target of the row holds; MISSED lists the figures that fall short.")
    path = runs.write_results(args.results, "latest", "Benchmark results", description, settings_lines, legend,
                              table_text, notes, {"config": config, "raw": raw})
    log(f"bench: written to {path} ({elapsed / 60:.1f} min)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", nargs="?", default="main", choices=("main", "count", "scaling", "mtu", "small"))
    parser.add_argument("--repo", required=True)
    parser.add_argument("--tessel", required=True)
    parser.add_argument("--ceiling", required=True)
    parser.add_argument("--micro", required=True)
    parser.add_argument("--results", required=True)
    args = parser.parse_args()
    args.binaries = lineup.Binaries(args.repo, args.tessel, args.ceiling)
    runs.stop_on_terminate()
    if args.mode == "count":
        counting.run(args)
    elif args.mode == "scaling":
        scaling.run(args)
    elif args.mode == "mtu":
        link_latency.run(args)
    elif args.mode == "small":
        small.run(args)
    else:
        main_mode(args, settings())


if __name__ == "__main__":
    main()
