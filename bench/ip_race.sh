#!/usr/bin/env bash
# IpMap beside libmaxminddb on tor's geoip table (Debian tor-geoipdb:
# 662,228 ranges, 1,156,976 networks), in one run on this machine: the
# bytes, the open, lookups with their value on IPv4 and IPv6 addresses (half
# inside listed ranges), the batch, and the build from the ranges beside
# MaxMind's Perl writer on the same ranges. Every answer is compared with
# the MMDB's. Installs what it needs when run as root on Debian.
#   bash bench/ip_race.sh           the whole table, 1,000,000 addresses a family
#   bash bench/ip_race.sh --quick   the first 20,000 ranges of each family: a smoke run
set -euo pipefail
cd "$(dirname "$0")/.."

missing=""
[ -f /usr/share/tor/geoip ] || missing="$missing tor-geoipdb"
[ -f /usr/include/x86_64-linux-gnu/maxminddb.h ] || missing="$missing libmaxminddb-dev"
perl -MMaxMind::DB::Writer::Tree -e 1 2>/dev/null || missing="$missing libmaxmind-db-writer-perl"
command -v g++ >/dev/null || missing="$missing g++"
# shellcheck source=bench/install.sh
. bench/install.sh

work=build/ip_race
mkdir -p "$work"
werror=""
[ -n "${CI:-}" ] && werror="-Werror"
g++ -std=c++17 -O2 -DNDEBUG -Wall -Wextra -Wpedantic $werror -Iinclude -o "$work/ip_table_race" \
    bench/ip_table_race.cpp -lmaxminddb

addresses=1000000
if [ "${1:-}" = "--quick" ]; then
    awk '!/^#/ && n++ < 20000' /usr/share/tor/geoip >"$work/geoip"
    awk '!/^#/ && n++ < 20000' /usr/share/tor/geoip6 >"$work/geoip6"
    addresses=20000
else
    cp /usr/share/tor/geoip "$work/geoip"
    cp /usr/share/tor/geoip6 "$work/geoip6"
fi
start=$(date +%s.%N)
perl bench/tor_to_mmdb.pl "$work/geoip" "$work/geoip6" "$work/tor.mmdb"
end=$(date +%s.%N)
echo "MaxMind's Perl writer: $(python3 -c "print(round(($end - $start) * 1000))") ms for the same ranges"
echo
"$work/ip_table_race" "$work/geoip" "$work/geoip6" "$work/tor.mmdb" "$addresses"
