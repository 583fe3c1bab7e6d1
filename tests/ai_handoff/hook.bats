#!/usr/bin/env bats
# The prompt hook script, run as an AI tool runs it, against a loopback server that
# records what it receives. HOOK_SHELL names the shell under test ("dash", "bash --posix");
# HOOK_SOURCE_DIR the folder holding the script and the JSON field reader.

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
  for _ in $(seq 400); do
    grep -q curl_exit "$file" 2>/dev/null && return 0
    sleep 0.025
  done
  echo "no report in $file" >&2
  return 1
}

nothing_sent() {
  [ ! -e "$curl_log" ]
  [ ! -e "$record/count" ]
}

@test "a prompt with the marker is reported with the key only on curl's standard input" {
  run_hook claude '{"session_id":"s-1","prompt":"do tamblor-item:item_42-x please","cwd":"/work/a b"}'
  wait_for_report
  [ "$(cat "$status_file")" = "curl_exit=0 http_status=204" ]
  [ "$(stat -c %a "$status_file")" = 600 ]
  [ "$(cat "$record/count")" = 1 ]
  [ "$(cat "$record/1.method")" = POST ]
  [ "$(cat "$record/1.path")" = /api/ai-handoff/register ]
  [ "$(cat "$record/1.authorization")" = "Bearer key-ABC_123" ]
  [ "$(cat "$record/1.content-type")" = application/json ]
  [ "$(cat "$record/1.body")" = '{"itemId":"item_42-x","hook":"claude","sessionId":"s-1","launchSource":"terminal","cwd":"/work/a b"}' ]
  ! grep -q key-ABC_123 "$curl_log"
  grep -qx -- -K "$curl_log"
  [ "$(head -n 1 "$curl_log")" = -q ]
}

@test "the HTTP status of the answer is recorded" {
  printf '401' >"$BATS_FILE_TMPDIR/status"
  run_hook claude '{"session_id":"s-1","prompt":"tamblor-item:abc"}'
  wait_for_report
  [ "$(cat "$status_file")" = "curl_exit=0 http_status=401" ]
}

@test "without a valid kind the script ends before reading its input" {
  for kind in none "" Claude "claude " cursor; do
    args=("$kind")
    [ "$kind" = none ] && args=()
    # /dev/zero never ends: reading it would hang until the time limit.
    run timeout 5 "${hook_shell[@]}" "$hooks/tamblor-hook.sh" "${args[@]}" </dev/zero
    [ "$status" -eq 0 ]
    [ -z "$output" ]
  done
  [ -z "$(ls "$HOME/.tamblor" | grep status || true)" ]
}

@test "a prompt without the marker ends at once, with no status file" {
  run_hook claude '{"session_id":"s-1","prompt":"plain prompt"}'
  [ ! -e "$status_file" ]
  nothing_sent
}

@test "without a credentials file nothing is written or sent" {
  rm "$HOME/.tamblor/credentials.json"
  run_hook claude '{"session_id":"s-1","prompt":"tamblor-item:abc"}'
  [ ! -e "$status_file" ]
  nothing_sent
}

@test "a marker outside the prompt, or one without an id, is received but not sent" {
  run_hook claude '{"session_id":"s-1","prompt":"plain","cwd":"/tmp/tamblor-item:abc"}'
  [ "$(cat "$status_file")" = "phase=received" ]
  run_hook claude '{"session_id":"s-1","prompt":"tamblor-item: abc"}'
  [ "$(cat "$status_file")" = "phase=received" ]
  nothing_sent
}

