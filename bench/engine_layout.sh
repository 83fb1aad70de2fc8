#!/usr/bin/env bash
# Compares what two library layouts cost a device set: runs engine_bench of two
# builds in turn, round by round, so machine load hits both alike, and prints
# per round each build's ratio to the fork floor and its children's CPU time,
# then the medians and their ratio (B over A). See docs/bench-engine.md.
# Usage: engine_layout.sh A_ENGINE_BENCH B_ENGINE_BENCH [ROUNDS] [DEVICES]
set -euo pipefail
a=$1 b=$2 rounds=${3:-5} n=${4:-500}
for bin in "$a" "$b"; do
  echo "$bin: $(ldd "$bin" | wc -l) shared objects mapped"
done
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# One run: "ratio child_cpu_ms" (no-op set against the floor; sleeping set's CPU per child).
one() {
  "$1" --reps 1 --sizes "$n" --sleep 1 | awk '
    $1 == n && NF == 5 { ratio = $5 }
    $1 == n && NF == 10 { cpu = $7 }
    END { print ratio, cpu }' n="$n"
}
: >/tmp/engine_layout.$$.a
: >/tmp/engine_layout.$$.b
trap 'rm -f /tmp/engine_layout.$$.a /tmp/engine_layout.$$.b' EXIT
printf '%5s %9s %9s %11s %11s\n' round ratio_A ratio_B cpu_ms_A cpu_ms_B
for ((r = 1; r <= rounds; ++r)); do
  read -r ra ca < <(one "$a")
  read -r rb cb < <(one "$b")
  echo "$ra $ca" >>/tmp/engine_layout.$$.a
  echo "$rb $cb" >>/tmp/engine_layout.$$.b
  printf '%5d %9s %9s %11s %11s\n' "$r" "$ra" "$rb" "$ca" "$cb"
done
ra=$(cut -d' ' -f1 /tmp/engine_layout.$$.a | median)
rb=$(cut -d' ' -f1 /tmp/engine_layout.$$.b | median)
ca=$(cut -d' ' -f2 /tmp/engine_layout.$$.a | median)
cb=$(cut -d' ' -f2 /tmp/engine_layout.$$.b | median)
printf '%5s %9s %9s %11s %11s\n' median "$ra" "$rb" "$ca" "$cb"
awk -v ra="$ra" -v rb="$rb" -v ca="$ca" -v cb="$cb" \
  'BEGIN { printf "B/A: ratio to the floor %.2f, CPU per child %.2f\n", rb / ra, cb / ca }'
