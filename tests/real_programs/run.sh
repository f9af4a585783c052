#!/usr/bin/env bash
# Real programs, each run twice from the same inputs: once plainly and once
# with the malloc layer preloaded. Their stdout, stderr and exit status must
# match byte for byte; what differs is shown as a unified diff, and the run
# goes on to the other programs before it fails.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

usage() {
    cat <<EOF
usage: tests/real_programs/run.sh [--preload LIB] [--quick] [--measure] [--only NAME...]

Runs each program plainly and with LD_PRELOAD=LIB, in a fresh directory with
the same inputs, and fails if stdout, stderr or the exit status differ.

  --preload LIB    the layer to preload (default: build/default/malloc/libkesp_malloc.so
                   under the repository root)
  --quick          smaller sizes, for CI: one to two minutes on two cores
  --measure        also time each program with and without LIB (median of
                   --repeat runs each), print a Markdown table of wall time and
                   peak RSS, and the start-up cost of LIB per process
  --repeat N       runs per side for --measure (default 5)
  --only NAME...   run only these programs (the words up to the next option)
  --plain-twice    compare two plain runs instead, to prove that a program's
                   output is deterministic (no preload needed)
  --timeout S      limit for one run of one program (default 600, or 1800 without --quick)
  --keep           keep the working directory even when everything matched
  --list           list the programs and exit
  --help           this text

Variables whose names start with KESP_ are passed to both runs unchanged, so
the layer's settings can be given from the caller's environment (those that
make it print, such as its exit statistics, will show as differences).

Programs:
EOF
    list_programs
}

programs=(python perl tcl node sqlite git gcc make xz zstd sort shell bc)

describe() {
    case $1 in
    python) echo "python3 workload.py: dicts, strings, json, sorting, bytearrays, sqlite3, four threads; with pymalloc and with PYTHONMALLOC=malloc" ;;
    perl) echo "perl workload.pl: hashes, regexes, sorting, pack and string growth" ;;
    tcl) echo "tclsh workload.tcl: dicts, lists, string map and lsort" ;;
    node) echo "node workload.js: Maps, JSON, sorting, Buffers with zlib and crypto, three worker threads" ;;
    sqlite) echo "sqlite3 workload.sql: tables of tens of thousands of rows, indexes, joins, group by, window functions, vacuum" ;;
    git) echo "git_run.sh: commits of generated files, branches, merges, a rebase, gc --aggressive, fsck, log --stat" ;;
    gcc) echo "gcc -O2, then -O2 -flto=2, of the multi-file program in cprog/ (cc1, as, ld, lto1 preloaded too), which then runs" ;;
    make) echo "make -j4 of cprog/, the program run, a second make with nothing to do, make clean" ;;
    xz) echo "xz -T4 compress and decompress of generated text, with checksums" ;;
    zstd) echo "zstd -T4 compress and decompress of generated text, with checksums" ;;
    sort) echo "sort --parallel=4 of generated lines, in memory (-S 64M) and through temporary files (-S 1M)" ;;
    shell) echo "spawn.sh: bash starting thousands of short processes (expr, sed, sort, subshells, pipes, xargs -P4)" ;;
    bc) echo "bc -l workload.bc: pi, e, logs and roots to hundreds of digits, big factorials and Fibonacci numbers" ;;
    esac
}

list_programs() {
    local p
    for p in "${programs[@]}"; do
        printf '  %-7s %s\n' "$p" "$(describe "$p")"
    done
}

