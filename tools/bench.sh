#!/usr/bin/env bash
# Runs every benchmark program and prints one table: each row is a path with
# its figure, the anchor it is compared with (measured in the same run of the
# same program), their ratio (time of the path / time of the anchor for the
# same work: 1.0 = as fast as the anchor) and the goal where one is set.
#
#   bash tools/bench.sh [BIN_DIR]
#
# BIN_DIR: where the bench_* programs are (default build/default/bin; build
# them first: cmake --build build/default --target <bench_...>).
# BENCH_REPS (3): repetitions of each benchmark; the table holds medians.
# BENCH_JSON_DIR: keep each program's JSON output there (default: a temporary
# folder, removed at the end).
# BENCH_TABLE_ONLY=1 with BENCH_JSON_DIR: print the table of a kept run again.
# The machine's load (uptime) is printed before and after the runs.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$here/build/default/bin}"
reps="${BENCH_REPS:-3}"
out="${BENCH_JSON_DIR:-}"
tmp=""
if [[ -z "$out" ]]; then
  tmp="$(mktemp -d)"
  out="$tmp"
  trap 'rm -rf "$tmp"' EXIT
fi
mkdir -p "$out"

run() {  # run NAME PROGRAM [ARGS...]
  local name="$1" prog="$2"
  shift 2
  if [[ ! -x "$bin/$prog" ]]; then
    echo "bench.sh: $bin/$prog is missing (not built?)" >&2
    echo '{"benchmarks": []}' >"$out/$name.json"
    return
  fi
  echo "bench.sh: $name" >&2
  "$bin/$prog" "$@" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
    --benchmark_format=json >"$out/$name.json" 2>"$out/$name.err" || {
    echo "bench.sh: $prog failed (see $out/$name.err)" >&2
  }
}

if [[ -n "${BENCH_TABLE_ONLY:-}" ]]; then
  load_before="$(sed -n 1p "$out/load.txt")"
  load_after="$(sed -n 2p "$out/load.txt")"
else
load_before="$(uptime)"
run ssdp_real bench_fw_ssdp_download
run ssdp_virtual bench_fw_ssdp_download --virtual
run flashwright bench_flashwright_update
run zeq bench_zeq_throughput
run usb bench_usb_bulk
run qmi bench_qmi_roundtrip
run ril bench_ril_roundtrip
run bootpipe bench_bootpipe_download
run data_path bench_data_path
run ndis bench_ndis_receive
run platform_sync bench_platform_sync
run toolbox_log bench_toolbox_log
load_after="$(uptime)"
printf '%s\n%s\n' "$load_before" "$load_after" >"$out/load.txt"
fi

python3 - "$out" "$reps" "$load_before" "$load_after" <<'EOF'
import json, os, sys

out, reps, load_before, load_after = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
results = {}
for f in os.listdir(out):
    if not f.endswith(".json"):
        continue
    try:
        data = json.load(open(os.path.join(out, f)))
    except ValueError:
        data = {"benchmarks": []}
    prog = f[:-5]
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            results[(prog, name)] = {"error": b.get("error_message", "error")}
            continue
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        results[(prog, name)] = b

SCALE = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}

def fig(prog, name):
    b = results.get((prog, name))
    if b is None:
        return None, "not run"
    if "error" in b:
        return None, "error: " + b["error"]
    us = b["real_time"] * SCALE[b.get("time_unit", "ns")]
    return b, us

def show(prog, name, kind):
    b, us = fig(prog, name)
    if b is None:
        return None, us
    if kind == "rate":
        mbs = b.get("bytes_per_second", 0) / 1e6
        return (mbs, us), f"{mbs:.1f} MB/s ({fmt_us(us)})"
    return (None, us), fmt_us(us)

def fmt_ratio(r):
    return f"{r:.1f}" if r >= 1 else f"{r:.2g}"

