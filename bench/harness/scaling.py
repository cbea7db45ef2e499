"""`bench/run scaling`: how the cost of GET "/" grows as the machine grows.
tessel, h2o and the ceiling server each serve GET "/" at 512 connections on
the first 1, 2, 4 and 8 cores of the affinity set, wrk on the rest; rounds
interleave the core counts and the servers. Writes
bench/results/scaling.md and scaling.json."""

import os
import statistics
import tempfile
import time

import lineup
import machine
import report
import runs

COUNTS = (1, 2, 4, 8)
NAMES = ("tessel", "h2o", "ceiling")
SCENARIO = {"key": "root_512", "label": 'GET "/" keep-alive, 512 connections', "path": "/", "connections": 512}
log = runs.log



def core_counts(cores):
    """The counts this machine can take: the load generator keeps at least
    half as many cores as the servers get (wrk spends about as much per
    request as the server; with fewer it, not the server, is measured)."""
    fits = [n for n in COUNTS if len(cores) - n >= max(1, (n + 1) // 2)]
    return fits, [n for n in COUNTS if n not in fits]


def _median(figures):
    figures = [f for f in figures if f is not None]
    return statistics.median(figures) if figures else None


def table(raw, counts, cores):
    lines = [["server cores", "wrk cores",
              *(f"{name} {what}" for name in NAMES for what in ("req/s", "req/s per core")),
              "tessel / h2o", "tessel / ceiling", "tessel per core / its 1-core figure",
              "p99 ms: tessel / h2o / ceiling"]]
    one_core = None
    for n in counts:
        cell = raw["runs"].get(str(n), {})
        rps = {name: [r["rps"] if r else None for r in cell.get(name, [])] for name in NAMES}
        p99 = {name: _median([r["latency_ms"].get("99") if r else None for r in cell.get(name, [])])
               for name in NAMES}
        row = report.Row("", "req/s", "higher", values=rps)
        medians = {name: row.median(name) for name in NAMES}
        if n == 1:
            one_core = medians["tessel"]
        ratio = (lambda a, b: f"{a / b:.2f}" if a is not None and b else "-")
        lines.append([str(n), str(len(cores) - n),
                      *(text for name in NAMES for text in
                        (report.cell(row, name),
                         report.format_number(medians[name] / n if medians[name] else None, "req/s"))),
                      ratio(medians["tessel"], medians["h2o"]), ratio(medians["tessel"], medians["ceiling"]),
                      ratio(medians["tessel"] / n if medians["tessel"] else None, one_core),
                      " / ".join(report.format_number(p99[name], "ms") for name in NAMES)])
    return report.render(lines)


def run(args):
    config = runs.mode_settings()
    began = time.monotonic()
    cores = sorted(os.sched_getaffinity(0))
    counts, skipped = core_counts(cores)
    notes = set()
    if skipped:
        notes.add(f"{', '.join(map(str, skipped))} server cores skipped: {len(cores)} usable cores leave too "
                  f"few for wrk")
    if not counts:
        raise SystemExit("bench: too few cores for the scaling table")
    runs.raise_descriptor_limit(8192)
    description = machine.describe(args.repo, "-", cores[:counts[-1]], cores[counts[-1]:])
    description["K"] = ", ".join(map(str, counts)) + " (server cores per step)"
    description["server cores"] = f"the first N of {machine._ranges(cores)}"
    description["load-generator cores"] = "the others"
    # The harness runs on cores no step gives to a server.
    os.sched_setaffinity(0, cores[counts[-1]:])
    log("bench scaling: " + "; ".join(f"{key} {value}" for key, value in description.items() if key != "compiler"))

    scratch = tempfile.mkdtemp(prefix="tessel-bench-scaling-")
    raw = {"runs": {}, "load_average": []}
    server_list = []
    failed = True
    try:
        site, peer_root, answers, tessel = lineup.prepare(args.binaries, scratch, cores[:1])
        tessel.stop()
        roots = (site, peer_root, answers)
        for round_index in range(config["rounds"]):
            raw["load_average"].append(round(os.getloadavg()[0], 2))
            for n in counts:
                server_list = lineup.servers_for(args.binaries, os.path.join(scratch, f"cores-{n}"), cores[:n], n,
                                                 roots, names=NAMES)
                lineup.start_all(server_list, notes, log)
                try:
                    for server in server_list:
                        result = runs.measure(server, SCENARIO, cores[n:], config, notes, f", {n} cores")
                        raw["runs"].setdefault(str(n), {}).setdefault(server.name, []).append(result)
                        if result:
                            log(f"  round {round_index + 1}/{config['rounds']}  {n} cores  {server.name:<7} "
                                f"{result['rps']:>10.0f} req/s  {result['rps'] / n:>9.0f} per core  "
                                f"p99 {result['latency_ms'].get('99', 0):.2f} ms")
                finally:
                    lineup.stop_all(server_list)
        failed = False
    finally:
        lineup.stop_all(server_list)
        runs.remove_scratch(scratch, config["keep"] or failed)

    body = table(raw, counts, cores)
    elapsed = time.monotonic() - began
    runs.print_report(body, notes)
    settings_lines = [
        f"scenario: {SCENARIO['label']}; tessel sizes its workers from its affinity, h2o gets num-threads N, "
        f"the ceiling server N threads"] + runs.run_lines(config, raw["load_average"], elapsed)
    legend = ("Cells: median over rounds (± half the range over rounds relative to the median). "
              "\"tessel per core / its 1-core figure\" is tessel's req/s per core over its own figure on one "
              "core: 1.00 is linear scaling.")
    path = runs.write_results(args.results, "scaling", "Scaling: GET \"/\" at 512 connections by server cores",
                              description, settings_lines, legend, body, notes, {"config": config, "raw": raw})
    log(f"bench: written to {path} ({elapsed / 60:.1f} min)")
