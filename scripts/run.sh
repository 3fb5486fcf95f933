#!/usr/bin/env bash
# The service's main job on a local default, offline: driftwire-replay serves a
# real firehose capture (data/captures/varied.bin) as the relay, driftwire-translator
# (config/demo.toml) decodes and fans it out, driftwire-tail prints every event.
# Everything is stopped once the last event has been printed.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the four programs the demo runs; the test command builds the rest.
scripts/setup.sh release driftwire-translator driftwire-replay driftwire-tail driftwire-decode >&2
bin=build/release/bin
capture=data/captures/varied.bin
config=config/demo.toml

mkdir -p run
rm -f run/demo-cursor  # start from the beginning of the capture every time
# A socket left by an earlier run would pass the readiness check below before
# the translator has replaced it.
rm -f run/driftwire.sock
events=$("$bin/driftwire-decode" --events "$capture" | wc -l)

translator_pid=""
replay_pid=""
cleanup() {
  # SIGINT is the translator's stop signal; background jobs of a script ignore
  # it otherwise, so the replay gets SIGTERM.
  [ -n "$translator_pid" ] && kill -INT "$translator_pid" 2>/dev/null
  [ -n "$replay_pid" ] && kill -TERM "$replay_pid" 2>/dev/null
  wait 2>/dev/null || true
}
trap cleanup EXIT

"$bin/driftwire-translator" --config "$config" >run/translator.log 2>&1 &
translator_pid=$!
for _ in $(seq 100); do [ -S run/driftwire.sock ] && break; sleep 0.1; done
[ -S run/driftwire.sock ] || { echo "run.sh: translator did not start:" >&2; cat run/translator.log >&2; exit 1; }

# The subscriber first, then the relay: the translator reconnects within 200 ms.
timeout 60 "$bin/driftwire-tail" --socket run/driftwire.sock --count "$events" &
tail_pid=$!
sleep 0.3
"$bin/driftwire-replay" "$capture" --listen 127.0.0.1:7400 >run/replay.log 2>&1 &
replay_pid=$!

status=0
wait "$tail_pid" || status=$?
echo >&2
if [ "$status" -eq 0 ]; then
  echo "run.sh: $events events printed; translator log (run/translator.log):" >&2
else
  echo "run.sh: driftwire-tail failed (status $status); translator log (run/translator.log):" >&2
fi
cat run/translator.log >&2
if command -v curl >/dev/null; then
  echo "run.sh: /metrics:" >&2
  curl -fsS http://127.0.0.1:9001/metrics | grep -v '^#' >&2 || true
fi
exit "$status"
