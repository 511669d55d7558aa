#!/usr/bin/env bash
# Runs the demo as ./run demo does and checks that it ends with both trunks provisioned, both
# exports printed and both SMS received by the simulator.
set -uo pipefail
source_dir=$1
build_dir=$2
output=$("$source_dir/tools/sandbox" "$source_dir/tools/demo" "$build_dir" 2>&1)
status=$?
printf '%s\n' "$output"
if [[ $status -ne 0 ]]; then
    echo "demo_check: the demo exited with status $status" >&2
    exit 1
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
        echo "demo_check: the demo did not show: $text" >&2
        exit 1
    fi
done
