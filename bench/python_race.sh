#!/usr/bin/env bash
# The Python module beside py-radix, netaddr, marisa and dict, in one run on
# this machine (bench/python_race.py). Installs what it needs when run as
# root on Debian and builds the module (preset default).
#   bash bench/python_race.sh           tor's whole table, 1,000,000 addresses
#   bash bench/python_race.sh --quick   a smoke run
set -euo pipefail
cd "$(dirname "$0")/.."

missing=""
[ -f /usr/share/tor/geoip ] || missing="$missing tor-geoipdb"
[ -f /usr/share/dict/words ] || missing="$missing wamerican"
for module in radix:python3-radix marisa:python3-marisa netaddr:python3-netaddr pybind11:python3-pybind11; do
    /usr/bin/python3 -c "import ${module%%:*}" 2>/dev/null || missing="$missing ${module#*:}"
done
[ -f /usr/include/pybind11/pybind11.h ] || missing="$missing pybind11-dev"
ls /usr/include/python3*/Python.h >/dev/null 2>&1 || missing="$missing python3-dev"
# shellcheck source=bench/install.sh
. bench/install.sh

werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake --preset default -DQUORVEL_WARNINGS_AS_ERRORS="$werror" >/dev/null
cmake --build --preset default --target quorvel_python --parallel "$(nproc)" >/dev/null
PYTHONPATH=build/default/python /usr/bin/python3 bench/python_race.py "$@"
