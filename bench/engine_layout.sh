#!/usr/bin/env bash
# Compares what two library layouts cost a device set: runs engine_bench of two
# builds in turn, round by round, so machine load hits both alike, and prints
# per round each build's ratio to the fork floor, its wall time for the set
# and its children's CPU time, then the medians and their ratio (B over A).
# See docs/bench-engine.md.
# A_PRELOAD (colon-separated libraries) is preloaded into A's runs, so that A
# maps what another program of its build maps; the floor then inherits it too,
# so compare the wall times, not the ratios.
# Usage: [A_PRELOAD=...] engine_layout.sh A_ENGINE_BENCH B_ENGINE_BENCH [ROUNDS] [DEVICES]
set -euo pipefail
a=$1 b=$2 rounds=${3:-5} n=${4:-500}
preload_a=${A_PRELOAD:-}
# with_env BIN COMMAND...: the command with A's preload when BIN is A.
with_env() {
  local bin=$1
  shift
  if [ "$bin" = "$a" ] && [ -n "$preload_a" ]; then LD_PRELOAD=$preload_a "$@"; else "$@"; fi
}
for bin in "$a" "$b"; do
  echo "$bin: $(with_env "$bin" ldd "$bin" | wc -l) shared objects mapped"
done
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# One run: "ratio engine_s child_cpu_ms" (no-op set: against the floor, wall time; sleeping set's CPU per child).
one() {
  with_env "$1" "$1" --reps 1 --sizes "$n" --sleep 1 | awk '
    $1 == n && NF == 5 { ratio = $5; wall = $4 }
    $1 == n && NF == 10 { cpu = $7 }
    END { print ratio, wall, cpu }' n="$n"
}
: >/tmp/engine_layout.$$.a
: >/tmp/engine_layout.$$.b
trap 'rm -f /tmp/engine_layout.$$.a /tmp/engine_layout.$$.b' EXIT
printf '%5s %9s %9s %10s %10s %10s %10s\n' round ratio_A ratio_B wall_s_A wall_s_B cpu_ms_A cpu_ms_B
for ((r = 1; r <= rounds; ++r)); do
  read -r ra wa ca < <(one "$a")
  read -r rb wb cb < <(one "$b")
  echo "$ra $wa $ca" >>/tmp/engine_layout.$$.a
  echo "$rb $wb $cb" >>/tmp/engine_layout.$$.b
  printf '%5d %9s %9s %10s %10s %10s %10s\n' "$r" "$ra" "$rb" "$wa" "$wb" "$ca" "$cb"
done
col() { cut -d' ' -f"$1" "/tmp/engine_layout.$$.$2" | median; }
ra=$(col 1 a) rb=$(col 1 b) wa=$(col 2 a) wb=$(col 2 b) ca=$(col 3 a) cb=$(col 3 b)
printf '%5s %9s %9s %10s %10s %10s %10s\n' median "$ra" "$rb" "$wa" "$wb" "$ca" "$cb"
awk -v ra="$ra" -v rb="$rb" -v wa="$wa" -v wb="$wb" -v ca="$ca" -v cb="$cb" \
  'BEGIN { printf "B/A: ratio to the floor %.2f, wall time %.2f, CPU per child %.2f\n", rb / ra, wb / wa, cb / ca }'
