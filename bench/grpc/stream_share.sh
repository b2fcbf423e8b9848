#!/bin/sh
# One account holding the telemetry streams against root's fresh one, on the
# real service (stream_share_bench, which must run as root). Not run by ctest.
#
#   bench/grpc/stream_share.sh [build]
exec "$(dirname "$0")/with_service.sh" stream_share_bench "${1:-build}"
