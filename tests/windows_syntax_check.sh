#!/usr/bin/env bash
# Syntax-checks every Windows-only source with the mingw-w64 cross compiler, since
# the Linux build never compiles them, and every other core source too, since many
# carry Windows branches of their own. Only the headers of the portable libraries
# (Boost, nlohmann-json, libssh, libcurl, PCRE2, libcsv), the core's own headers and
# the generated settings header are visible: no Linux system header can stand in for
# a Windows one. OpenSSL's headers are configured per platform, so the password
# cipher and the kit identity, which call OpenSSL, are left out.
# Usage: windows_syntax_check.sh SOURCE_DIR GENERATED_DIR WORK_DIR
set -euo pipefail
source_dir=$1 generated_dir=$2 work_dir=$3

# The "posix" thread model of mingw-w64 provides std::thread and std::mutex.
compiler=""
for c in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++; do
  if command -v "$c" >/dev/null; then compiler=$c; break; fi
done
if [ -z "$compiler" ]; then
  echo "x86_64-w64-mingw32-g++ not found (package g++-mingw-w64-x86-64, see scripts/setup.sh)"
  exit 77
fi

include_dir=$work_dir/include
rm -rf "$include_dir"
mkdir -p "$include_dir"
ln -s /usr/include/boost "$include_dir/boost"
ln -s /usr/include/nlohmann "$include_dir/nlohmann"
ln -s /usr/include/libssh "$include_dir/libssh"
ln -s /usr/include/pcre2.h "$include_dir/pcre2.h"
ln -s /usr/include/csv.h "$include_dir/csv.h"
for curl in /usr/include/curl /usr/include/*-linux-gnu/curl; do
  if [ -d "$curl" ]; then ln -s "$curl" "$include_dir/curl"; break; fi
done

mapfile -t sources < <( (find "$source_dir/src" -path '*/platform/windows/*.cpp';
                          find "$source_dir/src/core" -maxdepth 1 -name '*.cpp' ! -name fernet.cpp ! -name kit_identity.cpp) | sort)
if [ ${#sources[@]} -eq 0 ]; then
  echo "no Windows-only sources found under $source_dir/src"
  exit 1
fi

failed=0
for src in "${sources[@]}"; do
  if "$compiler" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DPCRE2_CODE_UNIT_WIDTH=8 \
       -I"$include_dir" -I"$source_dir/src/core" -I"$generated_dir" "$src"; then
    echo "ok      ${src#"$source_dir"/}"
  else
    echo "FAILED  ${src#"$source_dir"/}"
    failed=1
  fi
done
exit $failed
