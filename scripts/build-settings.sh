# Sourced by scripts/test and scripts/demo, which share one configuration of build/normal: running
# one after the other does not rebuild the tree.

# Parallelism of builds and test runs: $JOBS, else one job per processor.
jobs=${JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "$0: JOBS must be a positive whole number, not '$jobs'" >&2
  exit 2
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# Every build these scripts make fails on a compiler warning.
common_settings=(-DCV_WERROR=ON)
# A compiler cache, where the machine has one, makes the three builds and fresh clones cheap.
command -v ccache >/dev/null && common_settings+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
normal_settings=(-DCMAKE_BUILD_TYPE=Release)

configure() { # dir, extra cmake arguments...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" "${generator[@]}" "${common_settings[@]}" "$@" >/dev/null
}