@test "item ids: the first marker counts, 64 characters pass and 65 do not" {
  id64=$(printf 'a%.0s' $(seq 64))
  run_hook claude "{\"session_id\":\"s\",\"prompt\":\"tamblor-item:${id64}a\"}"
  nothing_sent
  run_hook claude "{\"session_id\":\"s\",\"prompt\":\"x tamblor-item:first.y tamblor-item:second\"}"
  wait_for_report
  grep -q '"itemId":"first"' "$record/1.body"
  rm "$status_file"
  run_hook claude "{\"session_id\":\"s\",\"prompt\":\"tamblor-item:${id64}\"}"
  wait_for_report
  grep -q "\"itemId\":\"${id64}\"" "$record/2.body"
}

@test "session ids: claude falls back to its environment, codex does not" {
  CLAUDE_CODE_SESSION_ID=env-session run_hook claude '{"session_id":"","prompt":"tamblor-item:abc"}'
  wait_for_report
  grep -q '"sessionId":"env-session"' "$record/1.body"
  CLAUDE_CODE_SESSION_ID=env-session run_hook codex '{"prompt":"tamblor-item:abc"}'
  [ "$(cat "$HOME/.tamblor/last-report-codex.status")" = "phase=received" ]
  run_hook claude '{"session_id":"bad id","prompt":"tamblor-item:abc"}'
  [ "$(cat "$record/count")" = 1 ]
}

@test "working directories: dropped when relative or holding a control character, escaped otherwise" {
  run_hook claude '{"session_id":"s","prompt":"tamblor-item:a","cwd":"relative/dir"}'
  wait_for_report
  rm "$status_file"
  run_hook claude '{"session_id":"s","prompt":"tamblor-item:b","cwd":"/tab\there"}'
  wait_for_report
  rm "$status_file"
  run_hook claude '{"session_id":"s","prompt":"tamblor-item:c","cwd":"/q\"uo\\te/\u00e9"}'
  wait_for_report
  [ "$(cat "$record/1.body")" = '{"itemId":"a","hook":"claude","sessionId":"s","launchSource":"terminal"}' ]
  [ "$(cat "$record/2.body")" = '{"itemId":"b","hook":"claude","sessionId":"s","launchSource":"terminal"}' ]
  [ "$(cat "$record/3.body")" = '{"itemId":"c","hook":"claude","sessionId":"s","launchSource":"terminal","cwd":"/q\"uo\\te/é"}' ]
  node -e 'JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))' "$record/3.body"
}

@test "launch sources" {
  printf '{"originator":"Codex Desktop","x":1}\nsecond line\n' >"$BATS_TEST_TMPDIR/desktop.jsonl"
  printf '{"originator":"codex_cli"}\n{"originator":"Codex Desktop"}\n' >"$BATS_TEST_TMPDIR/cli.jsonl"
  n=0
  check() {  # kind entrypoint transcript expected
    local kind=$1 file="$HOME/.tamblor/last-report-$1.status"
    rm -f "$file"
    CLAUDE_CODE_ENTRYPOINT=$2 run_hook "$kind" "{\"session_id\":\"s\",\"prompt\":\"tamblor-item:a\",\"transcript_path\":\"$3\"}"
    wait_for_report "$file"
    n=$((n + 1))
    grep -q "\"launchSource\":\"$4\"" "$record/$n.body"
  }
  check claude claude-desktop "" claude-app
  check claude claude-desktop-3p "" claude-app
  check claude sdk-cli "" terminal
  check claude "" "" terminal
  check claude vscode "" unknown
  check codex "" "$BATS_TEST_TMPDIR/desktop.jsonl" codex-app
  check codex "" "$BATS_TEST_TMPDIR/cli.jsonl" terminal
  check codex "" "relative.jsonl" terminal
  check workbuddy claude-desktop "" workbuddy
}

@test "api bases that are not HTTPS or this machine get nothing, and one trailing slash is dropped" {
  for base in "http://example.com" "http://localhost.example.com" "http://127.0.0.1.example.com" \
    "https://example.com/?x" "https://example.com/a%20b" "ftp://127.0.0.1"; do
    write_credentials "$base" key
    run_hook claude '{"session_id":"s","prompt":"tamblor-item:a"}'
  done
  nothing_sent
  write_credentials "http://127.0.0.1:$port/" key
  run_hook claude '{"session_id":"s","prompt":"tamblor-item:a"}'
  wait_for_report
  [ "$(cat "$record/1.path")" = /api/ai-handoff/register ]
}

