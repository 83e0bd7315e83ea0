#!/usr/bin/env bash
# The project's test command. With no argument it builds both programs and
# runs every test: the native build first, then the 32-bit Windows build
# under wine. Each argument instead runs one gate:
#   asan      every test again, built with AddressSanitizer and UBSan
#   memcheck  both Linux programs under valgrind, no error and no leak
#   fuzz      each libFuzzer target from its committed corpus, 60 s each
#             (QUORVEL_FUZZ_SECONDS changes that)
# Installs what is missing when run as root on Debian; otherwise names what
# is missing and fails. With CI set, compiler warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."

# Prints the Debian packages that the named stage needs and lacks.
missing_packages() {
    command -v cmake >/dev/null || echo cmake
    command -v g++ >/dev/null || echo g++
    [ -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] || echo libgtest-dev
    case "$1" in
        tests)
            [ -f /usr/src/googletest/CMakeLists.txt ] || echo googletest
            command -v i686-w64-mingw32-g++-posix >/dev/null || echo g++-mingw-w64-i686
            command -v wine >/dev/null || echo wine
            dpkg -s wine32:i386 >/dev/null 2>&1 || echo wine32:i386
            command -v grepcidr >/dev/null || echo grepcidr  # a peer of the differential tests
            # The MMDB example and its round trip through MaxMind's writer.
            [ -f /usr/include/x86_64-linux-gnu/maxminddb.h ] || echo libmaxminddb-dev
            perl -MMaxMind::DB::Writer::Tree -e 1 2>/dev/null || echo libmaxmind-db-writer-perl
            # The Python module and its tests, for Debian's python3.
            [ -x /usr/bin/python3 ] || echo python3
            /usr/bin/python3 -c "import pybind11" 2>/dev/null || echo python3-pybind11 pybind11-dev
            ls /usr/include/python3*/Python.h >/dev/null 2>&1 || echo python3-dev
            /usr/bin/python3 -c "import pytest" 2>/dev/null || echo python3-pytest
            /usr/bin/python3 -c "import numpy" 2>/dev/null || echo python3-numpy
            # The package through pip into a venv, its stubs type-checked.
            /usr/bin/python3 -c "import ensurepip" 2>/dev/null || echo python3-venv
            /usr/bin/python3 -c "import setuptools, wheel" 2>/dev/null || echo python3-setuptools python3-wheel
            /usr/bin/python3 -c "import mypy" 2>/dev/null || echo mypy
            # Columns from pandas, and tables sent to Dask's worker processes.
            /usr/bin/python3 -c "import pandas" 2>/dev/null || echo python3-pandas
            /usr/bin/python3 -c "import distributed" 2>/dev/null || echo python3-distributed
            /usr/bin/python3 -c "import maxminddb" 2>/dev/null || echo python3-maxminddb
            ;;
        memcheck)
            command -v valgrind >/dev/null || echo valgrind
            ;;
        fuzz)
            command -v clang++ >/dev/null || echo clang
            dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || echo libclang-rt-14-dev
            ;;
    esac
}

install_missing() {
    local missing
    missing=$(missing_packages "$1" | tr '\n' ' ')
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
        echo "Missing packages: $missing(install them, or run this as root on Debian)" >&2
        exit 1
    fi
    echo "Installing: $missing"
    case "$missing" in *i386*) dpkg --add-architecture i386 ;; esac
    apt-get update -q
    # shellcheck disable=SC2086  # one word per package
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
}

configure_and_build() {
    cmake --preset "$1" -DQUORVEL_WARNINGS_AS_ERRORS="$werror"
    cmake --build --preset "$1" --parallel "$jobs"
}

build_and_test() {
    configure_and_build "$1"
    ctest --preset "$1" --parallel "$jobs"
}

# Each fuzz target in turn, from its committed corpus, which is only read:
# new inputs go to a folder of the build's. A crash, a leak, a sanitizer
# report or an input slower than 10 s fails it.
run_fuzzer() {
    configure_and_build fuzz
    local target corpus out
    for target in trie_fuzz frozen_view_fuzz ip_map_fuzz prefix_filter_fuzz; do
        out=build/fuzz/run/$target
        rm -rf "$out" && mkdir -p "$out/corpus" "$out/findings"
        build/fuzz/fuzz/$target -max_total_time="${QUORVEL_FUZZ_SECONDS:-60}" -timeout=10 \
            -print_final_stats=1 -artifact_prefix="$out/findings/" "$out/corpus" "fuzz/${target}_corpus"
    done
}

# Steps stand on lines of their own: set -e does not stop inside a && list.
run_stage() {
    case "$1" in
        tests)
            build_and_test default
            build_and_test win32
            ;;
        asan) build_and_test asan ;;
        memcheck)
            configure_and_build default
            ctest --preset memcheck
            ;;
        fuzz) run_fuzzer ;;
    esac
}

jobs=$(nproc)
werror=OFF
[ -n "${CI:-}" ] && werror=ON
[ $# -eq 0 ] && set -- tests
for stage in "$@"; do
    case "$stage" in
        tests | asan | memcheck | fuzz) ;;
        *) echo "Unknown stage '$stage': use asan, memcheck or fuzz, or nothing for every test" >&2; exit 2 ;;
    esac
done
for stage in "$@"; do
    install_missing "$stage"
    run_stage "$stage"
done
