#!/bin/sh
# The inside of run_in_netns.sh (PID 1 of the suite's namespaces): loopback up, the
# private account and PAM files mounted over the machine's, then the suite.
set -e
here="$1"
exe="$2"
shift 2
ip link set lo up

etc="$(mktemp -d /tmp/qv_openssh_etc.XXXXXX)"
password="panel-pass"
hash="$(openssl passwd -6 -salt qvpanel "$password")"
# The account of the panel console; an account of that name on the machine is
# replaced in here only.
grep -v '^dud:' /etc/passwd > "$etc/passwd"
grep -v '^dud:' /etc/shadow > "$etc/shadow"
grep -v '^dud:' /etc/group > "$etc/group"
echo "dud:x:64991:64991:Quorvel panel console:/tmp:/bin/sh" >> "$etc/passwd"
echo "dud:$hash:19000:0:99999:7:::" >> "$etc/shadow"
echo "dud:x:64991:" >> "$etc/group"
chmod 644 "$etc/passwd" "$etc/group"
chmod 640 "$etc/shadow"
# Passwords are checked against the files above; no login records, no machine policy.
cat > "$etc/sshd.pam" <<'PAM'
auth     required pam_unix.so
account  required pam_unix.so
session  required pam_permit.so
password required pam_deny.so
PAM
chmod 644 "$etc/sshd.pam"
mount --bind "$etc/passwd" /etc/passwd
mount --bind "$etc/shadow" /etc/shadow
mount --bind "$etc/group" /etc/group
mount --bind "$etc/sshd.pam" /etc/pam.d/sshd
# sshd's privilege separation folder, in a /run of this namespace's own.
if [ ! -d /run/sshd ]; then
    mount -t tmpfs -o mode=755 tmpfs /run
    mkdir -m 755 /run/sshd
fi

export QV_OPENSSH_NETNS=1 QV_PANEL_PASSWORD="$password" QV_PANEL_CONSOLE="$here/panel_console.sh"
status=0
"$exe" "$@" || status=$?
umount /etc/pam.d/sshd /etc/group /etc/shadow /etc/passwd 2>/dev/null || true
rm -rf "$etc"
exit $status
