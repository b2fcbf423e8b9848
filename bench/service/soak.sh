#!/bin/sh
# Soak run of the real service: 10 minutes (SOAK_SECONDS) under a busy process
# set and repeated gRPC calls, in a private platform root. Reports the
# service's CPU share, resident memory at the start and the end, and its
# thread count over time. Not run by ctest.
#
#   bench/service/soak.sh [build/bin]
#
# Traffic goes only to 127.0.0.1:50051. The sandbox's platform root turns the
# network latency echoes off. The Debian python3 carries grpcio (python3-grpcio).
set -eu

BIN=$(cd "${1:-build/bin}" && pwd)
SECONDS_TOTAL=${SOAK_SECONDS:-600}
BUSY=${SOAK_BUSY_PROCESSES:-8}
ROOT=$(mktemp -d /tmp/vantorix-soak.XXXXXX)
export VANTORIX_PLATFORM_ROOT="$ROOT"

busy_pids=""
cleanup() {
  for p in $busy_pids; do kill "$p" 2>/dev/null || true; done
  "$BIN/vantorix-sc" stop VantorixService >/dev/null 2>&1 || true
  rm -rf "$ROOT"
}
trap cleanup EXIT INT TERM

mkdir -p "$ROOT/ProgramData/Vantorix/config"
printf 'LOG_LEVEL_SERVICE_MAIN=INFO\nLOG_LEVEL_SERVICE_ENGINE=INFO\n' >"$ROOT/ProgramData/Vantorix/config/vantorix.conf"

# Another service on 50051 would answer the calls in our place and hide failures.
if ! /usr/bin/python3 -c 'import socket, sys; sys.exit(socket.socket().connect_ex(("127.0.0.1", 50051)) == 0)'; then
  echo "127.0.0.1:50051 is already in use; stop the other service (or test run) first" >&2; exit 1
fi

"$BIN/vantorix-service"
PID=$("$BIN/vantorix-sc" query VantorixService | sed -n 's/^ *PID *: *\([0-9][0-9]*\).*/\1/p')
[ -n "$PID" ] || { echo "service did not start" >&2; exit 1; }

# A busy process set: short-lived and long-lived processes that burn CPU and
# memory, so the process monitor has churn to follow.
i=0
while [ "$i" -lt "$BUSY" ]; do
  ( while :; do timeout 3 sh -c 'while :; do :; done' || true; sleep 1; done ) &
  busy_pids="$busy_pids $!"
  i=$((i + 1))
done
( while :; do /usr/bin/python3 -c 'b = bytearray(64 << 20); import time; time.sleep(2)'; done ) &
busy_pids="$busy_pids $!"

# Repeated gRPC calls: every unary method with an empty request, and short
# telemetry streams. Empty bytes are a valid encoding of every request.
/usr/bin/python3 - "$SECONDS_TOTAL" >"$ROOT/grpc.txt" 2>&1 <<'PY' &
import sys, time, grpc
ch = grpc.insecure_channel("127.0.0.1:50051")
# The server listens a moment after the service reports running; calls
# before that would fail for a reason the soak is not about.
t0 = time.time()
grpc.channel_ready_future(ch).result(timeout=60)
print(f"gRPC ready {time.time() - t0:.1f} s after the client started")
start = time.time()
end = start + float(sys.argv[1])
ident = lambda b: b
methods = ["HealthCheck", "GetHardwareInventory", "GetCpuProcesses", "GetMemoryProcesses",
           "GetGpuProcesses", "GetDiskProcesses", "GetNetworkProcesses", "GetHistoricalTelemetry"]
calls = {m: ch.unary_unary("/vantorix.HardwareMonitorService/" + m, request_serializer=ident,
                           response_deserializer=ident) for m in methods}
stream = ch.unary_stream("/vantorix.HardwareMonitorService/StreamTelemetry", request_serializer=ident,
                         response_deserializer=ident)
ok = streamed = 0
failed = {}
# interval_ms = 1000 (field 1, varint): three snapshots take about two seconds.
one_second = bytes([0x08, 0xE8, 0x07])
while time.time() < end:
    for m, call in calls.items():
        try:
            call(b"", timeout=10); ok += 1
        except grpc.RpcError as e:
            key = f"{m}:{e.code().name}"
            failed[key] = failed.get(key, 0) + 1
            print(f"t={time.time() - start:.0f}s {key} {e.details()}")
    try:
        for n, _ in enumerate(stream(one_second, timeout=10)):
            streamed += 1
            if n >= 2: break
    except grpc.RpcError as e:
        key = f"StreamTelemetry:{e.code().name}"
        failed[key] = failed.get(key, 0) + 1
        print(f"t={time.time() - start:.0f}s {key} {e.details()}")
    time.sleep(0.5)
print(f"grpc calls ok={ok} stream messages={streamed} failed={failed or 'none'}")
PY
grpc_pid=$!
busy_pids="$busy_pids $grpc_pid"

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$PID/status"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$PID/status"; }

sleep 5
rss_start=$(rss_kib)
cpu_start=$(cpu_ticks)
t_start=$(date +%s)
echo "start: rss ${rss_start} KiB, threads $(threads)"
elapsed=0
while [ "$elapsed" -lt "$SECONDS_TOTAL" ]; do
  sleep 60
  elapsed=$(( $(date +%s) - t_start ))
  kill -0 "$PID" 2>/dev/null || { echo "service died after ${elapsed} s" >&2; exit 1; }
  echo "t=${elapsed}s rss $(rss_kib) KiB threads $(threads)"
done
cpu_end=$(cpu_ticks)
rss_end=$(rss_kib)
wall=$(( $(date +%s) - t_start ))
wait "$grpc_pid" 2>/dev/null || true
cat "$ROOT/grpc.txt"
awk -v c=$((cpu_end - cpu_start)) -v t="$ticks" -v w="$wall" -v n="$(nproc)" \
  'BEGIN { printf "cpu share: %.2f%% of one core (%.2f%% of %d cores)\n", 100*c/t/w, 100*c/t/w/n, n }'
echo "rss start ${rss_start} KiB, end ${rss_end} KiB, growth $((rss_end - rss_start)) KiB"
echo "threads at the end: $(threads)"

# A thread that is stuck shows in the stop: the sequence must finish.
start_stop=$(date +%s)
"$BIN/vantorix-sc" stop VantorixService
echo "stop took $(( $(date +%s) - start_stop )) s"
grep -E 'StopServices completed|did not drain' "$ROOT/ProgramData/Vantorix/log/service_main.log" || true
