# The shell's run: short processes by the thousand (about nine per round:
# command substitutions, pipes, subshells), then a few hundred more started
# four at a time by xargs. Each starts and exits under the preload, so a cost
# or a fault at start-up or exit shows here first.
# Argument: the number of rounds.
set -euo pipefail
rounds=$1
sum=0
for ((i = 1; i <= rounds; i++)); do
    a=$(expr "$i" \* 7 % 1000)
    b=$(echo "line $i" | sed 's/line/LINE/')
    c=$( (echo $((i * i)); echo x) | wc -l)
    d=$(printf '%s\n' "$i" "$a" | sort -n | tail -n 1)
    sum=$((sum + a + c + d))
    [[ $b == "LINE $i" ]] || { echo "round $i: sed gave '$b'"; exit 1; }
    if ((i % 50 == 0)); then
        echo "$i $sum $b"
    fi
done
seq 1 "$rounds" | xargs -P 4 -n 1 sh -c 'echo "$(($1 * $1)) $(echo "$1" | tr 0-9 a-j)"' sh | sort -n | md5sum
