#!/usr/bin/env bash
# The agent as a user gets it: installed from the build into a DESTDIR, its
# desktop entry and metainfo validated, the installed program started
# headless; a second launch raises the first and exits 0, and the desktop's
# "quit" action closes the window and ends the process.
# Usage: InstalledAgentTest.sh <build folder>; run inside scripts/in-test-session.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
agent=
cleanup() {
  if [[ -n $agent ]] && kill -0 "$agent" 2>/dev/null; then kill "$agent"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

id=org.drelmoxtolvan.Agent
DESTDIR=$scratch/root cmake --install "$build" --prefix /usr >/dev/null
expected="usr/bin/drelmo-xtolvan
usr/share/applications/$id.desktop
usr/share/icons/hicolor/scalable/apps/$id.svg
usr/share/metainfo/$id.metainfo.xml"
installed=$(cd "$scratch/root" && find . -type f -printf '%P\n' | sort)
[[ $installed == "$expected" ]] || fail "installed files differ:"$'\n'"$installed"
desktop-file-validate "$scratch/root/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "$scratch/root/usr/share/metainfo/$id.metainfo.xml" >/dev/null ||
  fail "appstreamcli: $(appstreamcli validate --no-net "$scratch/root/usr/share/metainfo/$id.metainfo.xml")"

bus() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method "org.freedesktop.DBus.$1" "$id" 2>/dev/null; }
export QT_QPA_PLATFORM=offscreen XDG_DATA_HOME=$scratch/data
program=$scratch/root/usr/bin/drelmo-xtolvan
"$program" 2>"$scratch/first.log" &
agent=$!
for _ in $(seq 600); do
  [[ $(bus NameHasOwner) == "(true,)" ]] && break
  kill -0 "$agent" 2>/dev/null || fail "the agent ended at start: $(cat "$scratch/first.log")"
  sleep 0.1
done
[[ $(bus NameHasOwner) == "(true,)" ]] || fail "the agent did not take $id"
owner=$(bus GetNameOwner)

second=0
timeout 60 "$program" 2>"$scratch/second.log" || second=$?
[[ $second -eq 0 ]] || fail "the second launch exited $second: $(cat "$scratch/second.log")"
kill -0 "$agent" 2>/dev/null || fail "the first agent ended with the second launch"
[[ $(bus GetNameOwner) == "$owner" ]] || fail "the name changed hands"
[[ -f $XDG_DATA_HOME/Rumlog-Wavelog-Tolvan/drelmo-xtolvan.lock ]] || fail "no lock file in the state folder"

start=$(date +%s%N)
gdbus call --session --dest "$id" --object-path /org/drelmoxtolvan/Agent \
  --method org.freedesktop.Application.ActivateAction quit '[]' '{}' >/dev/null
status=0
wait "$agent" || status=$?
agent=
elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
# 0: the window was loaded and shown, and closing it ended the run loop.
[[ $status -eq 0 ]] || fail "the agent exited $status after quit: $(cat "$scratch/first.log")"
echo "the agent ended ${elapsed} ms after quit"
limit=${TOLVAN_QUIT_LIMIT_MS:-1000}
(( elapsed <= limit )) || fail "the agent took ${elapsed} ms to end, more than ${limit} ms"
