"""The results table: medians over rounds with their spread, the ratio of
tessel to the best peer, and the target each row is held to."""

import statistics

SERVERS = ("tessel", "nginx", "h2o")


class Row:
    """One scenario. `values` maps a server name to its figures, one per
    round. `better` is "higher" or "lower". `target` is (kind, number):
    ("ratio_min", 1.0) wants tessel / best peer >= number; ("ratio_max", 1.0)
    wants it <= number; ("max", 20) wants tessel's median <= number."""

    def __init__(self, label, unit, better, target=None, values=None, note=""):
        self.label, self.unit, self.better, self.target = label, unit, better, target
        self.values = values if values is not None else {}
        self.note = note

    def median(self, server):
        figures = [v for v in self.values.get(server, []) if v is not None]
        return statistics.median(figures) if figures else None

    def spread(self, server):
        """Half the range over rounds, relative to the median."""
        figures = [v for v in self.values.get(server, []) if v is not None]
        if len(figures) < 2 or not statistics.median(figures):
            return None
        return (max(figures) - min(figures)) / 2 / statistics.median(figures)

    def best_peer(self):
        peers = [self.median(s) for s in SERVERS[1:] if self.median(s) is not None]
        if not peers:
            return None
        return max(peers) if self.better == "higher" else min(peers)

    def ratio(self):
        best, ours = self.best_peer(), self.median("tessel")
        if best in (None, 0) or ours is None:
            return None
        return ours / best

    def target_text(self):
        if self.target is None:
            return ""
        kind, number = self.target
        symbol = {"ratio_min": ">=", "ratio_max": "<=", "max": "<="}[kind]
        what = "x peer" if kind.startswith("ratio") else self.unit
        return f"{symbol} {number:g} {what}"

    def target_met(self):
        if self.target is None:
            return None
        kind, number = self.target
        figure = self.ratio() if kind.startswith("ratio") else self.median("tessel")
        if figure is None:
            return None
        return figure >= number if kind == "ratio_min" else figure <= number


def format_number(value, unit):
    if value is None:
        return "-"
    if unit == "req/s":
        return f"{value / 1000:.1f}k" if value >= 1000 else f"{value:.0f}"
    if unit == "allocs":
        return f"{value:.1f}"
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    if value >= 1:
        return f"{value:.2f}"
    return f"{value:.3f}"


def cell(row, server):
    median = row.median(server)
    if median is None:
        return "-"
    text = format_number(median, row.unit)
    spread = row.spread(server)
    if spread is not None:
        text += f" ±{spread * 100:.0f}%"
    return text


def table(rows):
    """The table as Markdown, columns padded so it reads as plain text too."""
    header = ["scenario", "unit", *SERVERS, "tessel / best peer", "target", "met"]
    lines = [header]
    for row in rows:
        ratio = row.ratio()
        met = row.target_met()
        lines.append([row.label, row.unit, *(cell(row, s) for s in SERVERS),
                      f"{ratio:.2f}" if ratio is not None else "-",
                      row.target_text(), "" if met is None else ("yes" if met else "no")])
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]

    def render(line):
        return "| " + " | ".join(text.ljust(width) for text, width in zip(line, widths)) + " |"

    out = [render(lines[0]), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [render(line) for line in lines[1:]]
    return "\n".join(out)
