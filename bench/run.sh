#!/usr/bin/env bash
# Builds the benchmark (preset bench) and runs it. Installs Google Benchmark,
# abseil, Judy and the word list when run as root on Debian.
#   bash bench/run.sh          the full run, about 45 minutes: 5 repetitions
#                              of at least 0.05 s each (one pass over the
#                              keys of a large workload), medians, written
#                              to build/bench/results.json and as the README's
#                              tables to build/bench/results.md
#   bash bench/run.sh --quick  a smoke run: 1,000 keys a workload, the
#                              smallest scaling rows, a tiny minimum time
# Further arguments go to the benchmark, such as --benchmark_filter=words/.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=""
[ -f /usr/lib/x86_64-linux-gnu/cmake/benchmark/benchmarkConfig.cmake ] || missing="$missing libbenchmark-dev"
[ -f /usr/share/dict/words ] || missing="$missing wamerican"
[ -f /usr/lib/x86_64-linux-gnu/cmake/absl/abslConfig.cmake ] || missing="$missing libabsl-dev"
[ -f /usr/include/Judy.h ] || missing="$missing libjudy-dev"
command -v cmake >/dev/null || missing="$missing cmake"
command -v g++ >/dev/null || missing="$missing g++"
command -v python3 >/dev/null || missing="$missing python3"
# shellcheck source=bench/install.sh
. bench/install.sh

werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake --preset bench -DQUORVEL_WARNINGS_AS_ERRORS="$werror"
cmake --build --preset bench --parallel "$(nproc)"

program=build/bench/bench/quorvel_bench
if [ "${1:-}" = "--quick" ]; then
    shift
    "$program" --quorvel_keys=1000 --benchmark_min_time=0.001 "$@"
    exit
fi
"$program" --benchmark_repetitions=5 --benchmark_min_time=0.05 --benchmark_report_aggregates_only=true \
    --benchmark_out=build/bench/results.json --benchmark_out_format=json "$@"
python3 bench/ratios.py build/bench/results.json | tee build/bench/results.md
