#!/bin/sh
# A Quorvel panel console behind a stock OpenSSH server (its forced command): the
# commands the program types, answered as a panel answers them. "webu" fetches the
# kit with curl from the panel's own address and prints whole percentages, handed
# over every 0.5 s in blocks of several lines, as a console without a terminal
# often does.
#   $1  folder of this panel: commands received, the kit fetched, reboots
#   $2  normal | silent (answers nothing after its banner) | drop (ends the
#       connection 0.3 s into a download) | echo (prints back each line typed, in
#       two blocks, and shows a prompt after its banner and after each answer)
dir="$1"
mode="$2"
# "client address, client port, our address, our port": the panel's own address.
set -- $SSH_CONNECTION
here="$3"

prompt=""
[ "$mode" = echo ] && prompt="OPENSSH-PANEL> "
printf '\r\nQuorvel Panel Console\r\nReady.\r\n%s' "$prompt"

# Ends the connection without ending the shell first, as a panel that loses power
# or restarts: sshd's process of this session (an ancestor of the console) ends at
# once, and so does the console's own process group (sshd's setsid), downloads too.
drop_connection() {
    pid=$PPID
    while [ "$pid" -gt 1 ] && [ "$(cat /proc/$pid/comm)" != sshd ]; do
        pid=$(cut -d' ' -f4 "/proc/$pid/stat")
    done
    kill -KILL "$pid" 0
}

# Progress lines gathered since the last hand-over, handed over in one write: the
# program gets several lines per block, the last percentages and "100%" together.
hand_over() {
    if [ -s "$dir/pending" ]; then
        cat "$dir/pending"
        : > "$dir/pending"
    fi
}

webu() {
    [ "$mode" = drop ] && { sleep 0.3; drop_connection; } &
    rm -f "$dir/head" "$dir/pending" "$dir/curl.rc"
    : > "$dir/kit"
    # The panel stores the kit at its own pace, at most 256 KiB every 50 ms, so a
    # download on loopback takes a moment (curl's own rate limit lets bursts by).
    { curl -sS --fail --interface "$here" -D "$dir/head" "$1" 2>"$dir/curl.err"; echo $? > "$dir/curl.rc"; } |
        while :; do
            before=$(stat -c %s "$dir/kit")
            dd bs=262144 count=1 iflag=fullblock status=none >> "$dir/kit"
            [ "$(stat -c %s "$dir/kit")" = "$before" ] && break
            sleep 0.05
        done &
    saver=$!
    size=""
    last=""
    tick=0
    while kill -0 "$saver" 2>/dev/null; do
        sleep 0.05
        [ -z "$size" ] && [ -f "$dir/head" ] &&
            size=$(tr -d '\r' < "$dir/head" | awk 'tolower($1) == "content-length:" { print $2 }')
        if [ -n "$size" ] && [ "$size" -gt 0 ]; then
            p=$(($(stat -c %s "$dir/kit") * 100 / size))
            if [ "$p" != "$last" ] && [ "$p" -lt 100 ]; then
                printf 'Downloading: %3d%%\r\n' "$p" >> "$dir/pending"
                last=$p
            fi
        fi
        tick=$((tick + 1))
        [ $((tick % 10)) = 0 ] && hand_over
    done
    wait "$saver"
    if [ "$(cat "$dir/curl.rc" 2>/dev/null)" = 0 ]; then
        printf 'Downloading: 100%%\r\n' >> "$dir/pending"
    else
        printf 'webu: download failed: %s\r\n' "$(head -n 1 "$dir/curl.err")" >> "$dir/pending"
    fi
    hand_over
}

awaiting_confirmation=""
while IFS= read -r line; do
    line="$(printf '%s' "$line" | tr -d '\r')"
    printf '%s\n' "$line" >> "$dir/commands"
    [ "$mode" = silent ] && continue
    if [ "$mode" = echo ]; then
        half=$((${#line} / 2))
        if [ "$half" -gt 0 ]; then
            printf '%s' "$(printf '%s' "$line" | cut -c1-"$half")"
            sleep 0.05
        fi
        printf '%s\r\n' "$(printf '%s' "$line" | cut -c"$((half + 1))"-)"
    fi
    if [ -n "$awaiting_confirmation" ]; then
        awaiting_confirmation=""
        if [ "$line" = y ]; then
            printf 'Rebooting...\r\n'
            echo reboot >> "$dir/reboots"
            sleep 0.2
            drop_connection
            exit 0
        fi
        printf 'Reboot cancelled\r\n'
        continue
    fi
    case "$line" in
        version) printf '\r\nv9.8.7\r\n' ;;
        '\ip') printf '\r\nHost Name    OPENSSH-PANEL\r\nMAC Address  00:60:9f:0a:0b:0c\r\nIP Address   %s\r\n' "$here" ;;
        exit) exit 0 ;;
        "webu "*) webu "${line#webu }" ;;
        reboot) printf 'Reboot the unit? (y/n)\r\n'; awaiting_confirmation=1 ;;
        "") ;;
        *) printf 'Unknown command: %s\r\n' "$line" ;;
    esac
    [ -n "$awaiting_confirmation" ] || printf '%s' "$prompt"
done
