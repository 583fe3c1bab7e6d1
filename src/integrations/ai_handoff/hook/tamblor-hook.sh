#!/bin/sh
# Tamblor prompt hook. An AI tool runs it on every prompt the user submits, as
#   tamblor-hook.sh KIND   (KIND: claude, codex or workbuddy; hook input on stdin).
# When the prompt carries "tamblor-item:<id>", it tells the Tamblor service, in the
# background, that this conversation belongs to that item. It never prints anything
# (the tool would add it to the conversation) and always exits 0.
# Only the item id, the kind, the session id, the working directory and the launch
# source leave the computer; the prompt itself never does.

# Nothing reaches the tool, not even a shell's own warnings.
exec 2>/dev/null
LC_ALL=C
export LC_ALL
PATH="${PATH:-}:/usr/bin:/bin:/usr/sbin:/sbin"
export PATH

kind=${1:-}
case $kind in
  claude | codex | workbuddy) ;;
  *) exit 0 ;;
esac

input=$(cat 2>/dev/null) || exit 0
case $input in
  *tamblor-item:*) ;;
  *) exit 0 ;;
esac

[ -n "${HOME:-}" ] || exit 0
state_dir=$HOME/.tamblor
credentials=$state_dir/credentials.json
status_file=$state_dir/last-report-$kind.status
[ -f "$credentials" ] || exit 0

(umask 077 && printf 'phase=received\n' >"$status_file") 2>/dev/null

# Where the system has no plutil, our own reader stands beside this script.
case $0 in
  */*) hook_dir=${0%/*} ;;
  *) hook_dir=. ;;
esac
if command -v plutil >/dev/null 2>&1; then
  json_field() { plutil -extract "$1" raw -o - "$2"; }
else
  json_field() { "$hook_dir/tamblor-json-field" "$1" "$2"; }
fi
input_field() { printf '%s' "$input" | json_field "$1" - 2>/dev/null; }

prompt=$(input_field prompt)
case $prompt in
  *tamblor-item:*) ;;
  *) exit 0 ;;
esac
after_marker=${prompt#*tamblor-item:}
item_id=${after_marker%%[!A-Za-z0-9_-]*}
if [ -z "$item_id" ] || [ "${#item_id}" -gt 64 ]; then exit 0; fi

session_id=$(input_field session_id)
if [ -z "$session_id" ] && [ "$kind" = claude ]; then
  session_id=${CLAUDE_CODE_SESSION_ID:-}
fi
case $session_id in
  '' | *[!A-Za-z0-9_-]*) exit 0 ;;
esac
[ "${#session_id}" -le 128 ] || exit 0

cwd=$(input_field cwd)
case $cwd in
  /*) ;;
  *) cwd= ;;
esac
case $cwd in
  *[[:cntrl:]]*) cwd= ;;
esac
[ "${#cwd}" -le 1024 ] || cwd=

case $kind in
  claude)
    case ${CLAUDE_CODE_ENTRYPOINT:-} in
      claude-desktop | claude-desktop-3p) launch_source=claude-app ;;
      '' | cli | sdk-cli) launch_source=terminal ;;
      *) launch_source=unknown ;;
    esac
    ;;
  codex)
    launch_source=terminal
    transcript=$(input_field transcript_path)
    case $transcript in
      /*)
        if [ -f "$transcript" ]; then
          first_line=$(head -n 1 "$transcript" 2>/dev/null)
          case $first_line in
            *'"originator":"Codex Desktop"'* | *'"originator": "Codex Desktop"'*) launch_source=codex-app ;;
          esac
        fi
        ;;
    esac
    ;;
  *) launch_source=workbuddy ;;
esac

api_base=$(json_field apiBase "$credentials" 2>/dev/null) || exit 0
device_key=$(json_field deviceKey "$credentials" 2>/dev/null) || exit 0
api_base=${api_base%/}
# The key goes only over HTTPS or to this machine.
case $api_base in
  https://* | http://localhost | http://localhost:* | http://127.0.0.1 | http://127.0.0.1:*) ;;
  *) exit 0 ;;
esac
case $api_base in
  *[!A-Za-z0-9.:/_-]*) exit 0 ;;
esac
# Only characters that stand in curl's configuration line below without escaping.
case $device_key in
  '' | *[!A-Za-z0-9._~+/=-]*) exit 0 ;;
esac

body="{\"itemId\":\"$item_id\",\"hook\":\"$kind\",\"sessionId\":\"$session_id\",\"launchSource\":\"$launch_source\""
if [ -n "$cwd" ]; then
  escaped_cwd=$(printf '%s' "$cwd" | sed 's/\\/\\\\/g; s/"/\\"/g') || exit 0
  body="$body,\"cwd\":\"$escaped_cwd\""
fi
body="$body}"

# The sender outlives this script (and the tool's terminal). The key reaches curl on its
# standard input, never among the process arguments.
(
  trap '' HUP
  http_status=$(printf 'header = "Authorization: Bearer %s"\n' "$device_key" |
    curl -q -s --max-time 8 --connect-timeout 2 --retry 2 --retry-delay 1 --retry-max-time 25 \
      -o /dev/null -w '%{http_code}' -K - -H 'Content-Type: application/json' \
      --data-binary "$body" "$api_base/api/ai-handoff/register")
  curl_exit=$?
  (umask 077 && printf 'curl_exit=%s http_status=%s\n' "$curl_exit" "$http_status" >"$status_file") 2>/dev/null
) </dev/null >/dev/null 2>&1 &

exit 0