preload=""
quick=0
measure=0
repeat=5
plain_twice=0
keep=0
limit=""
only=()
while (($#)); do
    case $1 in
    --preload) preload=${2:?--preload needs a path}; shift 2 ;;
    --preload=*) preload=${1#--preload=}; shift ;;
    --quick) quick=1; shift ;;
    --measure) measure=1; shift ;;
    --repeat) repeat=${2:?--repeat needs a number}; shift 2 ;;
    --plain-twice) plain_twice=1; shift ;;
    --timeout) limit=${2:?--timeout needs seconds}; shift 2 ;;
    --keep) keep=1; shift ;;
    --list) list_programs; exit 0 ;;
    --help | -h) usage; exit 0 ;;
    --only)
        shift
        while (($#)) && [[ $1 != --* ]]; do
            only+=("$1")
            shift
        done
        ((${#only[@]})) || { echo "--only needs at least one program name" >&2; exit 2; }
        ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
    esac
done
[[ $repeat =~ ^[1-9][0-9]*$ ]] || { echo "--repeat needs a positive number" >&2; exit 2; }
: "${limit:=$((quick ? 600 : 1800))}"

if ((${#only[@]})); then
    for p in "${only[@]}"; do
        [[ " ${programs[*]} " == *" $p "* ]] || { echo "no program named '$p'; there are: ${programs[*]}" >&2; exit 2; }
    done
    selected=("${only[@]}")
else
    selected=("${programs[@]}")
fi

if ((plain_twice)); then
    ((measure == 0)) || { echo "--measure needs a preload, not --plain-twice" >&2; exit 2; }
    [[ -z $preload ]] || { echo "--plain-twice runs no preload; drop --preload" >&2; exit 2; }
    lib=""
else
    : "${preload:=$root/build/default/malloc/libkesp_malloc.so}"
    if [[ ! -f $preload ]]; then
        echo "no library to preload at $preload" >&2
        echo "build it first (cmake --preset default && cmake --build --preset default), or name one with --preload" >&2
        exit 2
    fi
    # Absolute, as the runs change directory; symbolic links are kept, so
    # that messages name the library as the caller did.
    lib=$(realpath -s "$preload")
    # ld.so only warns when it cannot preload, and the program then runs
    # without it: a comparison that could not fail. Make sure it is mapped.
    if ! LD_PRELOAD=$lib /bin/cat /proc/self/maps 2>/dev/null | grep -qF "$(realpath "$lib")"; then
        echo "ld.so does not load $lib into a process:" >&2
        LD_PRELOAD=$lib /bin/true || true
        exit 2
    fi
fi

if ((measure)) && [[ ! -x /usr/bin/time ]]; then
    echo "--measure reads peak RSS from GNU time, /usr/bin/time (Debian package 'time'), which is missing" >&2
    exit 2
fi
if ((measure)) && ! command -v gcc >/dev/null; then
    echo "--measure compiles startup.c, for the start-up cost, and needs gcc" >&2
    exit 2
fi

# The interpreter itself rather than pyenv's shim, which is a bash script
# that starts more processes and reads pyenv's state from the environment.
python=$(python3 -c 'import sys; print(sys.executable)')

need_commands() {
    case $1 in
    python) echo "$python" ;;
    perl) echo perl ;;
    tcl) echo tclsh ;;
    node) echo node ;;
    sqlite) echo sqlite3 ;;
    git) echo git ;;
    gcc) echo gcc make ;;
    make) echo make gcc ;;
    xz) echo xz sha256sum ;;
    zstd) echo zstd sha256sum ;;
    sort) echo sort sha256sum ;;
    shell) echo bash expr sed sort xargs md5sum ;;
    bc) echo bc ;;
    esac
}