def fmt_us(us):
    if us >= 1e6:
        return f"{us / 1e6:.2f} s"
    if us >= 1e3:
        return f"{us / 1e3:.2f} ms"
    if us >= 1:
        return f"{us:.1f} us"
    return f"{us * 1e3:.0f} ns"

# path, program, benchmark, kind, anchor text, anchor program, anchor benchmark,
# anchor kind, goal text, goal check on (MB/s or None, us)
ROWS = [
    ("SSDP download through ZEQ5:, real clock, 16 MB", "ssdp_real", "BM_SsdpImageThroughZeq5/real_time", "rate",
     "file read of 16 MB", "ssdp_real", "BM_ImageFileRead/real_time", "rate",
     ">= 40 MB/s", lambda mbs, us: mbs >= 40),
    ("same, virtual clock", "ssdp_virtual", "BM_SsdpImageThroughZeq5/real_time", "rate",
     "file read of 16 MB", "ssdp_virtual", "BM_ImageFileRead/real_time", "rate",
     ">= 300 MB/s", lambda mbs, us: mbs >= 300),
    ("Flashwright update, 4 MB, virtual clock", "flashwright", "BM_FlashwrightUpdate/4096/iterations:3/real_time", "rate",
     "memcpy of the image", "flashwright", "BM_MemcpyImage/4096", "rate",
     ">= 200 MB/s", lambda mbs, us: mbs >= 200),
    ("same, 16 MB", "flashwright", "BM_FlashwrightUpdate/16384/iterations:3/real_time", "rate",
     "memcpy of the image", "flashwright", "BM_MemcpyImage/16384", "rate", "-", None),
    ("same, 64 KB (what a run costs besides the image)", "flashwright", "BM_FlashwrightUpdate/64/iterations:3/real_time",
     "time", "memcpy of the image", "flashwright", "BM_MemcpyImage/64", "time", "-", None),
    ("ZEQ_ port write, 64 KB", "zeq", "BM_ZeqWrite/real_time", "rate",
     "memcpy 64 KB", "zeq", "BM_Memcpy64K", "rate", ">= 400 MB/s", lambda mbs, us: mbs >= 400),
    ("ZEQ_ port read, 64 KB", "zeq", "BM_ZeqRead/real_time", "rate",
     "memcpy 64 KB", "zeq", "BM_Memcpy64K", "rate", ">= 400 MB/s", lambda mbs, us: mbs >= 400),
    ("one 8 KB bulk OUT transfer", "usb", "BM_UsbBulkOut/8192/real_time", "time",
     "platform event ping-pong", "usb", "BM_PlatformEventPingPong/real_time", "time",
     "<= 20 us", lambda mbs, us: us <= 20),
    ("one zero-length packet OUT", "usb", "BM_UsbBulkOut/0/real_time", "time",
     "platform event ping-pong", "usb", "BM_PlatformEventPingPong/real_time", "time",
     "<= 10 us", lambda mbs, us: us <= 10),
    ("QMI round trip", "qmi", "BM_QmiRoundTrip/real_time", "time",
     "platform event ping-pong", "qmi", "BM_PlatformEventPingPong/real_time", "time",
     "<= 40 us", lambda mbs, us: us <= 40),
    ("RIL round trip, 64 B", "ril", "BM_RilPacketRoundTrip/64/real_time", "time",
     "platform event ping-pong", "ril", "BM_EventPingPong/real_time", "time",
     "<= 50 us", lambda mbs, us: us <= 50),
    ("RIL round trip, 1400 B", "ril", "BM_RilPacketRoundTrip/1400/real_time", "time",
     "platform event ping-pong", "ril", "BM_EventPingPong/real_time", "time", "-", None),
    ("bulk IN, device answers each request, 512 B", "usb", "BM_UsbBulkInOnDemand/512/real_time", "rate",
     "platform event ping-pong", "usb", "BM_PlatformEventPingPong/real_time", "time",
     ">= 100 MB/s", lambda mbs, us: mbs >= 100),
    ("bulk IN, device answers each request, 16 KB", "usb", "BM_UsbBulkInOnDemand/16384/real_time", "rate",
     "memcpy 16 KB", "usb", "BM_Memcpy/16384", "rate", "-", None),
    ("bulk IN, data queued, 512 B", "usb", "BM_UsbBulkIn/512/real_time", "rate",
     "memcpy 512 B", "usb", "BM_Memcpy/512", "rate", "-", None),
    ("bulk IN, data queued, 16 KB", "usb", "BM_UsbBulkIn/16384/real_time", "rate",
     "memcpy 16 KB", "usb", "BM_Memcpy/16384", "rate", "-", None),
    ("Bootpipe download, recorder off", "bootpipe", "BM_BootpipeDownload/0/real_time", "rate",
     "file read + copy", "bootpipe", "BM_FileReadAndCopy/real_time", "rate", "-", None),
    ("Bootpipe download, recorder keeps bytes", "bootpipe", "BM_BootpipeDownload/1/real_time", "rate",
     "file read + copy", "bootpipe", "BM_FileReadAndCopy/real_time", "rate", "-", None),
    ("16-bit frame check, 1 MB", "bootpipe", "BM_ComputeCrc16/1048576", "rate",
     "byte-table check", "bootpipe", "BM_Crc16ByteTable/1048576", "rate", "-", None),
    ("network receive, 8 KB transfers", "data_path", "BM_NetworkReceive/8192/real_time", "rate",
     "memcpy of the bytes", "data_path", "BM_Memcpy", "rate", "-", None),
    ("network receive, 16 KB transfers", "data_path", "BM_NetworkReceive/16384/real_time", "rate",
     "memcpy of the bytes", "data_path", "BM_Memcpy", "rate", "-", None),
    ("NDIS indication, 1514 B frame", "ndis", "BM_IndicateFrame/1514", "time",
     "memcpy 1514 B", "ndis", "BM_Memcpy/1514", "time", "-", None),
    ("platform event set + wait", "platform_sync", "Platform_EventSetWait", "time",
     "std mutex + condition", "platform_sync", "Std_EventSetWait", "time", "-", None),
    ("platform event ping-pong", "platform_sync", "Platform_EventPingPong/real_time", "time",
     "std ping-pong", "platform_sync", "Std_PingPong/real_time", "time", "-", None),
    ("critical section enter + leave", "platform_sync", "Platform_CriticalSection", "time",
     "std recursive mutex", "platform_sync", "Std_RecursiveMutex", "time", "-", None),
    ("TbdLog line written", "toolbox_log", "BM_TbdLogTraceClass/1", "time",
     "seek + WriteFile of a line", "toolbox_log", "BM_AnchorLineFileCalls/1", "time", "-", None),
    ("TbdLog line filtered out", "toolbox_log", "BM_TbdLogTraceClass/0", "time",
     "alter-event poll", "toolbox_log", "BM_AnchorAlterEventPoll", "time", "-", None),
]

print(f"load before: {load_before.strip()}")
print(f"load after:  {load_after.strip()}")
print(f"medians of {reps} repetitions; ratio = time of the path / time of the anchor for the same work")
print()
print("| path | now | anchor (same run) | ratio | goal | met |")
print("|---|---|---|---|---|---|")
for (path, prog, name, kind, atext, aprog, aname, akind, goal, check) in ROWS:
    now, now_text = show(prog, name, kind)
    anc, anc_text = show(aprog, aname, akind)
    ratio = "-"
    if now and anc:
        if kind == "rate" and akind == "rate" and now[0] and anc[0]:
            ratio = fmt_ratio(anc[0] / now[0])
        elif kind == "time" or akind == "time":
            ratio = fmt_ratio(now[1] / anc[1])
    met = "-"
    if check and now:
        met = "yes" if check(now[0], now[1]) else "no"
    print(f"| {path} | {now_text} | {atext}: {anc_text} | {ratio} | {goal} | {met} |")
EOF
