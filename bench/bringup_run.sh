#!/usr/bin/env bash
# Times a whole bring-up run of the demo (launch, bind, micro-clean, actual
# testbed file, clean, tear-down) with hyperfine, side by side with a plain
# sleep of the fixed waits such a run must contain: the 5 s settling time
# before the tear-down, the 1 s pause before the actual testbed file is
# written, and the demo orchestrator's 0.05 s tear-down pause (its launch and
# clean timers are set to zero by bench/bringup_clean.yaml).
# Usage: bench/bringup_run.sh [BUILD_DIR] [SOURCE_DIR] [RESULT_MARKDOWN]
set -euo pipefail
build=$(realpath "${1:-build}")
src=$(realpath "${2:-.}")
out=${3:+$(realpath -m "$3")}
glimmet="$build/bin/glimmet"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Mail, if a failure ever asked for it, goes nowhere.
export GLIMMET_SMTP_RELAY=127.0.0.1:9
fixed_waits=6.05
args=(--warmup 1 --runs 10)
if [ -n "$out" ]; then args+=(--export-markdown "$out"); fi
hyperfine "${args[@]}" \
  "sleep $fixed_waits" \
  "$glimmet -logical_testbed_file $src/examples/logical_testbed.yaml -clean_file $src/bench/bringup_clean.yaml -interactive False -no_mail -logdir $work/logs -tb_yaml_output_file_name $work/logs/testbed.actual.yaml -loglevel warning"
