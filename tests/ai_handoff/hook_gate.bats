#!/usr/bin/env bats
# The prompt hook's checks: what ends the script before anything is sent.

load hook_helpers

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

@test "an input the shell cannot hold whole still gives no output" {
  printf '{"session_id":"s","prompt":"a\0b tamblor-item:"}' >"$BATS_TEST_TMPDIR/input"
  run timeout 10 "${hook_shell[@]}" "$hooks/tamblor-hook.sh" claude <"$BATS_TEST_TMPDIR/input"
  [ "$status" -eq 0 ]
  [ -z "$output" ]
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
