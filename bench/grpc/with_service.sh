#!/bin/sh
# Starts the real service in a private platform root with the default
# settings, runs one of the benchmarks that drive it (its arguments: the
# service's pid and port) and stops it. Not run by ctest.
#
#   bench/grpc/with_service.sh <benchmark> [build]
#
# Traffic goes only to 127.0.0.1:50051; run it when no test holds the port
# (flock /tmp/vantorix-e2e.lock ...).
set -eu

BENCH=$1
BUILD=$(cd "${2:-build}" && pwd)
BIN="$BUILD/bin"
ROOT=$(mktemp -d /tmp/vantorix-bench.XXXXXX)
export VANTORIX_PLATFORM_ROOT="$ROOT"
cleanup() {
  "$BIN/vantorix-sc" stop VantorixService >/dev/null 2>&1 || true
  rm -rf "$ROOT"
}
trap cleanup EXIT INT TERM

if ! /usr/bin/python3 -c 'import socket, sys; sys.exit(socket.socket().connect_ex(("127.0.0.1", 50051)) == 0)'; then
  echo "127.0.0.1:50051 is already in use; stop the other service (or test run) first" >&2; exit 1
fi

"$BIN/vantorix-service"
PID=$("$BIN/vantorix-sc" query VantorixService | sed -n 's/^ *PID *: *\([0-9][0-9]*\).*/\1/p')
[ -n "$PID" ] || { echo "service did not start" >&2; exit 1; }
/usr/bin/python3 - <<'PY'
import grpc
grpc.channel_ready_future(grpc.insecure_channel("127.0.0.1:50051")).result(timeout=60)
PY
sleep 5  # past the collector's first cycles
echo "service pid $PID, $(nproc) cores"
"$BUILD/bench/$BENCH" "$PID" 50051
