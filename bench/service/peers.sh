#!/bin/sh
# What the service costs beside the monitors a user might run instead:
# Vantorix (service and its sensor program), Glances (2 s cycle, collecting
# only, CSV export) and Netdata (1 s cycle, registry and cloud off, web server
# on 127.0.0.1), one after another, each measured the same way after a
# warm-up: the processor share of one core and the peak summed resident
# memory of its whole process tree (children included). Not run by ctest.
#
#   bench/service/peers.sh [build/bin]
#
# PEERS_WARMUP (15) and PEERS_SECONDS (60) set the warm-up and the measured
# time; PEERS_ONLY="vantorix glances netdata" picks the contestants. Glances
# and Netdata are installed from Debian when missing (needs root). The
# service runs in a private platform root (which also keeps its network
# latency echoes off) and takes the machine-wide end-to-end lock, since it
# listens on the fixed gRPC port.
set -eu

BIN=$(cd "${1:-build/bin}" && pwd)
WARMUP=${PEERS_WARMUP:-15}
SECONDS_MEASURED=${PEERS_SECONDS:-60}
ONLY=${PEERS_ONLY:-vantorix glances netdata}
LOCK=/tmp/vantorix-e2e.lock
WORK=$(mktemp -d /tmp/vantorix-peers.XXXXXX)
RESULTS="$WORK/results"
: >"$RESULTS"

cleanup() {
  [ -n "${peer_pid:-}" ] && kill "$peer_pid" 2>/dev/null || true
  VANTORIX_PLATFORM_ROOT="$WORK/vantorix" "$BIN/vantorix-sc" stop VantorixService >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# --- peers from Debian, installed only when missing
need_install=""
case " $ONLY " in *" glances "*) command -v glances >/dev/null 2>&1 || need_install="$need_install glances";; esac
case " $ONLY " in *" netdata "*) [ -x /usr/sbin/netdata ] || need_install="$need_install netdata";; esac
if [ -n "$need_install" ]; then
  if [ "$(id -u)" -ne 0 ]; then echo "peers.sh: installing$need_install needs root" >&2; exit 1; fi
  echo "installing from Debian:$need_install"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need_install >/dev/null
fi

# --- measuring one process tree
# measure ROOT_PID NAME: waits out the warm-up, then samples the tree of
# ROOT_PID every second for the measured time. CPU share = the tree's
# processor time (user + system, with the reaped children's) over wall time;
# peak RSS = the largest sum of the tree's resident sets at one sample.
measure() {
  sleep "$WARMUP"
  /usr/bin/python3 - "$1" "$2" "$SECONDS_MEASURED" >>"$RESULTS" <<'PY'
import os, sys, time
root, name, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
tick = os.sysconf("SC_CLK_TCK"); page = os.sysconf("SC_PAGE_SIZE")

def stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    fields = text[text.rfind(")") + 2:].split()
    # fields[0] is field 3 (state): ppid 4, utime 14, stime 15, cutime 16, cstime 17
    return int(fields[1]), sum(int(fields[i - 3]) for i in (14, 15, 16, 17))

def tree():
    parents, ticks = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            parents[int(entry)], ticks[int(entry)] = stat(entry)
        except (OSError, ValueError, IndexError):
            pass
    members = {root} if root in parents else set()
    grew = True
    while grew:
        grew = False
        for pid, ppid in parents.items():
            if ppid in members and pid not in members:
                members.add(pid); grew = True
    return members, ticks

def rss(members):
    total = 0
    for pid in members:
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * page
        except (OSError, ValueError, IndexError):
            pass
    return total

members, ticks = tree()
if not members:
    sys.exit(f"{name}: process {root} is gone")
start_ticks = sum(ticks[p] for p in members)
start = time.monotonic()
peak = rss(members); peak_processes = len(members)
while time.monotonic() - start < seconds:
    time.sleep(1.0)
    members, ticks = tree()
    if not members:
        sys.exit(f"{name}: process {root} ended during the measurement")
    now_rss = rss(members)
    if now_rss > peak:
        peak, peak_processes = now_rss, len(members)
end_ticks = sum(ticks[p] for p in members)
elapsed = time.monotonic() - start
share = (end_ticks - start_ticks) / tick / elapsed * 100.0
print(f"{name} {share:.3f} {peak / 1048576:.1f} {peak_processes}")
PY
}

