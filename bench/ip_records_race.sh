#!/usr/bin/env bash
# IpMap of records beside libmaxminddb on a city-like MaxMind DB: made-up
# cities over tor's geoip ranges (Debian tor-geoipdb), written by MaxMind's
# Perl writer with record size 28 and IPv4's aliases, then brought over by
# `ipmap import` (which compares whole records of every network and alias).
# Prints the bytes, the open and a lookup that reads two fields, side by
# side in one run. Installs what it needs when run as root on Debian.
#   bash bench/ip_records_race.sh           the whole table, 1,000,000 addresses a family
#   bash bench/ip_records_race.sh --quick   the first 20,000 ranges of each family
set -euo pipefail
cd "$(dirname "$0")/.."

missing=""
[ -f /usr/share/tor/geoip ] || missing="$missing tor-geoipdb"
[ -f /usr/include/x86_64-linux-gnu/maxminddb.h ] || missing="$missing libmaxminddb-dev"
perl -MMaxMind::DB::Writer::Tree -e 1 2>/dev/null || missing="$missing libmaxmind-db-writer-perl"
command -v g++ >/dev/null || missing="$missing g++"
command -v cmake >/dev/null || missing="$missing cmake"
# shellcheck source=bench/install.sh
. bench/install.sh

work=build/ip_records_race
mkdir -p "$work"
werror=""
[ -n "${CI:-}" ] && werror="-Werror"
g++ -std=c++17 -O2 -DNDEBUG -Wall -Wextra -Wpedantic $werror -Iinclude -o "$work/ip_records_race" \
    bench/ip_records_race.cpp -lmaxminddb
cmake -S . -B build/race -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/race --target ipmap --parallel "$(nproc)" >/dev/null

addresses=1000000
if [ "${1:-}" = "--quick" ]; then
    awk '!/^#/ && n++ < 20000' /usr/share/tor/geoip >"$work/geoip"
    awk '!/^#/ && n++ < 20000' /usr/share/tor/geoip6 >"$work/geoip6"
    addresses=20000
else
    cp /usr/share/tor/geoip "$work/geoip"
    cp /usr/share/tor/geoip6 "$work/geoip6"
fi
perl bench/city_to_mmdb.pl "$work/geoip" "$work/geoip6" "$work/city.mmdb"
start=$(date +%s.%N)
build/race/ipmap/ipmap import "$work/city.mmdb" "$work/city.ipmap"
end=$(date +%s.%N)
echo "ipmap import, its check included: $(python3 -c "print(round($end - $start, 1))") s"
echo
"$work/ip_records_race" "$work/city.ipmap" "$work/city.mmdb" "$addresses"