pick() { if ((quick)); then echo "$1"; else echo "$2"; fi; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kesp-real-programs.XXXXXX")
trap 'if ((keep)); then echo "outputs kept in $work"; else rm -rf "$work"; fi' EXIT
mkdir -p "$work/in" "$work/out" "$work/cache"

# One file of text for the compressors and sort, made once per size.
text_file() {
    local mib=$1 file=$work/cache/text-$1.txt
    [[ -f $file ]] || "$python" "$here/gen_inputs.py" text "$mib" "$file"
    echo "$file"
}

# Writes a program's inputs into $1 and sets cmd, the command line that runs
# in a fresh copy of that directory. The inputs are made here, without the
# preload, so that both runs read the same bytes.
prepare() {
    local name=$1 dir=$2
    case $name in
    python)
        cp "$here/workload.py" "$dir/"
        local scale
        scale=$(pick 1 3)
        cmd=(bash -c 'set -e; python3 workload.py "$0"; PYTHONMALLOC=malloc python3 workload.py "$0"' "$scale")
        ;;
    perl)
        cp "$here/workload.pl" "$dir/"
        cmd=(perl workload.pl "$(pick 1 4)")
        ;;
    tcl)
        cp "$here/workload.tcl" "$dir/"
        cmd=(tclsh workload.tcl "$(pick 1 5)")
        ;;
    node)
        cp "$here/workload.js" "$dir/"
        cmd=(node workload.js "$(pick 1 4)")
        ;;
    sqlite)
        cp "$here/workload.sql" "$dir/"
        cmd=(bash -c 'sqlite3 -batch -bail -cmd ".parameter set @rows $0" test.db <workload.sql' "$(pick 15000 60000)")
        ;;
    git)
        cp "$here/git_run.sh" "$dir/"
        cmd=(bash git_run.sh "$(pick 60 400)")
        ;;
    gcc)
        cp "$here"/cprog/*.[ch] "$dir/"
        "$python" "$here/gen_inputs.py" csource "$(pick 30 150)" "$dir/gen.c"
        # The debug prefix map keeps the run's directory out of the binaries,
        # whose checksums are printed.
        cmd=(bash -c 'set -e
            flags="-O2 -g -Wall -Wextra -fdebug-prefix-map=$PWD=."
            gcc $flags -o prog main.c table.c text.c sort.c util.c gen.c
            ./prog "$0"
            gcc $flags -flto=2 -o prog-lto main.c table.c text.c sort.c util.c gen.c
            ./prog-lto "$0"
            sha256sum prog prog-lto' "$(pick 100000 400000)")
        ;;
    make)
        cp "$here"/cprog/* "$dir/"
        "$python" "$here/gen_inputs.py" csource "$(pick 30 150)" "$dir/gen.c"
        cmd=(bash -c 'set -e
            flags="-O2 -g -Wall -Wextra -fdebug-prefix-map=$PWD=."
            make -j4 CFLAGS="$flags"
            ./prog "$0"
            sha256sum *.o prog
            make CFLAGS="$flags"
            make clean' "$(pick 100000 400000)")
        ;;
    xz)
        cp "$(text_file "$(pick 4 32)")" "$dir/data.txt"
        cmd=(bash -c 'set -e
            xz -T4 --block-size=1MiB -6 -c data.txt >data.xz
            xz -T4 -d -c data.xz | sha256sum
            sha256sum data.xz
            xz -l data.xz')
        ;;
    zstd)
        cp "$(text_file "$(pick 4 32)")" "$dir/data.txt"
        cmd=(bash -c 'set -e
            for level in 3 9; do
                zstd -q -T4 -B1MiB -$level -c data.txt >data.zst
                zstd -q -T4 -d -c data.zst | sha256sum
                sha256sum data.zst
            done')
        ;;
    sort)
        cp "$(text_file "$(pick 4 32)")" "$dir/data.txt"
        cmd=(bash -c 'set -e
            sort --parallel=4 -S 64M data.txt | sha256sum
            sort --parallel=4 -S 1M -k3,3 -k1,1 data.txt | sha256sum
            sort --parallel=4 -S 64M -u -k2,2 data.txt | wc -l
            sort --parallel=4 -S 64M -g -k10,10 -s data.txt | sha256sum')
        ;;
    shell)
        cp "$here/spawn.sh" "$dir/"
        cmd=(bash spawn.sh "$(pick 150 500)")
        ;;
    bc)
        { echo "scale=$(pick 400 1000)"; cat "$here/workload.bc"; } >"$dir/workload.bc"
        cmd=(bash -c 'bc -lq workload.bc')
        ;;
    esac
}

# Fixed values for whatever a program might print or store that depends on
# the time, the user or the machine.
base_env=(
    PATH="$(dirname "$python"):/usr/local/bin:/usr/bin:/bin"
    TZ=UTC LC_ALL=C LANG=C
    SOURCE_DATE_EPOCH=1700000000
    PYTHONHASHSEED=0 PYTHONDONTWRITEBYTECODE=1
    PERL_HASH_SEED=0 PERL_PERTURB_KEYS=0
    GIT_CONFIG_NOSYSTEM=1
    BC_LINE_LENGTH=0
    USER=rp LOGNAME=rp
)
settings=""
while IFS='=' read -r var _; do
    if [[ $var == KESP_* ]]; then
        base_env+=("$var=${!var}")
        settings+="$var=$(printf '%q' "${!var}") "
    fi
done < <(env)

run_dir=$work/run

# run NAME MODE OUT [time...]: runs NAME's command once in a fresh copy of its
# inputs, always at the same path, so even a path in an output cannot differ.
# MODE is plain or preload; the optional words after OUT wrap the run from
# outside the cleaned environment (GNU time for --measure).
run() {
    local name=$1 mode=$2 out=$3
    shift 3
    rm -rf "$run_dir"
    mkdir -p "$run_dir/home" "$run_dir/tmp"
    cp -a "$work/in/$name/." "$run_dir/"
    printf '[user]\n\tname = Real Programs\n\temail = rp@example.invalid\n[init]\n\tdefaultBranch = main\n[gc]\n\tauto = 0\n\treflogExpire = never\n\treflogExpireUnreachable = never\n[maintenance]\n\tauto = false\n' \
        >"$run_dir/home/.gitconfig"
    local env=("${base_env[@]}" HOME="$run_dir/home" TMPDIR="$run_dir/tmp")
    [[ $mode == preload ]] && env+=(LD_PRELOAD="$lib")
    local start end rc=0
    start=$(date +%s%N)
    # The subshell's own stderr is dropped: it only carries bash's news of a
    # signal, which the status records already.
    (cd "$run_dir" && timeout -k 10 "$limit" "$@" env -i "${env[@]}" "${cmd[@]}" </dev/null >"$out.out" 2>"$out.err") 2>/dev/null || rc=$?
    end=$(date +%s%N)
    echo "$rc" >"$out.rc"
    echo $(((end - start) / 1000000)) >"$out.ms"
}

median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
seconds() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }

status() {
    local rc=$1
    if ((rc == 124)); then
        echo "timed out after $limit s"
    elif ((rc > 128)); then
        echo "killed by SIG$(kill -l $((rc - 128)) 2>/dev/null || echo "$((rc - 128))")"
    else
        echo "exited $rc"
    fi
}

# Says which of stdout, stderr and the exit status differ and shows the diff
# of each stream that does; returns 1 then.
compare() {
    local name=$1 a=$2 b=$3 la=$4 lb=$5 part what differ=()
    for part in out err rc; do
        cmp -s "$a.$part" "$b.$part" || differ+=("$part")
    done
    ((${#differ[@]})) || return 0
    local words="" label
    for part in "${differ[@]}"; do
        case $part in out) label=stdout ;; err) label=stderr ;; rc) label="exit status" ;; esac
        words+=${words:+, }$label
    done
    echo "FAIL $name: $words differ$( ((${#differ[@]} > 1)) || echo s)"
    if [[ " ${differ[*]} " == *" rc "* ]]; then
        echo "  $la run $(status "$(cat "$a.rc")"), $lb run $(status "$(cat "$b.rc")")"
    fi
    for part in out err; do
        [[ " ${differ[*]} " == *" $part "* ]] || continue
        what=std$part
        diff -u --label "$name $la $what" --label "$name $lb $what" "$a.$part" "$b.$part" | head -n 60 || true
    done
    return 1
}

missing=()
for p in "${selected[@]}"; do
    for c in $(need_commands "$p"); do
        command -v "$c" >/dev/null || missing+=("$p needs $c")
    done
done
if ((${#missing[@]})); then
    printf '%s\n' "${missing[@]}" >&2
    echo "missing commands (.ci/real_programs.sh installs them)" >&2
    exit 2
fi

failed=()
declare -A wall_plain wall_pre rss_plain rss_pre
started=$(date +%s%N)
if ((plain_twice)); then
    modes=(plain plain) labels=(first second)
    echo "comparing two plain runs of: ${selected[*]}"
else
    modes=(plain preload) labels=(plain preload)
    echo "comparing plain runs with LD_PRELOAD=$lib of: ${selected[*]}"
fi
((quick)) && echo "(quick sizes)"

for name in "${selected[@]}"; do
    mkdir -p "$work/in/$name"
    prepare "$name" "$work/in/$name"
    a=$work/out/$name.first b=$work/out/$name.second
    run "$name" "${modes[0]}" "$a"
    run "$name" "${modes[1]}" "$b"
    line="$(seconds "$(cat "$a.ms")") s ${labels[0]}, $(seconds "$(cat "$b.ms")") s ${labels[1]}"
    if [[ $(cat "$a.rc") != 0 ]]; then
        # Both runs failing the same way would match: a broken program or
        # environment must not pass for a good layer.
        echo "FAIL $name: the ${labels[0]} run $(status "$(cat "$a.rc")"); its stderr ends:"
        tail -n 20 "$a.err"
        failed+=("$name")
    elif compare "$name" "$a" "$b" "${labels[0]}" "${labels[1]}"; then
        echo "ok   $name ($line)"
    else
        echo "     $name: $line"
        failed+=("$name")
    fi

    if ((measure)); then
        # Alternating the sides spreads any drift of the machine over both.
        plain_ms=() pre_ms=() plain_kb=() pre_kb=()
        for ((r = 0; r < repeat; r++)); do
            for mode in plain preload; do
                m=$work/out/$name.measure
                run "$name" "$mode" "$m" /usr/bin/time -o "$m.time" -f %M
                if [[ $(cat "$m.rc") != 0 ]]; then
                    echo "     $name: a timed $mode run $(status "$(cat "$m.rc")")"
                    [[ " ${failed[*]} " == *" $name "* ]] || failed+=("$name")
                fi
                kb=$(tail -n 1 "$m.time")
                if [[ $mode == plain ]]; then
                    plain_ms+=("$(cat "$m.ms")") plain_kb+=("$kb")
                else
                    pre_ms+=("$(cat "$m.ms")") pre_kb+=("$kb")
                fi
            done
        done
        wall_plain[$name]=$(median "${plain_ms[@]}") wall_pre[$name]=$(median "${pre_ms[@]}")
        rss_plain[$name]=$(median "${plain_kb[@]}") rss_pre[$name]=$(median "${pre_kb[@]}")
    fi
done
finished=$(date +%s%N)

if ((measure)); then
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0) printf "%.2f", b / a; else printf "n/a" }'; }
    mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
    echo
    echo "Median of $repeat runs each; peak RSS is that of the largest process in the program's tree."
    echo
    echo "| program | wall without | wall with | ratio | peak RSS without | with | ratio |"
    echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: |"
    for name in "${selected[@]}"; do
        printf '| %s | %s s | %s s | %s | %s | %s | %s |\n' "$name" \
            "$(seconds "${wall_plain[$name]}")" "$(seconds "${wall_pre[$name]}")" \
            "$(ratio "${wall_plain[$name]}" "${wall_pre[$name]}")" \
            "$(mib "${rss_plain[$name]}")" "$(mib "${rss_pre[$name]}")" \
            "$(ratio "${rss_plain[$name]}" "${rss_pre[$name]}")"
    done

    # Start-up: the same loop with LD_PRELOAD empty and set, so that the only
    # difference is the layer's own loading and, for the second process, the
    # set-up of its heap.
    gcc -O2 -o "$work/startup" "$here/startup.c"
    spawns=1000
    loop='for ((i = 0; i < $1; i++)); do LD_PRELOAD=$2 "$3"; done'
    echo
    echo "Start-up: $spawns processes a loop, median of $repeat loops each side."
    echo
    echo "| process | without | with | difference |"
    echo "| --- | ---: | ---: | ---: |"
    for exe in /bin/true "$work/startup"; do
        without=() with=()
        for ((r = 0; r < repeat; r++)); do
            for side in without with; do
                value=""
                [[ $side == with ]] && value=$lib
                start=$(date +%s%N)
                env -i "${base_env[@]}" bash -c "$loop" loop "$spawns" "$value" "$exe"
                end=$(date +%s%N)
                if [[ $side == with ]]; then with+=($((end - start))); else without+=($((end - start))); fi
            done
        done
        if [[ $exe == /bin/true ]]; then label="/bin/true (loads the layer, never allocates)"; else label="startup.c (one malloc and free)"; fi
        awk -v n="$spawns" -v a="$(median "${without[@]}")" -v b="$(median "${with[@]}")" -v l="$label" 'BEGIN {
            printf "| %s | %.1f us | %.1f us | %+.1f us |\n", l, a / n / 1000, b / n / 1000, (b - a) / n / 1000 }'
    done
fi

echo
plural=s
((${#selected[@]} > 1)) || plural=""
echo "$(seconds $(((finished - started) / 1000000))) s for ${#selected[@]} program$plural"
if ((${#failed[@]})); then
    keep=1
    reproduce="${settings}tests/real_programs/run.sh"
    if ((plain_twice)); then reproduce+=" --plain-twice"; else reproduce+=" --preload $lib"; fi
    ((quick)) && reproduce+=" --quick"
    echo "FAILED: ${failed[*]}"
    echo "to see one again: $reproduce --only ${failed[*]}"
    exit 1
fi
if ((${#selected[@]} > 1)); then
    echo "all ${#selected[@]} programs gave the same output"
else
    echo "the program gave the same output"
fi
