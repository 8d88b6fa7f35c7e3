# Sourced by the build scripts: one compiler cache for every clone of the
# repository. Paths under the repository root are hashed relative to it and
# the build folder is left out of the hash, so a fresh clone in another
# folder (as CI makes) reuses what an earlier build compiled.
repo_root=$(pwd -P)
export CCACHE_BASEDIR="$repo_root"
export CCACHE_NOHASHDIR=1
export CCACHE_DIR="${CCACHE_DIR:-${HOME:-/root}/.cache/ccache}"
