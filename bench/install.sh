# Sourced by the benchmark's scripts: installs the Debian packages named in
# $missing when run as root, or names them and stops.
if [ -n "${missing:-}" ]; then
    if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null; then
        echo "Missing packages:$missing (install them, or run this as root on Debian)" >&2
        exit 1
    fi
    apt-get update -q
    # shellcheck disable=SC2086  # one word per package
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
fi
