"""The process's peak resident memory, for tests that bound what a call may take."""


def peak_rss_reset():
    """Starts a new peak (VmHWM) from the current resident set."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_rss():
    """Peak resident bytes since the last reset."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) << 10
    return 0
