#!/usr/bin/python3
"""A client the service's authors did not write: Debian's grpcio, with stubs
compiled here from the .proto files by grpc_tools. It calls every method of
HardwareMonitorService on 127.0.0.1:50051 and checks the answers against this
machine's own /proc. Prints one line per failed check; exits 1 if any failed.

    python_grpc_client.py <proto folder> <scratch folder>
"""
import os
import subprocess
import sys
import time

proto_dir, out_dir = sys.argv[1], sys.argv[2]
from grpc_tools import protoc  # noqa: E402

if protoc.main(["protoc", "-I" + proto_dir, "--python_out=" + out_dir, "--grpc_python_out=" + out_dir,
                "telemetry.proto", "hardware_service.proto"]) != 0:
    sys.exit("protoc could not compile the service's .proto files")
sys.path.insert(0, out_dir)

import grpc  # noqa: E402
import hardware_service_pb2 as pb  # noqa: E402
import hardware_service_pb2_grpc as pb_grpc  # noqa: E402

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
    return condition


def meminfo_mb(key):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) // 1024
    return 0


def cpu_model_name():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return " ".join(line.split(":", 1)[1].split())
    return ""


def near(value, expected, share):
    return abs(value - expected) <= expected * share


channel = grpc.insecure_channel("127.0.0.1:50051")
grpc.channel_ready_future(channel).result(timeout=30)
stub = pb_grpc.HardwareMonitorServiceStub(channel)
total_mb = meminfo_mb("MemTotal")

# HealthCheck
health = stub.HealthCheck(pb.HealthCheckRequest(service="vantorix"), timeout=10)
check(health.status == pb.HealthCheckResponse.SERVING, f"HealthCheck status {health.status}")
check(health.version != "", "HealthCheck without a version")

# StreamTelemetry at 250 ms: about four snapshots a second, this machine's figures.
started = time.monotonic()
snapshots = []
for snapshot in stub.StreamTelemetry(pb.StreamTelemetryRequest(interval_ms=250), timeout=20):
    snapshots.append(snapshot)
    if len(snapshots) == 9:
        break
elapsed = time.monotonic() - started
rate = (len(snapshots) - 1) / elapsed if elapsed > 0 else 0
check(2.5 <= rate <= 6, f"StreamTelemetry at 250 ms gave {rate:.1f} snapshots/s")
last = snapshots[-1]
check(last.timestamp.seconds > 0 and abs(last.timestamp.seconds - time.time()) < 60,
      f"snapshot timestamp {last.timestamp.seconds} is not now")
check(len(last.cpu.core_usages) > 0, "snapshot without per-core usage")
check(all(0 <= u <= 100 for u in last.cpu.core_usages), f"core usages out of range: {list(last.cpu.core_usages)}")
check(near(last.ram.total_mb, total_mb, 0.02), f"snapshot RAM total {last.ram.total_mb} MB, /proc says {total_mb}")
check(0 < last.ram.utilization_percent <= 100, f"RAM utilisation {last.ram.utilization_percent}")

# GetHardwareInventory: the processor's model and the memory size of this machine.
inventory = stub.GetHardwareInventory(pb.GetHardwareInventoryRequest(include_history=True), timeout=10)
components = {c.component_type: c for c in inventory.current_inventory.components}
check("CPU" in components and " ".join(components["CPU"].model.split()) == cpu_model_name(),
      f"inventory CPU model {components.get('CPU').model if 'CPU' in components else None!r}, "
      f"/proc/cpuinfo says {cpu_model_name()!r}")
if check("Memory" in components, "inventory without a Memory component"):
    check(near(int(components["Memory"].properties["total_mb"]), total_mb, 0.02),
          f"inventory memory {components['Memory'].properties['total_mb']} MB, /proc says {total_mb}")
check("Motherboard" in components, "inventory without a Motherboard component")

# GetHistoricalTelemetry answers OK.
stub.GetHistoricalTelemetry(pb.GetHistoricalTelemetryRequest(duration_seconds=3600), timeout=10)

# The five process lists. A busy child of ours must show among the CPU users,
# and this client, holding 256 MiB, among the memory users.
ballast = bytearray(256 << 20)
for i in range(0, len(ballast), 4096):
    ballast[i] = 1
