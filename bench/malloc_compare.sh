#!/usr/bin/env bash
# The drop-in malloc beside the C library's on the workloads of
# malloc_workloads/ (each modelled on a public allocator benchmark: `list`
# names them, main.c says what each is) and the start-up and fork costs of
# malloc_start.c (`start`): rounds interleaved (glibc, then the layer in
# each mode), the median of each printed as a Markdown table, time and peak
# RSS also as a ratio to glibc's: the median of each round's ratio (a round
# runs the sides one after the other, so that a machine that other work
# loads changes them alike).
#
# usage: bench/malloc_compare.sh [--preload LIB] [--rounds N] [--modes "owned client-locks"]
#                                [--workloads "churn larson ... start"] [--scale N] [--raw DIR]
# (default: every workload and start, scale 1; --raw keeps each run's own line
# in DIR/WORKLOAD.SIDE, to pool the rounds of several runs)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
lib=$root/build/default/malloc/libkesp_malloc.so
rounds=5
modes="owned client-locks"
chosen=""
scale=1
raw=""
while [[ $# -gt 0 ]]; do
    case $1 in
    --preload) lib=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --workloads) chosen=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    --raw) raw=$2; shift 2 ;;
    *) echo "usage: $0 [--preload LIB] [--rounds N] [--modes \"owned client-locks\"] [--workloads LIST] [--scale N] [--raw DIR]" >&2; exit 2 ;;
    esac
done
[[ -f $lib ]] || { echo "no $lib: build the kesp_malloc target first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# -fno-builtin: the compiler would otherwise drop pairs of malloc and free.
gcc -O2 -fno-builtin -pthread -o "$work/workloads" "$here"/malloc_workloads/*.c -lm
gcc -O2 -o "$work/start" "$here/malloc_start.c"

all=$("$work/workloads" list | paste -sd " ")
workloads=() start=0
for w in ${chosen:-$all start}; do
    if [[ $w == start ]]; then
        start=1
    elif [[ " $all " == *" $w "* ]]; then
        workloads+=("$w")
    else
        echo "no workload $w (there are: $all start)" >&2
        exit 2
    fi
done

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The median of the ratios of two columns of numbers, round by round.
ratio() { paste "$1" "$2" | awk '{ print ($1 > 0 ? $2 / $1 : 0) }' | median; }

sides=(glibc $modes)
run_side() { # side, command...
    local side=$1
    shift
    # Owned mode is the default, run as most programs are, with no setting
    # (the layer reads its settings only when the environment has one).
    if [[ $side == glibc ]]; then
        "$@"
    elif [[ $side == owned ]]; then
        LD_PRELOAD=$lib "$@"
    else
        KESP_MALLOC_MODE=$side LD_PRELOAD=$lib "$@"
    fi
}

for w in "${workloads[@]}"; do
    for ((r = 0; r < rounds; ++r)); do
        for side in "${sides[@]}"; do
            run_side "$side" "$work/workloads" "$w" "$scale" >>"$work/$w.$side"
        done
    done
done
for ((r = 0; start && r < rounds; ++r)); do
    for side in "${sides[@]}"; do
        run_side "$side" "$work/start" 200 >>"$work/start.$side"
    done
done
if [[ -n $raw ]]; then
    mkdir -p "$raw"
    for f in "$work"/*.glibc "$work"/*.owned "$work"/*.client-locks "$work"/*.single; do
        [[ -f $f ]] && cat "$f" >>"$raw/$(basename "$f")"
    done
fi

if ((${#workloads[@]})); then
    printf '| workload |'
    for side in "${sides[@]}"; do printf ' %s s | %s MiB |' "$side" "$side"; done
    printf '\n|---|'
    for side in "${sides[@]}"; do printf -- '---|---|'; done
    printf '\n'
    for w in "${workloads[@]}"; do
        printf '| %s |' "$w"
        for side in "${sides[@]}"; do
            t=$(awk '{ print $2 }' "$work/$w.$side" | median)
            m=$(awk '{ print $3 }' "$work/$w.$side" | median)
            if [[ $side == glibc ]]; then
                printf ' %s | %s |' "$t" "$m"
            else
                awk '{ print $2 }' "$work/$w.glibc" >"$work/a"
                awk '{ print $2 }' "$work/$w.$side" >"$work/b"
                awk '{ print $3 }' "$work/$w.glibc" >"$work/c"
                awk '{ print $3 }' "$work/$w.$side" >"$work/d"
                printf ' %s (%.2f) | %s (%.2f) |' "$t" "$(ratio "$work/a" "$work/b")" "$m" "$(ratio "$work/c" "$work/d")"
            fi
        done
        printf '\n'
    done
fi
((start)) || exit 0
printf '\n| start-up | first allocation, us | fork + exit + wait of a warm heap, us |\n|---|---|---|\n'
sed 's/.*heap: median \([0-9.]*\) us/\1/' "$work/start.glibc" >"$work/a"
for side in "${sides[@]}"; do
    first=$(sed 's/.*median \([0-9.]*\) us;.*/\1/' "$work/start.$side" | median)
    sed 's/.*heap: median \([0-9.]*\) us/\1/' "$work/start.$side" >"$work/b"
    fork=$(median <"$work/b")
    if [[ $side == glibc ]]; then
        printf '| %s | %s | %s |\n' "$side" "$first" "$fork"
    else
        printf '| %s | %s | %s (%.2f) |\n' "$side" "$first" "$fork" "$(ratio "$work/a" "$work/b")"
    fi
done
