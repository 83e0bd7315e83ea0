#!/usr/bin/python3
"""Draws the race as a chart: lines a second of each tool, for each log and
list, with the read-split-write ceiling of each log as a line.

Usage: race_chart.py RACE.md CHART.png
RACE.md is what bench/race.sh prints. Needs Debian's python3-matplotlib.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def rows(path):
    """The first table's rows: log, list, tool and lines a second."""
    with open(path) as text:
        for line in text:
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if len(cells) != 7 or cells[2] == "tool" or cells[0].startswith("---"):
                continue
            yield cells[0], cells[1], cells[2], float(cells[5].replace(",", ""))


def main(source, target):
    table = list(rows(source))
    logs = sorted({log for log, _, _, _ in table}, key=lambda log: log != "log")
    lists = sorted({name for _, name, _, _ in table if name != "–"},
                   key=lambda name: {"networks-1k": 0, "networks-100k": 1, "networks-1m": 2}.get(name, 3))
    tools = [tool for tool in dict.fromkeys(tool for _, name, tool, _ in table if name != "–")]
    figure, axes = plt.subplots(1, len(logs), figsize=(7 * len(logs), 5), sharey=True)
    if len(logs) == 1:
        axes = [axes]
    width = 0.8 / len(tools)
    for axis, log in zip(axes, logs):
        for t, tool in enumerate(tools):
            values = [next((v for lg, n, tl, v in table if lg == log and n == name and tl == tool), 0)
                      for name in lists]
            axis.bar([i + t * width for i in range(len(lists))], [v / 1e6 for v in values], width, label=tool)
        ceiling = next(v for lg, n, _, v in table if lg == log and n == "–")
        axis.axhline(ceiling / 1e6, color="black", linestyle="--", label="read, split, write (one core)")
        axis.set_xticks([i + 0.4 - width / 2 for i in range(len(lists))])
        axis.set_xticklabels([name.replace("networks-", "") + " networks" for name in lists])
        axis.set_title({"log": "web log, address at the start (-a)", "sshd": "ssh log, address mid-line"}.get(log, log))
        axis.set_ylabel("million lines a second")
    axes[-1].legend(fontsize=8, loc="upper left")
    figure.tight_layout()
    figure.savefig(target, dpi=90)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