busy = subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"])
busy_started = time.monotonic()


def own_share(pid, since):
    """The process's processor time since `since`, as a share of the whole machine (percent)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    seconds = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return seconds / max(time.monotonic() - since, 1e-3) / os.cpu_count() * 100


try:
    lists = {
        "GetCpuProcesses": (stub.GetCpuProcesses, pb.GetCpuProcessesRequest),
        "GetMemoryProcesses": (stub.GetMemoryProcesses, pb.GetMemoryProcessesRequest),
        "GetGpuProcesses": (stub.GetGpuProcesses, pb.GetGpuProcessesRequest),
        "GetDiskProcesses": (stub.GetDiskProcesses, pb.GetDiskProcessesRequest),
        "GetNetworkProcesses": (stub.GetNetworkProcesses, pb.GetNetworkProcessesRequest),
    }
    for name, (call, request) in lists.items():
        answer = call(request(limit=5), timeout=10)
        check(len(answer.processes) <= 5, f"{name} ignored its limit: {len(answer.processes)} processes")
        check(answer.timestamp_ms > 0, f"{name} without a timestamp")
    check(len(stub.GetCpuProcesses(pb.GetCpuProcessesRequest(), timeout=10).processes) <= 10,
          "GetCpuProcesses default limit is not 10")

    # A new process enters the table at the next full list refresh (every
    # 30 s) and gets CPU figures at the next CPU sample (every 5 s).
    spinner = me = None
    deadline = time.monotonic() + 50
    while (spinner is None or me is None) and time.monotonic() < deadline:
        time.sleep(1)
        cpu_users = stub.GetCpuProcesses(pb.GetCpuProcessesRequest(limit=10), timeout=10).processes
        spinner = next((p for p in cpu_users if p.pid == busy.pid and p.cpu_percent > 0), None)
        if spinner is not None:
            measured = own_share(busy.pid, busy_started)
        memory_users = stub.GetMemoryProcesses(pb.GetMemoryProcessesRequest(limit=50), timeout=10).processes
        me = next((p for p in memory_users if p.pid == os.getpid()), None)
    # Shares are of the whole machine: one busy core of n is 100/n percent. A
    # loaded machine gives the spinner less than a core, so the figure is held
    # against what its own /proc counters say it got (over its life, against
    # the service's last window: a factor of four apart at most), and never
    # above one core (to a rounding step).
    if check(spinner is not None, f"busy process {busy.pid} never among the CPU users"):
        check(measured / 4 <= spinner.cpu_percent <= 100 / os.cpu_count() + 1,
              f"busy process at {spinner.cpu_percent}% CPU by the service's count, {measured:.2f}% by /proc")
        check(spinner.name in ("sh", "dash"), f"busy process named {spinner.name!r}")
    if check(me is not None, f"this client ({os.getpid()}) never among the memory users"):
        check(me.memory_mb >= 250, f"this client holds {me.memory_mb} MB by the service's count")
    cpu_list = stub.GetCpuProcesses(pb.GetCpuProcessesRequest(limit=10), timeout=10).processes
    alive = [p for p in cpu_list if os.path.exists(f"/proc/{p.pid}")]
    check(len(alive) * 2 >= len(cpu_list), f"most listed CPU users are not processes here: {[p.pid for p in cpu_list]}")
finally:
    busy.kill()
    busy.wait()
    del ballast

# SetActiveView: a known view is accepted, an unknown one refused.
view = stub.SetActiveView(pb.SetActiveViewRequest(view="cpu"), timeout=10)
check(view.success, f"SetActiveView(cpu) refused: {view.message}")
view = stub.SetActiveView(pb.SetActiveViewRequest(view="no-such-view"), timeout=10)
check(not view.success, "SetActiveView accepted an unknown view")

# GetDecisionRecords: the pipeline is not running here, so both lists are empty.
records = stub.GetDecisionRecords(pb.ListDecisionRecordsRequest(include_resolved=True), timeout=10)
check(len(records.early_warnings) == 0 and len(records.alarms) == 0, "decision records while the pipeline is off")

for failure in failures:
    print("FAILED:", failure)
print(f"python client: 11 methods called, {len(failures)} failed checks")
sys.exit(1 if failures else 0)
