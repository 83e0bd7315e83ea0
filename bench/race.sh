#!/usr/bin/env bash
# prefix-filter beside grepcidr 3 (built from ../shared/peers/grepcidr3 when
# its sources are there) and Debian's grepcidr 2.0, on the same logs and
# lists, in one run on this machine: a web server's log with the address at
# the start of each line (-a; grepcidr 2.0 with -x) and an ssh server's with
# the address in the middle (every address in the line). prefix-filter runs
# on one thread (-j 1), from the text list and from the saved one, and on
# every thread; beside them, the lines a second of a program that only
# reads, splits and writes the same log. Installs grepcidr and GNU time when
# run as root on Debian, builds what it runs (Release), makes the logs and
# lists, checks that every tool prints the same lines, and prints the tables.
#   bash bench/race.sh           logs of 4,000,000 lines; lists of 1,000,
#                                100,000 and 1,000,000 networks; 1,000,000
#                                random IPv6 hosts; each run three times,
#                                the fastest kept
#   bash bench/race.sh --quick   logs of 40,000 lines and lists a hundredth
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
g++ -O2 -o "$build/line_ceiling" bench/line_ceiling.cpp
# Not run by the race: built so that it keeps building (bench/README.md).
g++ -O2 -Wall -Wextra -Wpedantic -Werror -o "$build/gather_output" bench/gather_output.cpp
grepcidr3_source=${QUORVEL_GREPCIDR3_SOURCE:-../shared/peers/grepcidr3}
grepcidr3=""
if [ -f "$grepcidr3_source/grepcidr.c" ]; then
    cc -O2 -DNDEBUG -w -o "$build/grepcidr3" "$grepcidr3_source/grepcidr.c"
    grepcidr3=$build/grepcidr3
else
    echo "grepcidr 3's sources are not in $grepcidr3_source: its rows are left out" >&2
fi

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

# The same lines as the first tool, or the race stops.
same() {
    cmp -s "$work/first.out" "$work/tool.out" || { echo "$1: $2 prints other lines than $3" >&2; exit 1; }
}

row() {  # log list tool load-seconds total-seconds kilobytes
    local filter
    filter=$(python3 -c "print(f'{max($5 - $4, 0.001):.3f}')")
    python3 -c "print(f'| $1 | $2 | $3 | $4 | $filter | {$lines / $filter:,.0f} | {$6 / 1024:.0f} |')"
}

printf '| log | list | tool | load s | filter s | lines/s | peak MiB |\n|---|---|---|---:|---:|---:|---:|\n'
for log in log sshd; do
    input=$work/$log.txt
    lines=$(wc -l <"$input")
    mode=""
    [ "$log" = log ] && mode="-a"
    # Its lines go to a file, as every tool's do: the kernel's copy of them
    # is part of the work.
    read -r ctotal ckb < <(measure "$work/ceiling.out" "$build/line_ceiling" "$input")
    row "$log" "–" "read, split, write" 0 "$ctotal" "$ckb"
    for list in "$work"/networks-*.txt; do
        name=$(basename "$list" .txt)
        "$program" --save "$work/$name.idx" -s -f "$list"
        first=""
        if [ -n "$grepcidr3" ]; then
            read -r gload gkb < <(measure /dev/null "$grepcidr3" -s $mode -f "$list" /dev/null)
            read -r gtotal gkb < <(measure "$work/first.out" "$grepcidr3" -s $mode -f "$list" "$input")
            row "$log" "$name" "grepcidr 3" "$gload" "$gtotal" "$gkb"
            first="grepcidr 3"
        fi
        if [ "$log" = log ]; then
            read -r gload gkb < <(measure /dev/null grepcidr -x -f "$list" /dev/null)
            read -r gtotal gkb < <(measure "$work/tool.out" grepcidr -x -f "$list" "$input")
            [ -z "$first" ] && { cp "$work/tool.out" "$work/first.out"; first="grepcidr 2.0"; }
            same "$log/$name" "grepcidr 2.0 -x" "$first"
            row "$log" "$name" "grepcidr 2.0 (-x)" "$gload" "$gtotal" "$gkb"
        fi
        for variant in "text list, -j 1" "saved list, -j 1" "saved list, every thread"; do
            source=$list
            [ "${variant%% *}" = saved ] && source=$work/$name.idx
            threads="-j1"
            [ "${variant##* }" = thread ] && threads=""
            read -r pload pkb < <(measure /dev/null "$program" $threads -s $mode -f "$source" /dev/null)
            read -r ptotal pkb < <(measure "$work/tool.out" "$program" $threads -s $mode -f "$source" "$input")
            # Without a peer for this log, the variants are held to each other.
            [ -z "$first" ] && { cp "$work/tool.out" "$work/first.out"; first="prefix-filter ($variant)"; }
            same "$log/$name" "prefix-filter ($variant)" "$first"
            row "$log" "$name" "prefix-filter ($variant)" "$pload" "$ptotal" "$pkb"
        done
    done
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
