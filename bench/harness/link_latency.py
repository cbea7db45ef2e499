"""`bench/run mtu`: the latency of the 100 KiB stylesheet at 64 connections
on loopback and over a link with a 1500-byte MTU (a veth pair between two
network namespaces made for the run: the servers in one, wrk in the other).
Loopback's segments are 64 KiB, the link's 1448 bytes; a server whose sends
leave a short segment waiting for a delayed acknowledgement shows it as a
tail at one of them. tessel, nginx, h2o and the ceiling server, rounds
interleaving servers and places. Writes bench/results/mtu.md and mtu.json."""

import contextlib
import os
import shutil
import tempfile
import time

import lineup
import machine
import netns
import report
import runs

SCENARIO = {"key": "css", "label": "100 KiB stylesheet, keep-alive, 64 connections", "path": "/pkg/tessel.css",
            "connections": 64}
LINK_MTU = 1500
log = runs.log



def _loopback_mtu():
    try:
        with open("/sys/class/net/lo/mtu") as f:
            return f.read().strip()
    except OSError:
        return "?"


def build_rows(raw, places):
    rows = []
    for place, label in places:
        per_server = raw.get(place, {})

        def figures(pick):
            return {name: [pick(r) if r else None for r in rounds] for name, rounds in per_server.items()}

        rows.append(report.Row(f"p50 latency, {label}", "ms", "lower", None,
                               figures(lambda r: r["latency_ms"].get("50"))))
        rows.append(report.Row(f"p99 latency, {label}", "ms", "lower", [("max", 2.0, None)],
                               figures(lambda r: r["latency_ms"].get("99"))))
        rows.append(report.Row(f"req/s, {label}", "req/s", "higher", None, figures(lambda r: r["rps"])))
    return rows


def _measure_all(server_list, client_cores, config, notes, raw, place, round_index):
    for server in server_list:
        result = runs.measure(server, SCENARIO, client_cores, config, notes, f", {place}")
        raw.setdefault(place, {}).setdefault(server.name, []).append(result)
        if result:
            log(f"  round {round_index + 1}/{config['rounds']}  {place:<8} {server.name:<7} "
                f"{result['rps']:>9.0f} req/s  p50 {result['latency_ms'].get('50', 0):.3f} ms  "
                f"p99 {result['latency_ms'].get('99', 0):.3f} ms")


def run(args):
    config = runs.mode_settings()
    began = time.monotonic()
    k, server_cores, client_cores = machine.core_split()
    description = machine.describe(args.repo, k, server_cores, client_cores)
    os.sched_setaffinity(0, client_cores)
    runs.raise_descriptor_limit(4096)
    notes = set()
    why_not = netns.available()
    if why_not:
        notes.add(f"the {LINK_MTU}-byte MTU link was skipped ({why_not}); only loopback was measured")
    places = [("loopback", f"loopback (MTU {_loopback_mtu()})")]
    raw = {"load_average": []}
    loop_servers, link_servers = [], []
    scratch = tempfile.mkdtemp(prefix="tessel-bench-mtu-")
    failed = True
    with contextlib.ExitStack() as cleanup:
        # Unwound in reverse: the servers stop, then the namespaces go, then
        # the scratch directory (kept after a failure or with BENCH_KEEP=1).
        cleanup.callback(lambda: shutil.rmtree(scratch, ignore_errors=True) if not (config["keep"] or failed)
                         else log(f"bench: scratch directory kept: {scratch}"))
        link = None
        if not why_not:
            link = cleanup.enter_context(netns.Link(LINK_MTU))
            description["link"] = link.describe() + f"; namespaces {link.server_ns} (servers), {link.client_ns} (wrk)"
            places.append(("link", f"veth link (MTU {LINK_MTU})"))
        cleanup.callback(lambda: lineup.stop_all(loop_servers + link_servers))
        log("bench mtu: " + "; ".join(f"{key} {value}" for key, value in description.items() if key != "compiler"))

        site, peer_root, answers, tessel = lineup.prepare(args.binaries, scratch, server_cores)
        roots = (site, peer_root, answers)
        loop_servers.append(tessel)
        loop_servers += lineup.servers_for(args.binaries, scratch, server_cores, k, roots, names=lineup.NAMES[1:])
        lineup.start_all(loop_servers, notes, log)
        if link:
            with link.client_side():  # the readiness checks reach the servers from wrk's side
                link_servers += lineup.servers_for(args.binaries, os.path.join(scratch, "link"), server_cores, k,
                                                   roots, host=netns.SERVER_ADDRESS,
                                                   netns=link.path(link.server_ns))
                lineup.start_all(link_servers, notes, log)

        for round_index in range(config["rounds"]):
            raw["load_average"].append(round(os.getloadavg()[0], 2))
            _measure_all(loop_servers, client_cores, config, notes, raw, "loopback", round_index)
            if link:
                with link.client_side():
                    _measure_all(link_servers, client_cores, config, notes, raw, "link", round_index)
        failed = False

    body = report.table(build_rows(raw, places))
    elapsed = time.monotonic() - began
    runs.print_report(body, notes)
    settings_lines = [
        f"scenario: {SCENARIO['label']}, wrk --latency"] + runs.run_lines(config, raw["load_average"], elapsed)
    legend = ("Cells: median over rounds, ± half the range over rounds relative to the median; tessel / best "
              "peer divides by the better of nginx and h2o, tessel / ceiling by the ceiling server.")
    path = runs.write_results(args.results, "mtu", "Stylesheet latency on loopback and on a 1500-byte MTU link",
                              description, settings_lines, legend, body, notes, {"config": config, "raw": raw})
    log(f"bench: written to {path} ({elapsed / 60:.1f} min)")
