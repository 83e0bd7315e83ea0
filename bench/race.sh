#!/usr/bin/env bash
# prefix-filter beside Debian's grepcidr (-x: the address at the start of the
# line), on the same log and lists, in one run on this machine. Installs
# grepcidr and GNU time when run as root on Debian, builds prefix-filter
# (Release), makes the log and the lists, checks that both print the same
# lines, and prints the table.
#   bash bench/race.sh           a log of 2,000,000 lines; lists of 1,000,
#                                100,000 and 1,000,000 networks; 1,000,000
#                                random IPv6 hosts; each run three times,
#                                the fastest kept
#   bash bench/race.sh --quick   a log of 20,000 lines and lists a hundredth
#                                the size: a smoke run
set -euo pipefail
cd "$(dirname "$0")/.."

scale=1
[ "${1:-}" = "--quick" ] && scale=100

missing=""
command -v grepcidr >/dev/null || missing="$missing grepcidr"
[ -x /usr/bin/time ] || missing="$missing time"
command -v python3 >/dev/null || missing="$missing python3"
command -v cmake >/dev/null || missing="$missing cmake"
command -v g++ >/dev/null || missing="$missing g++"
# shellcheck source=bench/install.sh
. bench/install.sh

build=build/race
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target prefix-filter --parallel "$(nproc)" >/dev/null
program=$build/prefix-filter/prefix-filter
work=$build/data
mkdir -p "$work"

python3 bench/race_data.py "$work" "$scale"

# Seconds and peak resident kilobytes of a command, its output to a file:
# the fastest of $runs runs, since the machine's other work only ever adds.
runs=3
[ "$scale" != 1 ] && runs=1
measure() {
    local out=$1
    shift
    local best="" run
    for ((run = 0; run < runs; run++)); do
        /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$out" || [ $? -eq 1 ]
        best=$(printf '%s\n%s\n' "$best" "$(tail -1 "$work/time")" | sed '/^$/d' | sort -n | head -1)
    done
    echo "$best"
}

lines=$(wc -l <"$work/log.txt")
printf '| list | tool | load s | filter s | lines/s | peak MiB |\n|---|---|---:|---:|---:|---:|\n'
row() {  # name tool load-seconds total-seconds kilobytes
    local filter
    filter=$(python3 -c "print(f'{max($4 - $3, 0.001):.3f}')")
    python3 -c "print(f'| $1 | $2 | $3 | $filter | {$lines / $filter:,.0f} | {$5 / 1024:.0f} |')"
}
for list in "$work"/networks-*.txt; do
    name=$(basename "$list" .txt)
    read -r gload gkb < <(measure /dev/null grepcidr -x -f "$list" /dev/null)
    read -r gtotal gkb < <(measure "$work/grepcidr.out" grepcidr -x -f "$list" "$work/log.txt")
    read -r pload pkb < <(measure /dev/null "$program" -x -s -f "$list" /dev/null)
    read -r ptotal pkb < <(measure "$work/prefix-filter.out" "$program" -x -s -f "$list" "$work/log.txt")
    if ! cmp -s "$work/grepcidr.out" "$work/prefix-filter.out"; then
        echo "$name: prefix-filter and grepcidr print different lines" >&2
        exit 1
    fi
    "$program" --save "$work/$name.idx" -s -f "$list"
    read -r sload skb < <(measure /dev/null "$program" -x -s -f "$work/$name.idx" /dev/null)
    read -r stotal skb < <(measure "$work/saved.out" "$program" -x -s -f "$work/$name.idx" "$work/log.txt")
    cmp -s "$work/grepcidr.out" "$work/saved.out" || { echo "$name: the saved list prints other lines" >&2; exit 1; }
    row "$name" grepcidr "$gload" "$gtotal" "$gkb"
    row "$name" prefix-filter "$pload" "$ptotal" "$pkb"
    row "$name" "prefix-filter, saved ($(du -k "$work/$name.idx" | cut -f1) KiB)" "$sload" "$stotal" "$skb"
done

# Loading alone, input /dev/null: a list of random IPv6 hosts.
hosts=$work/hosts-ipv6.txt
printf '\n| random IPv6 hosts | tool | load s | peak MiB |\n|---|---|---:|---:|\n'
read -r gload gkb < <(measure /dev/null grepcidr -x -f "$hosts" /dev/null)
read -r pload pkb < <(measure /dev/null "$program" -x -s -f "$hosts" /dev/null)
"$program" --save "$work/hosts.idx" -s -f "$hosts"
read -r sload skb < <(measure /dev/null "$program" -x -s -f "$work/hosts.idx" /dev/null)
python3 -c "print(f'| $(wc -l <"$hosts") | grepcidr | $gload | {$gkb / 1024:.0f} |')"
python3 -c "print(f'| | prefix-filter | $pload | {$pkb / 1024:.0f} |')"
python3 -c "print(f'| | prefix-filter, saved ($(du -k "$work/hosts.idx" | cut -f1) KiB) | $sload | {$skb / 1024:.0f} |')"
