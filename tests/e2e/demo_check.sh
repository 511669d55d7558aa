#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-only
# Runs the demo as ./run demo does and checks that it ends with both trunks provisioned, both
# exports printed, both SMS received by the simulator and a word on what to do next; then the
# console as ./run console runs it: it names its vantora.conf, and neither leaves its temporary
# folder behind, whether it ends by itself, at "exit", at the end of its input or on SIGTERM.
set -uo pipefail
source_dir=$1
build_dir=$2
sandbox=$source_dir/tools/sandbox
demo=$source_dir/tools/demo

fail() {
    echo "demo_check: $*" >&2
    exit 1
}

# Every temporary folder of the demo (and of the sandbox) is made in here, so that one left
# behind is seen.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch/tmp
mkdir "$TMPDIR"

nothing_left_behind() {
    local left
    left=$(ls -A "$TMPDIR")
    [[ -z "$left" ]] || fail "$1 left behind in TMPDIR: $left"
}

output=$("$sandbox" "$demo" "$build_dir" 2>&1)
status=$?
printf '%s\n' "$output"
if [[ $status -ne 0 ]]; then
    fail "the demo exited with status $status"
fi
expected=(
    "Received Vantora config"
    "[trunk-callharbor-reg-1]"
    "[trunk-nx-identify]"
    "Trunks: 2"
    "type = wizard"
    "Message sent to 'vantora:5557654321'"
    "Message sent to 'vantora:5557654322'"
    "POST https://sms.callharbor.example/sms/1/send/"
    "POST https://sms.nx.example/sms/out/"
)
for text in "${expected[@]}"; do
    if ! grep -qF -- "$text" <<<"$output"; then
        fail "the demo did not show: $text"
    fi
done
next=$(sed -n '/^==== Next$/,$p' <<<"$output")
for text in "./run console" "vantora.conf" "module reload res_pjsip_config_vantora"; do
    grep -qF -- "$text" <<<"$next" || fail "the demo's last paragraph does not name: $text"
done
nothing_left_behind "the demo"

# The console, its commands from a pipe; prints the path of its vantora.conf first.
console_path() {
    sed -n 's/^== Its vantora.conf: //p' <<<"$1"
}
for ending in "exit" "quit" ""; do
    output=$(printf 'pjsip show vantora trunks\n%s\n' "$ending" |
        "$sandbox" "$demo" "$build_dir" --console 2>/dev/null)
    status=$?
    [[ $status -eq 0 ]] || fail "the console ended by '$ending' exited with status $status"
    grep -qF "Trunks: 2" <<<"$output" || fail "the console did not list the trunks: $output"
    path=$(console_path "$output")
    [[ "$path" == "$TMPDIR"/*/vantora.conf ]] || fail "the console named no vantora.conf: $output"
    nothing_left_behind "the console ended by '${ending:-the end of its input}'"
done

# SIGTERM to the sandbox reaches the console's host, which stops at once with status 0 (a fast stop);
# the clean-up still runs. The host is known
# to run once it has answered a command.
coproc console { exec "$sandbox" "$demo" "$build_dir" --console 2>/dev/null; }
console_pid=$console_PID
printf 'core show version\n' >&"${console[1]}"
path=""
while IFS= read -r -t 120 line <&"${console[0]}"; do
    [[ "$line" == "== Its vantora.conf: "* ]] && path=${line#== Its vantora.conf: }
    [[ "$line" == "pbxhost "* ]] && break
done
[[ "$line" == "pbxhost "* ]] || fail "the console did not answer 'core show version'"
[[ -f "$path" ]] || fail "the console's vantora.conf '$path' does not exist while it runs"
kill -TERM "$console_pid"
wait "$console_pid"
status=$?
[[ $status -eq 0 ]] || fail "the console ended by SIGTERM exited with status $status"
nothing_left_behind "the console ended by SIGTERM"
echo "demo_check: the demo and the console passed, nothing left in TMPDIR"
