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
  for broken in '[1]' '{"s":"x"' '{"s":"x"} trailing' '"s"' '' '{"s":"\u00"}' '{"s":"\u0000"}'; do
    run "$reader" s - <<<"$broken"
    [ "$status" -eq 1 ]
  done
  printf '{"s":"from file"}' >"$BATS_TEST_TMPDIR/f.json"
  [ "$("$reader" s "$BATS_TEST_TMPDIR/f.json")" = "from file" ]
}
