#!/usr/bin/env bats
# The prompt hook's report: what reaches the service, and how.

load hook_helpers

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

@test "a prompt of 10 MB is reported in a few seconds" {
  # Pasted code: lines of some 60 bytes, a quoted word in every fourth. Claude puts the
  # prompt last, so each field before it is read without reading the prompt.
  awk 'BEGIN {
    printf "{\"session_id\":\"s-big\",\"cwd\":\"/w\",\"hook_event_name\":\"UserPromptSubmit\",\"prompt\":\"tamblor-item:big1 "
    for (i = 0; i < 170000; i++) {
      if (i % 4 == 0) printf "    return render(\\\"item-%06d\\\", options, callback);\\n", i
      else printf "    const value%06d = compute(previous, next) + offset * scale;\\n", i
    }
    printf "\"}" }' >"$BATS_TEST_TMPDIR/input"
  [ "$(stat -c %s "$BATS_TEST_TMPDIR/input")" -gt 10000000 ]
  # The tool allows 10 s; here it takes some 2 s. The limit below leaves room for a loaded
  # machine running suites side by side, and is still far below the minutes this took when
  # the reader went character by character.
  run timeout 30 "${hook_shell[@]}" "$hooks/tamblor-hook.sh" claude <"$BATS_TEST_TMPDIR/input"
  [ "$status" -eq 0 ]
  [ -z "$output" ]
  wait_for_report
  [ "$(cat "$record/1.body")" = '{"itemId":"big1","hook":"claude","sessionId":"s-big","launchSource":"terminal","cwd":"/w"}' ]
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
