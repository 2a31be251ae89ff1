#!/bin/sh
# Runs the suite against a stock OpenSSH server as CI does: as root, in namespaces of
# its own. The network namespace holds only its loopback, where each server listens
# on 127.0.0.x:22 apart from the machine's own services; the mount namespace gives
# sshd an account "dud" (with the suite's password) and a PAM setup that exist only
# in here, so nothing of the machine's own accounts or sshd changes; the PID
# namespace ends every server and session with the suite.
# Exit 77 (ctest: skipped) when this cannot be arranged.
exe="$1"
shift
skip() {
    echo "ssh_openssh skipped: $1"
    exit 77
}
[ "$(id -u)" = 0 ] || skip "it must run as root to create its namespaces (CI runs as root)"
[ -x /usr/sbin/sshd ] || skip "/usr/sbin/sshd is missing (scripts/setup.sh installs openssh-server)"
command -v ssh-keygen >/dev/null 2>&1 || skip "ssh-keygen is missing"
command -v curl >/dev/null 2>&1 || skip "curl is missing"
command -v openssl >/dev/null 2>&1 || skip "openssl is missing"
unshare --net --mount --pid --fork --mount-proc true 2>/dev/null || skip "unshare cannot create the namespaces here"

here="$(cd "$(dirname "$0")" && pwd)"
exec unshare --net --mount --pid --fork --mount-proc --kill-child \
    sh "$here/inside_netns.sh" "$here" "$exe" "$@"
