"""The processor a figure was measured on, for the benchmarks to print with
it: model name, vendor family and model (as /proc/cpuinfo gives them, in
decimal), and the library's kernel tier on it - the best tier the
instruction sets run, held under TAZU_CPU_TIER as the library holds it - with
the matrix-vector set that tier takes on this processor."""
import os

# In order of preference; a cap admits its own tier and those before it.
TIERS = ("v3", "v3_vnni", "v4_novnni", "v4")
AVX512 = ("avx512f", "avx512cd", "avx512bw", "avx512dq", "avx512vl")


def cpuinfo():
    """The first processor's "key: value" lines of /proc/cpuinfo."""
    info = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if not line.strip():
                    break
                key, _, value = line.partition(":")
                info[key.strip()] = value.strip()
    except OSError:
        pass
    return info


def tier(flags, cap=None):
    """The tier the library picks with these instruction sets under `cap`."""
    runs = ["v3"] if {"avx2", "fma", "f16c"} <= flags else []
    if runs and "avx_vnni" in flags:
        runs.append("v3_vnni")
    if runs and set(AVX512) <= flags:
        runs.append("v4_novnni")
        if "avx512_vnni" in flags:
            runs.append("v4")
    if cap in TIERS:
        runs = [t for t in runs if TIERS.index(t) <= TIERS.index(cap)]
    return max(runs, key=TIERS.index) if runs else "none"


def describe():
    """One line: processor, family and model, tier and matrix-vector set."""
    info = cpuinfo()
    flags = set(info.get("flags", "").split())
    t = tier(flags, os.environ.get("TAZU_CPU_TIER") or None)
    family, model = info.get("cpu family", "?"), info.get("model", "?")
    zen = info.get("vendor_id") == "AuthenticAMD" and family.isdigit() and int(family) >= 0x17
    # Only the AVX2 tiers build the in-order set (see tier_choice.h).
    in_order = zen and t in ("v3", "v3_vnni")
    isa = ", ".join(f for f in ("avx2", "fma", "f16c", "avx_vnni", "avx512f", "avx512_vnni") if f in flags)
    return (f"processor: {info.get('model name', 'unknown')} (family {family}, model {model}; {isa}); "
            f"kernel tier {t}{', one-row products read in order' if in_order else ''}")


if __name__ == "__main__":
    print(describe())