run_vantorix() {
  export VANTORIX_PLATFORM_ROOT="$WORK/vantorix"
  mkdir -p "$VANTORIX_PLATFORM_ROOT"
  if /usr/bin/python3 -c 'import socket, sys; sys.exit(socket.socket().connect_ex(("127.0.0.1", 50051)) != 0)'; then
    echo "127.0.0.1:50051 is in use; stop the other service (or test run) first" >&2; return 1
  fi
  "$BIN/vantorix-service"
  pid=$("$BIN/vantorix-sc" query VantorixService | sed -n 's/^ *PID *: *\([0-9][0-9]*\).*/\1/p')
  [ -n "$pid" ] || { echo "the service did not start" >&2; return 1; }
  measure "$pid" vantorix
  "$BIN/vantorix-sc" stop VantorixService >/dev/null
  unset VANTORIX_PLATFORM_ROOT
}

run_glances() {
  glances -q -t 2 --export csv --export-csv-file "$WORK/glances.csv" >/dev/null 2>&1 &
  peer_pid=$!
  measure "$peer_pid" glances
  kill "$peer_pid"; wait "$peer_pid" 2>/dev/null || true
  peer_pid=""
}

run_netdata() {
  if pgrep -x netdata >/dev/null 2>&1; then
    echo "a netdata is already running; stop it first so that only ours is measured" >&2; return 1
  fi
  nd="$WORK/netdata"
  mkdir -p "$nd/lib/cloud.d" "$nd/cache" "$nd/log" "$nd/run"
  printf '[global]\n  enabled = no\n' >"$nd/lib/cloud.d/cloud.conf"
  cat >"$nd/netdata.conf" <<EOF
[global]
  run as user = netdata
  update every = 1
[directories]
  lib = $nd/lib
  cache = $nd/cache
  log = $nd/log
[web]
  bind to = 127.0.0.1:19999
[registry]
  enabled = no
[cloud]
  enabled = no
EOF
  # Netdata drops to its own user; its folders must be its own, and the
  # folders above them passable.
  chmod 755 "$WORK"
  id netdata >/dev/null 2>&1 && chown -R netdata "$nd"
  DO_NOT_TRACK=1 /usr/sbin/netdata -D -c "$nd/netdata.conf" -P "$nd/run/netdata.pid" >/dev/null 2>&1 &
  peer_pid=$!
  measure "$peer_pid" netdata
  # Netdata may take long to save its database on the way out.
  kill "$peer_pid"; sleep 5; kill -9 "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true
  peer_pid=""
}

for contestant in $ONLY; do
  echo "measuring $contestant: ${WARMUP} s warm-up, ${SECONDS_MEASURED} s measured"
  case "$contestant" in
    vantorix)
      if command -v flock >/dev/null 2>&1; then
        exec 9>"$LOCK"; flock 9; run_vantorix || echo "vantorix: no figures" >&2; flock -u 9
      else
        run_vantorix || echo "vantorix: no figures" >&2
      fi ;;
    glances) run_glances || echo "glances: no figures" >&2 ;;
    netdata) run_netdata || echo "netdata: no figures" >&2 ;;
    *) echo "unknown contestant $contestant" >&2; exit 1 ;;
  esac
done

echo
/usr/bin/python3 - "$RESULTS" <<'PY'
import sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
figures = {name: (float(cpu), float(rss), int(n)) for name, cpu, rss, n in rows}
print(f"{'':10} {'CPU % of one core':>18} {'peak tree RSS MiB':>18} {'processes':>10}")
for name, (cpu, rss, n) in figures.items():
    print(f"{name:10} {cpu:18.2f} {rss:18.1f} {n:10d}")
if "vantorix" in figures:
    cpu, rss, _ = figures["vantorix"]
    for peer in ("glances", "netdata"):
        if peer in figures and figures[peer][0] > 0 and figures[peer][1] > 0:
            print(f"vantorix / {peer}: CPU {cpu / figures[peer][0]:.2f}x, peak RSS {rss / figures[peer][1]:.2f}x")
PY
