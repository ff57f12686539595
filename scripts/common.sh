# Shared by ./run and ./test: install what is missing, then configure and build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc)}"

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# ensure_packages [run|test]: run installs what ./run needs (scripts/packages-run.txt), test
# (the default) that and what the tests, benchmarks and packaging need (scripts/packages-test.txt).
ensure_packages() {
    local lists=("$ROOT/scripts/packages-run.txt")
    case "${1:-test}" in
        run) ;;
        test) lists+=("$ROOT/scripts/packages-test.txt") ;;
        *) echo "ensure_packages: run or test, not $1" >&2; return 2 ;;
    esac
    local missing=()
    local pkg
    while read -r pkg; do
        case "$pkg" in ''|'#'*) continue ;; esac
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done < <(cat "${lists[@]}")
    if [ ${#missing[@]} -gt 0 ]; then
        echo "== installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    fi
}

# A compiler cache shared by every clone on the machine: paths are hashed relative to the
# clone, so a fresh clone of the same sources compiles nothing twice. Set before the first
# configure (CMake reads the launcher from the environment then).
use_compiler_cache() {
    command -v ccache >/dev/null || return 0
    export CMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-ccache}"
    export CMAKE_CXX_COMPILER_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}"
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
    export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
    export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
}

# configure_build DIR [cmake options...] [-- TARGET...]
# Configures DIR when it is new or was last configured with other options (./run and ./test share
# build/), then builds everything, or only the targets after --.
configure_build() {
    local dir="$1"; shift
    local options=() targets=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    local t
    for t in "$@"; do targets+=(--target "$t"); done
    use_compiler_cache
    local stamp="$ROOT/$dir/configured-with"
    if [ ! -f "$ROOT/$dir/build.ninja" ] || [ "$(cat "$stamp" 2>/dev/null)" != "${options[*]}" ]; then
        cmake -S "$ROOT" -B "$ROOT/$dir" -G Ninja "${options[@]}"
        printf '%s\n' "${options[*]}" >"$stamp"
    fi
    cmake --build "$ROOT/$dir" -j "$JOBS" "${targets[@]}"
}

# The normal build of ./test (and of the package), and ./run's: the same folder and build type,
# ./run's without the tests, benchmarks and fuzz targets. QELVARO_CONSOLE_ONLY is given either
# way, since CMake keeps a cached option from one configure to the next.
NORMAL_BUILD_OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELVARO_CONSOLE_ONLY=OFF)
RUN_BUILD_OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELVARO_CONSOLE_ONLY=ON)
# What ./run builds: the console, the lab simulator and the screenshot tool.
RUN_TARGETS=(qelvaro labsim xshot)

# The clang build the fuzz targets run in (./test and scripts/fuzz.sh).
FUZZ_BUILD_OPTIONS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELVARO_FUZZ=ON
                    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
