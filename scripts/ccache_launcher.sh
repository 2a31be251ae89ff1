# Sourced by the build scripts: sets `launcher` to the CMake options that put ccache
# before the compilers. Compilations are cached per machine, keyed by content with
# paths taken relative to the clone, so a fresh clone of an unchanged tree builds in
# a fraction of the time.
launcher=()
if command -v ccache >/dev/null; then
  ccache --max-size=8G >/dev/null
  cached="env;CCACHE_BASEDIR=$PWD;CCACHE_NOHASHDIR=1;ccache"
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER="$cached" -DCMAKE_CXX_COMPILER_LAUNCHER="$cached")
fi
