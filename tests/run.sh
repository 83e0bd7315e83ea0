#!/usr/bin/env bash
# Builds both programs and runs every test: the native build first, then the
# 32-bit Windows build under wine. Installs what is missing when run as root
# on Debian; otherwise names what is missing and fails. With CI set, compiler
# warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."

missing_packages() {
    command -v cmake >/dev/null || echo cmake
    command -v g++ >/dev/null || echo g++
    [ -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] || echo libgtest-dev
    [ -f /usr/src/googletest/CMakeLists.txt ] || echo googletest
    command -v i686-w64-mingw32-g++-posix >/dev/null || echo g++-mingw-w64-i686
    command -v wine >/dev/null || echo wine
    dpkg -s wine32:i386 >/dev/null 2>&1 || echo wine32:i386
}

install_missing() {
    local missing
    missing=$(missing_packages | tr '\n' ' ')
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

build_and_test() {
    local preset=$1
    cmake --preset "$preset" -DQUORVEL_WARNINGS_AS_ERRORS="$werror"
    cmake --build --preset "$preset" --parallel "$jobs"
    ctest --preset "$preset" --parallel "$jobs"
}

install_missing
jobs=$(nproc)
werror=OFF
[ -n "${CI:-}" ] && werror=ON
build_and_test default
build_and_test win32
