# Shared by the hook-script suites: the script runs as an AI tool runs it, against a
# loopback server that records what it receives. HOOK_SHELL names the shell under test
# ("dash", "bash --posix"); HOOK_SOURCE_DIR the folder holding the script and the JSON
# field reader.

setup_file() {
  node "$BATS_TEST_DIRNAME/record_server.js" "$BATS_FILE_TMPDIR" 3>&- &
  echo $! >"$BATS_FILE_TMPDIR/server.pid"
  for _ in $(seq 400); do [ -f "$BATS_FILE_TMPDIR/port" ] && return 0; sleep 0.025; done
  echo "record server did not start" >&2
  return 1
}

teardown_file() {
  kill "$(cat "$BATS_FILE_TMPDIR/server.pid")" 2>/dev/null || true
}

setup() {
  read -ra hook_shell <<<"${HOOK_SHELL:-dash}"
  export HOME="$BATS_TEST_TMPDIR/home"
  hooks="$HOME/.tamblor/hooks"
  mkdir -p "$hooks" "$BATS_TEST_TMPDIR/bin" "$BATS_TEST_TMPDIR/record"
  cp "$HOOK_SOURCE_DIR/tamblor-hook.sh" "$hooks/tamblor-hook.sh"
  cp "$HOOK_SOURCE_DIR/tamblor-json-field.sh" "$hooks/tamblor-json-field"
  chmod 755 "$hooks/tamblor-hook.sh" "$hooks/tamblor-json-field"
  status_file="$HOME/.tamblor/last-report-claude.status"
  record="$BATS_TEST_TMPDIR/record"

  # curl stand-in that logs its arguments, then runs the real one.
  real_curl=$(command -v curl)
  curl_log="$BATS_TEST_TMPDIR/curl-args"
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\nexec "%s" "$@"\n' "$curl_log" "$real_curl" >"$BATS_TEST_TMPDIR/bin/curl"
  chmod 755 "$BATS_TEST_TMPDIR/bin/curl"
  export PATH="$BATS_TEST_TMPDIR/bin:$PATH"
  unset CLAUDE_CODE_SESSION_ID CLAUDE_CODE_ENTRYPOINT

  printf '%s' "$record" >"$BATS_FILE_TMPDIR/record-dir"
  printf '204' >"$BATS_FILE_TMPDIR/status"
  port=$(cat "$BATS_FILE_TMPDIR/port")
  write_credentials "http://127.0.0.1:$port" "key-ABC_123"
}

write_credentials() {
  printf '{\n  "apiBase": "%s",\n  "deviceId": "dev-1",\n  "deviceName": "Desk",\n  "deviceKey": "%s"\n}\n' "$1" "$2" \
    >"$HOME/.tamblor/credentials.json"
}

# run_hook KIND INPUT: runs the script and checks what every run must hold.
run_hook() {
  printf '%s' "$2" >"$BATS_TEST_TMPDIR/input"
  run timeout 10 "${hook_shell[@]}" "$hooks/tamblor-hook.sh" "$1" <"$BATS_TEST_TMPDIR/input"
  [ "$status" -eq 0 ]
  [ -z "$output" ]
}

# Waits (with a deadline) for the background sender to record its outcome.
wait_for_report() {
  local file=${1:-$status_file}
  local line
  for _ in $(seq 400); do
    line=
    read -r line <"$file" 2>/dev/null || true
    [[ $line == curl_exit=* ]] && return 0
    sleep 0.025
  done
  echo "no report in $file" >&2
  return 1
}

nothing_sent() {
  [ ! -e "$curl_log" ]
  [ ! -e "$record/count" ]
}
