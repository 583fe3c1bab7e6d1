#!/usr/bin/env bats
# The JSON field reader that stands in for plutil.

load hook_helpers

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
  for broken in '[1]' '"s"' '' '{"s":"\u00"}' '{"s":"\u0000"}' '{"s":"x\q"}' '{"s" "x"}' '{"s":tru}' \
    '{"s":01}' '{"a":[1},"s":"x"}' '{"a":1 2,"s":"x"}' '{"a":"x","s":}' '{"a":"x"' '{"s":"x'; do
    run "$reader" s - <<<"$broken"
    [ "$status" -eq 1 ]
    [ -z "$output" ]
  done
  printf '{"s":"from file"}' >"$BATS_TEST_TMPDIR/f.json"
  [ "$("$reader" s "$BATS_TEST_TMPDIR/f.json")" = "from file" ]
}

@test "the JSON field reader: escapes next to quotes and backslashes" {
  reader="$HOOK_SOURCE_DIR/tamblor-json-field.sh"
  # Backslash runs before a quote decide whether the quote ends the string.
  doc='{"k\"ey":"a","a\\":"b","s":"\\\"\\","t":"\u005c\"x","u":"\ud83d\u0041"}'
  [ "$(printf '%s' "$doc" | "$reader" 'k"ey' -)" = a ]
  [ "$(printf '%s' "$doc" | "$reader" 'a\' -)" = b ]
  [ "$(printf '%s' "$doc" | "$reader" s -)" = '\"\' ]
  [ "$(printf '%s' "$doc" | "$reader" t -)" = '\"x' ]
  [ "$(printf '%s' "$doc" | "$reader" u - | od -An -tx1 | tr -d ' \n')" = eda0bd410a ]
}

@test "the JSON field reader stops at the member: what follows is not read" {
  reader="$HOOK_SOURCE_DIR/tamblor-json-field.sh"
  # The input never ends; the reader answers once the member is complete.
  run timeout 10 sh -c '{ printf "{\"a\":{\"b\":[1,\"}\"]},\"s\":\"x\",\"n\":5,"; yes "\"z\":1,"; } | "$1" s -' _ "$reader"
  [ "$status" -eq 0 ]
  [ "$output" = x ]
  run timeout 10 sh -c '{ printf "{\"n\":-2.5E+3,"; yes "\"z\":1,"; } | "$1" n -' _ "$reader"
  [ "$output" = -2.5E+3 ]
  # Of two members of that name the first counts, null included.
  [ "$(printf '{"s":"one","s":"two"}' | "$reader" s -)" = one ]
  run "$reader" s - <<<'{"s":null,"s":"two"}'
  [ "$status" -eq 1 ]
}

@test "the JSON field reader takes a prompt of over 10 MB in one pass" {
  reader="$HOOK_SOURCE_DIR/tamblor-json-field.sh"
  # 11 MB of short lines: over a million escapes, each of which once cost a copy of the text.
  line='write the tests first\n\"then\" the code\\'
  LINE=$line awk 'BEGIN { printf "{\"session_id\":\"s-1\",\"prompt\":\"tamblor-item:abc "; for (i = 0; i < 270000; i++) printf "%s", ENVIRON["LINE"]; printf "\",\"cwd\":\"/w\"}" }' \
    >"$BATS_TEST_TMPDIR/big.json"
  run timeout 60 "$reader" prompt "$BATS_TEST_TMPDIR/big.json"
  [ "$status" -eq 0 ]
  [ "${#output}" -eq $((17 + 270000 * 38)) ]
  expected_start=$(printf 'tamblor-item:abc write the tests first\n"then" the code\\write')
  [ "${output:0:${#expected_start}}" = "$expected_start" ]
  run timeout 60 "$reader" cwd "$BATS_TEST_TMPDIR/big.json"
  [ "$output" = /w ]
}
