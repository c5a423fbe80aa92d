#!/usr/bin/env bash
# Counts, per operation, the cache misses and instructions of each engine's
# lookups and ranges in valgrind's cache simulator, which stands in for the
# hardware event counters this machine lacks. The simulated caches have the
# geometry of this machine's first-level data cache and of its last-level
# cache; the simulator has no TLB and no hardware prefetcher, so a miss the
# engine requested ahead counts as one all the same.
#
#   bench/misses.sh PEER_BENCH [--records N]... [--only ENGINE] [--dir D]
#
# MISSES_D1 and MISSES_LL ("size,ways,line" in bytes) simulate other caches,
# so that counts taken on machines of different caches can be compared.
#
# Each workload runs once on other keys to warm the caches, then is counted.
# Ranges are counted per record handed. A run at 1 000 000 records takes
# about a minute, at 10 000 000 about eight, most of it the three engines'
# bulk inserts.
set -euo pipefail
bench=${1:?usage: bench/misses.sh PEER_BENCH [--records N]... [--only ENGINE] [--dir D]}
shift
command -v valgrind >/dev/null || { echo "misses.sh needs valgrind (tools/packages.sh installs it)" >&2; exit 2; }

# "size,ways,line" of a cache level as lscpu reports it, in bytes. The
# simulator takes only a power of two of sets: a cache with another count
# (480 MiB of 16 ways has 491 520) is simulated at the same size with the
# ways that give the nearest power of two above or below, where one does.
geometry() {
  lscpu -B -C=NAME,ONE-SIZE,WAYS,COHERENCY-SIZE | awk -v n="$1" '$1 == n {
    size = $2; ways = $3; line = $4; sets = size / (ways * line)
    below = 1; while (below * 2 <= sets) below *= 2
    if (below != sets) {
      if (size % (2 * below * line) == 0) ways = size / (2 * below * line)
      else if (size % (below * line) == 0) ways = size / (below * line)
    }
    print size "," ways "," line
  }'
}
d1=${MISSES_D1:-$(geometry L1d)}
ll=${MISSES_LL:-$(geometry L3)}
[ -n "$ll" ] || ll=$(geometry L2)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --cache-sim=yes --instr-atstart=no --D1="$d1" --LL="$ll" \
  --callgrind-out-file="$out/counts.%p" "$bench" --misses "$@" >"$out/stdout" 2>"$out/stderr" || {
  cat "$out/stderr" >&2
  exit 1
}

echo "per operation in valgrind's cache simulator (D1 $d1, LL $ll: size, ways, line):"
echo "LL = last-level misses, D1 = first-level data misses, instr = instructions; ranges per record handed"
# Each dump the benchmark asked for is named "engine|records|operations|workload"; its
# summary line holds the events in the order of its events line (trailing zeros left out).
for f in "$out"/counts.*.*; do
  awk '/^desc: Trigger: Client Request: / { sub(/^desc: Trigger: Client Request: /, ""); name = $0 }
       /^events: / { for (i = 2; i <= NF; i++) col[$i] = i }
       /^summary: / { for (i = 2; i <= NF; i++) v[i] = $i }
       END { print name "|" v[col["DLmr"]] + v[col["DLmw"]] "|" v[col["D1mr"]] + v[col["D1mw"]] "|" v[col["Ir"]] + 0 }' "$f"
done | awk -F'|' '
  { key = $2 SUBSEP $4
    if (!(key in seen)) { seen[key] = 1; rows[$2] = ($2 in count ? rows[$2] SUBSEP : "") $4; count[$2]++ }
    if (!($2 in sizeSeen)) { sizeSeen[$2] = 1; sizes[++nsizes] = $2 }
    ll[$2, $4, $1] = $5 / $3; d1[$2, $4, $1] = $6 / $3; ir[$2, $4, $1] = $7 / $3; ran[$1] = 1 }
  END {
    split("Torvik SQLite LMDB", engines, " ")
    for (s = 1; s <= nsizes; s++) {
      n = sizes[s]
      printf "\n%-24s", n " records"
      for (e = 1; e <= 3; e++) if (engines[e] in ran) printf "  %24s", engines[e]
      printf "\n%-24s", ""
      for (e = 1; e <= 3; e++) if (engines[e] in ran) printf "  %6s %7s %9s", "LL", "D1", "instr"
      printf "\n"
      k = split(rows[n], workloads, SUBSEP)
      for (w = 1; w <= k; w++) {
        printf "%-24s", workloads[w]
        for (e = 1; e <= 3; e++) if (engines[e] in ran)
          printf "  %6.1f %7.1f %9.0f", ll[n, workloads[w], engines[e]], d1[n, workloads[w], engines[e]],
                 ir[n, workloads[w], engines[e]]
        printf "\n"
      }
    }
  }'
