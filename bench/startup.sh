#!/usr/bin/env bash
# Times the glimmet command's start-up with hyperfine: the help, and a
# clean-only run of the bundled example (three devices, each a 1 s fake clean,
# with no log directory and no mail), whose ideal is the 1 s clean itself.
# Usage: bench/startup.sh [BUILD_DIR] [SOURCE_DIR] [RESULT_MARKDOWN]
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
args=(--warmup 3 --runs 30 -N)
if [ -n "$out" ]; then args+=(--export-markdown "$out"); fi
hyperfine "${args[@]}" \
  "$glimmet -help" \
  "$glimmet -testbed_file $src/examples/testbed.yaml -clean_file $src/examples/clean.yaml -no_mail -no_logdir -loglevel warning"
