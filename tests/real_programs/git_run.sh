# The version-control run: many commits of generated files, branches, merges
# (one of them with conflicts), a rebase, then gc --aggressive, fsck and the
# whole history printed. Every date is fixed, so every hash is too.
# Argument: the number of commits on main.
set -euo pipefail
commits=$1
clock=1700000000

tick() {
    clock=$((clock + 61))
    export GIT_AUTHOR_DATE="@$clock +0000" GIT_COMMITTER_DATE="@$clock +0000"
}

# Appends lines to a file: the files grow and change a little each commit,
# which gives delta compression work to do at gc time.
write() {
    local file=$1 seed=$2 lines=$3
    mkdir -p "$(dirname "$file")"
    local j
    for ((j = 0; j < lines; j++)); do
        printf 'row %d of %d: %x\n' "$j" "$seed" "$(((seed * 2654435761 + j * 40503) % 1000003))"
    done >>"$file"
}

commit() {
    tick
    git add -A
    git commit -q -m "$1"
}

git init -q repo
cd repo
for ((i = 1; i <= commits; i++)); do
    write "src/dir$((i % 5))/file$((i % 37)).txt" "$i" $((20 + i % 30))
    gone="src/dir$(((i + 2) % 5))/file$(((i * 7) % 37)).txt"
    if ((i % 11 == 0)) && [[ -e $gone ]]; then
        git rm -q "$gone"
    fi
    commit "main $i"

    if ((i % 40 == 0)); then
        git switch -q -c "topic$i" HEAD~5
        for ((k = 0; k < 4; k++)); do
            write "topic/t$i-$k.txt" "$((i + k))" 40
            commit "topic $i.$k"
        done
        git switch -q main
        tick
        git merge -q --no-ff -m "merge topic$i" "topic$i"
    fi
    if ((i % 60 == 0)); then
        # Both sides append to the same file: a conflict that -X ours settles.
        git switch -q -c "clash$i"
        write src/dir0/file0.txt "$((i * 3))" 10
        commit "clash $i"
        git switch -q main
        write src/dir0/file0.txt "$((i * 5))" 10
        commit "main side of clash $i"
        tick
        git merge -q -X ours -m "merge clash$i" "clash$i"
    fi
done

git switch -q -c rebased HEAD~3
for ((k = 0; k < 5; k++)); do
    write "rebased/r$k.txt" "$k" 30
    commit "rebased $k"
done
tick
git rebase -q main
git switch -q main
tick
git merge -q --ff-only rebased
git tag -a -m "release" v1

git gc --aggressive --quiet
git fsck --full --strict --no-progress
git count-objects -v | grep -E '^(count|in-pack|packs|prune-packable|garbage):'
echo "commits $(git rev-list --count --all) head $(git rev-parse HEAD)"
git log --stat --format='%H %an %ad %s' --date=iso-strict
git log --graph --oneline --all --max-count=40
git blame -s src/dir0/file0.txt | sha256sum
git diff --stat HEAD~30 HEAD
git archive --format=tar v1 | sha256sum
