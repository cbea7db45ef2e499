"""The results table: medians over rounds with their spread, tessel's ratio
to the ceiling server and to the best peer, and the targets each row is held
to, marked met or missed."""

import statistics

SERVERS = ("tessel", "nginx", "h2o", "ceiling")
PEERS = ("nginx", "h2o")  # the ceiling server is a bound, not a peer


class Row:
    """One scenario. `values` maps a server name to its figures, one per
    round. `better` is "higher" or "lower". `targets` is a list of
    (kind, number, against): kind "min" or "max"; against "peer" (the better
    of nginx and h2o), "ceiling", a server's name for a ratio to that one, or
    None for tessel's own median in the row's unit. ("min", 0.92, "ceiling")
    wants tessel / ceiling >= 0.92; ("max", 2, None) wants tessel <= 2."""

    def __init__(self, label, unit, better, targets=None, values=None):
        self.label, self.unit, self.better = label, unit, better
        self.targets = targets or []
        self.values = values if values is not None else {}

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
        peers = [self.median(s) for s in PEERS if self.median(s) is not None]
        if not peers:
            return None
        return max(peers) if self.better == "higher" else min(peers)

    def ratio(self, against="peer"):
        """tessel's median over the best peer's, the ceiling's or a server's."""
        other = self.best_peer() if against == "peer" else self.median(against)
        ours = self.median("tessel")
        if other in (None, 0) or ours is None:
            return None
        return ours / other

    @staticmethod
    def _what(against, unit):
        return unit if against is None else f"x {against}"

    def target_text(self):
        return ", ".join(f"{'>=' if kind == 'min' else '<='} {number:g} {self._what(against, self.unit)}"
                         for kind, number, against in self.targets)

    def verdict(self):
        """"" without targets, "met", or "missed" with each missed target's figure."""
        if not self.targets:
            return ""
        missed, unknown = [], False
        for kind, number, against in self.targets:
            figure = self.median("tessel") if against is None else self.ratio(against)
            if figure is None:
                unknown = True
                continue
            if not (figure >= number if kind == "min" else figure <= number):
                missed.append(f"{format_number(figure, self.unit) if against is None else f'{figure:.2f}'} "
                              f"{self._what(against, self.unit)}")
        if missed:
            return "MISSED (" + ", ".join(missed) + ")"
        return "no figure" if unknown else "met"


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


def render(lines):
    """Rows of cells as a Markdown table, padded so it reads as plain text too."""
    widths = [max(len(line[i]) for line in lines) for i in range(len(lines[0]))]

    def one(line):
        return "| " + " | ".join(text.ljust(width) for text, width in zip(line, widths)) + " |"

    out = [one(lines[0]), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [one(line) for line in lines[1:]]
    return "\n".join(out)


def table(rows, servers=SERVERS):
    ratio_text = (lambda r: f"{r:.2f}" if r is not None else "-")
    lines = [["scenario", "unit", *servers, "tessel / ceiling", "tessel / best peer", "target", "met"]]
    for row in rows:
        lines.append([row.label, row.unit, *(cell(row, s) for s in servers),
                      ratio_text(row.ratio("ceiling")), ratio_text(row.ratio("peer")),
                      row.target_text(), row.verdict()])
    return render(lines)
