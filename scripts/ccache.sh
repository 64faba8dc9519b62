# Sourced by the build scripts: ccache for every CMake build folder when it is installed.
# Sets ccache_launcher (CMake options, empty without ccache) and hashes paths below the
# checkout relative to it (CCACHE_BASEDIR), so a fresh clone elsewhere (as in CI) still finds
# the objects of an earlier run. The cache itself is ccache's own (CCACHE_DIR moves it).
ccache_launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
  ccache_launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Without these ccache passes every compilation that uses a precompiled header straight to
  # the compiler. No source of ours uses __DATE__ or __TIME__.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
  # On a miss ccache would run the preprocessor first, to hash its output: about a second for
  # each of our Asio-heavy files, 13 % of a cold build. In depend mode it hashes the files the
  # compiler's dependency list (-MD, which every CMake build here writes) names instead.
  # CCACHE_NODEPEND=1 turns it off.
  if [ -z "${CCACHE_NODEPEND:-}" ]; then
    export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
  fi
fi
