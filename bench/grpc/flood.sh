#!/bin/sh
# The telemetry streams and the hostile run against the real service
# (grpc_flood_bench). Not run by ctest.
#
#   bench/grpc/flood.sh [build]
exec "$(dirname "$0")/with_service.sh" grpc_flood_bench "${1:-build}"
