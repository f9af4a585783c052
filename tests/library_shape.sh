#!/usr/bin/env bash
# Checks the shape of the shipped shared library: it exports exactly the
# public C API, needs nothing but libc at run time, and its dispatch functions
# check the operation table and end in an indirect jump through its slot.
set -euo pipefail
lib=$1
header=$2
check_dispatch=${3:-1} # 0: not an optimised x86-64 build, so no dispatch shape to check
hardening=${4:-1}      # 0: a build without hardening, whose dispatch compares no table
fail=0

# Every KESP_API declaration names its function on the same line.
expected=$(grep -E '^KESP_API' "$header" | sed -E 's/^.*[ *]([a-z_][a-z0-9_]*)\(.*$/\1/' | sort)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBR]$/ {print $3}' | sed 's/@.*//' | sort)
if [ "$exported" != "$expected" ]; then
    echo "exported symbols differ from the public API:"
    diff <(echo "$expected") <(echo "$exported") || true
    fail=1
fi

# The platform's semaphore service comes from the host process: referenced
# weakly, so that the library loads without it, and never defined here.
for fn in _SL_CreateSemaphore _SL_DeleteObject _SL_WaitSemaphore _SL_SignalSemaphore; do
    if ! nm -D "$lib" | awk -v f="$fn" '$1 == "w" && $2 == f {found=1} END {exit !found}'; then
        echo "$fn is not a weak undefined reference: $(nm -D "$lib" | grep -w "$fn" || echo absent)"
        fail=1
    fi
done

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
if [ "$needed" != "libc.so.6 " ]; then
    echo "run-time dependencies are not libc alone: $needed"
    fail=1
fi

# The library's calls of its own exported functions (the manager calling the
# allocators and the semaphore wrappers) are direct, not through the PLT.
disasm=$(objdump -d --no-show-raw-insn "$lib")
own_plt=$(grep -oE '<[a-z_][a-z0-9_]*@plt>' <<<"$disasm" | tr -d '<>' | sed 's/@plt$//' | sort -u |
          grep -xF -f <(echo "$expected") || true)
if [ -n "$own_plt" ]; then
    echo "calls through the PLT to the library's own functions: $own_plt"
    fail=1
fi

# Each dispatch function is a load of ops, a compare with each of the two
# operation tables (a header that names neither gets the failure value, out
# of line), a load of slot k (at 8k) and an indirect jump, with no call on
# the way; GCC folds the slot's load into the jump, clang may not. Without
# hardening there is no compare: the load of ops, then the jump.
# Only in optimised x86-64 builds: elsewhere there is no such shape to see.
if [ "$check_dispatch" = 1 ]; then
    slot=0
    for fn in buddy_alloc buddy_free buddy_msize buddy_deinit buddy_get_smallest_size \
              buddy_get_largest_size buddy_get_total_size buddy_get_largest_free buddy_get_total_free; do
        body=$(awk -v f="<$fn>:" '$2 == f {on=1; next} on && /^$/ {exit} on {print}' <<<"$disasm" |
               sed 's/^ *[0-9a-f]*:[[:space:]]*//' | tr -s ' \t' ' ' | tr '\n' ';')
        if [ "$slot" -eq 0 ]; then off=""; else off=$(printf '0x%x' $((slot * 8))); fi
        # What runs up to the jump: clang keeps the failure path's call
        # inline after it, and may save a register around the compares.
        taken=${body%%jmp \**}
        jump=${body#"$taken"}
        jump=${jump%%;*}
        shape=ok
        case "$taken" in "mov (%rdi),%rax;"* | "push %rax;mov (%rdi),%rax;"*) ;; *) shape=bad ;; esac
        if [ "$hardening" = 0 ]; then
            case "$taken" in *pfntab*) shape=bad ;; esac
        else
            case "$taken" in *"<pfntab_sbuddy>"*"<pfntab_ebuddy>"* | *"<pfntab_ebuddy>"*"<pfntab_sbuddy>"*) ;; *) shape=bad ;; esac
        fi
        case "$taken" in *call*) shape=bad ;; esac
        # clang, knowing which table matched, may load the slot from that
        # table's own address instead.
        if [ "$slot" -eq 0 ]; then entry=">"; else entry="+$off>"; fi
        case "$jump;$taken" in
            "jmp *$off(%rax);"*) ;;
            "jmp *%rax;"*"mov $off(%rax),%rax;"*) ;;
            "jmp *0x"*"(%rip) # "*"<pfntab_"[se]"buddy$entry;"*) ;;
            "jmp *%rax;"*"(%rip),%rax # "*"<pfntab_"[se]"buddy$entry;"*) ;;
            *) shape=bad ;;
        esac
        if [ "$shape" != ok ]; then
            echo "$fn is not a checked tail call through slot $slot: $body"
            fail=1
        fi
        slot=$((slot + 1))
    done
fi

if [ "$check_dispatch" != 1 ]; then
    echo "dispatch shape: not checked (only an optimised x86-64 build compiles it to the tail call)"
fi
[ "$fail" -eq 0 ] && echo "library shape: exports and dependencies as expected$([ "$check_dispatch" = 1 ] && echo ", dispatch too")"
exit "$fail"
