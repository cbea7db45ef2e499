"""What every mode of the harness shares: progress lines, the descriptor
limit, one measured wrk run with its failures turned into notes, and the
Markdown file of a mode's results."""

import datetime
import json
import os
import resource
import shutil
import signal
import sys

import load


def log(text):
    print(text, file=sys.stderr, flush=True)


def mode_settings():
    """Rounds and run lengths of the scaling and link modes, from the environment."""
    quick = os.environ.get("BENCH_QUICK") == "1"
    return {"quick": quick,
            "rounds": int(os.environ.get("BENCH_ROUNDS", "1" if quick else "3")),
            "duration": int(os.environ.get("BENCH_DURATION", "2" if quick else "4")),
            "warmup": 1,
            "keep": os.environ.get("BENCH_KEEP") == "1"}


def remove_scratch(scratch, keep):
    """Removes the scratch directory unless it is to be kept (BENCH_KEEP, or a failed run)."""
    if keep:
        log(f"bench: scratch directory kept: {scratch}")
    else:
        shutil.rmtree(scratch, ignore_errors=True)


def stop_on_terminate():
    """SIGTERM unwinds like ^C, so every `finally` (servers, namespaces,
    scratch directory) runs."""
    def handler(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, handler)


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def measure(server, scenario, client_cores, config, notes, context=""):
    """One warm-up and one measured wrk run; the figures, or None after a
    failure (noted, so a gap in a cell never aborts the run)."""
    where = f"{server.name}, {scenario['label']}{context}"
    if server.process is None or server.process.poll() is not None:
        notes.add(f"{where}: the server had exited; the cell is missing")
        return None
    try:
        result = load.measure(server.port, scenario, client_cores, config["duration"], config["warmup"],
                              host=server.host)
    except RuntimeError as error:
        notes.add(f"{where}: a run failed: {str(error).splitlines()[0]}")
        log(f"  {where}: failed ({error})")
        return None
    bad = result["errors"] + result["non_2xx"]
    if bad:
        notes.add(f"{where}: {result['errors']} socket errors, {result['non_2xx']} answers other than "
                  f"2xx/3xx in a round")
    return {k: result[k] for k in ("rps", "latency_ms", "requests", "errors", "non_2xx")}


def print_report(body, notes):
    """The table on standard output, then the run's notes."""
    print(body)
    if notes:
        print("\nNotes:\n" + "\n".join(f"- {note}" for note in sorted(notes)))


def run_lines(config, load_averages, elapsed, rounds_extra="", load_label="at the start of each round"):
    """The settings lines every mode writes: rounds and run lengths, the load
    average before each round, and how long the whole run took."""
    return [f"rounds: {config['rounds']}, {config['duration']} s per measured wrk run after a "
            f"{config['warmup']} s warm-up{rounds_extra}",
            f"one-minute load average {load_label}: " + ", ".join(f"{x:g}" for x in load_averages),
            f"whole run: {elapsed / 60:.1f} min"]


def write_results(results_dir, name, title, description, settings_lines, legend, body, notes, data):
    """bench/results/NAME.md (the machine, the settings, how to read the
    cells, the table and the notes) and NAME.json (every round's figures)."""
    os.makedirs(results_dir, exist_ok=True)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines = [f"# {title} ({stamp})", ""]
    lines += [f"- {key}: {value}" for key, value in description.items()]
    if data.get("config", {}).get("quick"):
        lines.append("- BENCH_QUICK=1: a smoke run of short rounds; its figures show that the mode works, "
                     "they measure nothing")
    lines += [f"- {line}" for line in settings_lines] + ["", legend, "", body, ""]
    if notes:
        lines += ["Notes:", ""] + [f"- {note}" for note in sorted(notes)] + [""]
    path = os.path.join(results_dir, f"{name}.md")
    with open(path, "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(results_dir, f"{name}.json"), "w") as f:
        json.dump({"machine": description, **data}, f, indent=1)
    return path