@test "device keys that curl's configuration line cannot carry get nothing" {
  for key in "a b" 'a\"b' ""; do
    write_credentials "http://127.0.0.1:$port" "$key"
    run_hook claude '{"session_id":"s","prompt":"tamblor-item:a"}'
  done
  nothing_sent
  write_credentials "http://127.0.0.1:$port" "Ab0.~+/=_-"
  run_hook claude '{"session_id":"s","prompt":"tamblor-item:a"}'
  wait_for_report
  [ "$(cat "$record/1.authorization")" = "Bearer Ab0.~+/=_-" ]
}

@test "an unreadable credentials file ends the script" {
  printf 'not json' >"$HOME/.tamblor/credentials.json"
  run_hook claude '{"session_id":"s","prompt":"tamblor-item:a"}'
  [ "$(cat "$status_file")" = "phase=received" ]
  nothing_sent
}

@test "where plutil exists the script reads its fields through it" {
  plutil_log="$BATS_TEST_TMPDIR/plutil-calls"
  # A stand-in with plutil's calling convention: -extract NAME raw -o - FILE.
  cat >"$BATS_TEST_TMPDIR/bin/plutil" <<EOF
#!/bin/sh
[ "\$1" = -extract ] && [ "\$3" = raw ] && [ "\$4" = -o ] && [ "\$5" = - ] || exit 9
printf '%s\n' "\$2" >>"$plutil_log"
exec "$HOOK_SOURCE_DIR/tamblor-json-field.sh" "\$2" "\$6"
EOF
  chmod 755 "$BATS_TEST_TMPDIR/bin/plutil"
  rm "$hooks/tamblor-json-field"
  run_hook claude '{"session_id":"s-9","prompt":"tamblor-item:via-plutil","cwd":"/w"}'
  wait_for_report
  [ "$(cat "$record/1.body")" = '{"itemId":"via-plutil","hook":"claude","sessionId":"s-9","launchSource":"terminal","cwd":"/w"}' ]
  [ "$(tr '\n' ' ' <"$plutil_log")" = "prompt session_id cwd apiBase deviceKey " ]
}

@test "the JSON field reader" {
  reader="$HOOK_SOURCE_DIR/tamblor-json-field.sh"
  doc='{"s":"a\"b\\c\/d\n\u00e9\ud83d\ude00","nested":{"s":"inner"},"arr":[1,"]",{"x":"}"}],"n":-1.5e3,"t":true,"f":false,"z":null,"o":{},"after":"yes"}'
  [ "$(printf '%s' "$doc" | "$reader" s -)" = "$(printf 'a"b\\c/d\n\303\251\360\237\230\200')" ]
  [ "$(printf '%s' "$doc" | "$reader" after -)" = yes ]
  [ "$(printf '%s' "$doc" | "$reader" n -)" = -1.5e3 ]
  [ "$(printf '%s' "$doc" | "$reader" t -)" = true ]
  [ "$(printf '%s' "$doc" | "$reader" f -)" = false ]
  for missing in z o arr x inner; do
    run "$reader" "$missing" - <<<"$doc"
    [ "$status" -eq 1 ]
    [ -z "$output" ]
  done
  for broken in '[1]' '{"s":"x"' '{"s":"x"} trailing' '"s"' '' '{"s":"\u00"}' '{"s":"\u0000"}'; do
    run "$reader" s - <<<"$broken"
    [ "$status" -eq 1 ]
  done
  printf '{"s":"from file"}' >"$BATS_TEST_TMPDIR/f.json"
  [ "$("$reader" s "$BATS_TEST_TMPDIR/f.json")" = "from file" ]
}
