"""Shared by the encoder peers (not a benchmark itself): the milliseconds
per step kind in the "operations" table of a TAZU_PROFILE summary."""
import re


def step_ms(report):
    """{step kind: ms} from the last report in `report` (standard error of a
    profiled run)."""
    last = report[report.rfind("[tazu-profile]"):]
    ms = {}
    for line in last.splitlines():
        m = re.match(r"\s*CPU\s+([\d.]+) ms\s+x\d+\s+(\w+)\s*$", line)
        if m:
            ms[m.group(2)] = ms.get(m.group(2), 0.0) + float(m.group(1))
    return ms
