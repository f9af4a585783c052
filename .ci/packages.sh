# Sourced by the CI scripts, which may run on a fresh machine that lacks
# tools: `need PACKAGE CHECK...` queues the Debian package unless the check
# command succeeds, and `install_needed` installs the queue in one apt-get run.
missing=()

need() {
    local package=$1
    shift
    "$@" >/dev/null 2>&1 || missing+=("$package")
}

need_build_tools() {
    need cmake command -v cmake
    need ninja-build command -v ninja
    need g++ command -v g++
}

install_needed() {
    [ "${#missing[@]}" -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
    missing=()
}
