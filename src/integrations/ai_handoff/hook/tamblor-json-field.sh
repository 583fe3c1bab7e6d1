#!/bin/sh
# Tamblor JSON field reader, installed beside the prompt hook on systems without plutil.
# Usage: tamblor-json-field NAME FILE   (FILE "-" reads standard input)
# Prints the top-level member NAME of a JSON object followed by a line feed: a string
# unescaped (as UTF-8), a number, true or false as written. Exits 1, printing nothing,
# when the input is not a JSON object or the member is missing, null, an object or an
# array.
# The input is read once, in pieces cut at each double quote, so no string is taken apart
# character by character: a prompt of many megabytes takes a fraction of a second. Reading
# stops once the member's value is complete; what follows it is not read, and of two
# members of that name the first counts. Values stepped over are checked only for their
# brackets and bare words; only the wanted string is unescaped.
LC_ALL=C
export LC_ALL
[ "$#" -eq 2 ] || exit 2
TAMBLOR_JSON_FIELD=$1
export TAMBLOR_JSON_FIELD
exec awk '
function fail() { rc = 1; exit 1 }
function utf8(cp) {
  if (cp < 128) return sprintf("%c", cp)
  if (cp < 2048) return sprintf("%c%c", 192 + int(cp / 64), 128 + cp % 64)
  if (cp < 65536) return sprintf("%c%c%c", 224 + int(cp / 4096), 128 + int(cp / 64) % 64, 128 + cp % 64)
  return sprintf("%c%c%c%c", 240 + int(cp / 262144), 128 + int(cp / 4096) % 64, 128 + int(cp / 64) % 64, 128 + cp % 64)
}
function hex4(s,   i, d, v) {
  if (s !~ /^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]/) fail()
  v = 0
  for (i = 1; i <= 4; i++) {
    d = index("0123456789abcdef", tolower(substr(s, i, 1)))
    v = v * 16 + d - 1
  }
  return v
}
function bare(t) {
  return t == "true" || t == "false" || t == "null" || t ~ /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?$/
}
# The unescaped string is kept as a list of pieces, never joined: joining piece by piece
# would copy it once per escape.
function put(s) { if (s != "") { out[++pieces] = s; outlen += length(s) } }
# Text of a string that holds no quote and does not end in an escaping backslash.
function unescape(r,   t, k, p, i, c, cp, lo) {
  if (index(r, "\\") == 0) { put(r); return }
  # Without \u escapes the text is unescaped whole, by substitutions, with \001 standing
  # for each escaped backslash meanwhile; text that holds a raw \001 (no JSON anyway) and
  # text with \u escapes go piece by piece.
  if (index(r, "\001") == 0) {
    t = r; gsub(/\\\\/, "\001", t)
    if (index(t, "\\u") == 0) {
      if (t ~ /\\[^nrtbf\/]/) fail()
      gsub(/\\n/, "\n", t); gsub(/\\t/, "\t", t); gsub(/\\r/, "\r", t)
      gsub(/\\b/, "\b", t); gsub(/\\f/, "\f", t); gsub(/\\\//, "/", t)
      k = split(t, p, "\001")
      put(p[1])
      for (i = 2; i <= k; i++) { put("\\"); put(p[i]) }
      return
    }
  }
  k = split(r, p, "\\")
  put(p[1])
  for (i = 2; i <= k; i++) {
    # An empty piece is the second backslash of "\\"; the piece after it is plain text.
    if (p[i] == "") { put("\\"); if (++i <= k) put(p[i]); continue }
    c = substr(p[i], 1, 1)
    if (c == "u") {
      cp = hex4(substr(p[i], 2))
      if (cp >= 55296 && cp <= 56319 && length(p[i]) == 5 && i < k && substr(p[i + 1], 1, 1) == "u") {
        lo = hex4(substr(p[i + 1], 2))
        if (lo >= 56320 && lo <= 57343) { cp = 65536 + (cp - 55296) * 1024 + (lo - 56320); i++ }
      }
      if (cp == 0) fail()
      put(utf8(cp)); put(substr(p[i], 6))
      continue
    }
    if (c == "/") put("/")
    else if (c == "n") put("\n")
    else if (c == "t") put("\t")
    else if (c == "r") put("\r")
    else if (c == "b") put("\b")
    else if (c == "f") put("\f")
    else fail()
    put(substr(p[i], 2))
  }
}
# A double quote: a string starts, ends, or (escaped) goes on.
function quote(   i, s) {
  if (!instr) {
    instr = 1; escaped = 0; pieces = 0; outlen = 0
    if (depth > 0) mode = "skip"
    else if (state == "key") mode = "key"
    else if (state == "value") mode = hit ? "out" : "skip"
    else fail()
    return
  }
  if (escaped) { if (mode != "skip") put("\""); return }
  instr = 0
  if (mode == "skip") { if (depth == 0) state = "after"; return }
  if (mode == "key") {
    hit = 0
    if (outlen == length(want)) { s = ""; for (i = 1; i <= pieces; i++) s = s out[i]; hit = (s == want) }
    state = "colon"
    return
  }
  for (i = 1; i <= pieces; i++) printf "%s", out[i]
  printf "\n"
  rc = 0; exit 0
}
function instring(r,   t) {
  escaped = 0
  if (substr(r, length(r)) == "\\") {
    # Pairs of backslashes are escaped backslashes; one left over escapes the quote.
    t = r; gsub(/\\\\/, "", t)
    if (substr(t, length(t)) == "\\") { escaped = 1; r = substr(r, 1, length(r) - 1) }
  }
  if (mode != "skip") unescape(r)
}
function token(t) {
  if (depth > 0) {
    if (t == "{" || t == "[") nest[++depth] = t
    else if (t == "}" || t == "]") {
      if (nest[depth] != (t == "}" ? "{" : "[")) fail()
      if (--depth == 0) state = "after"
    } else if (t != ":" && t != "," && !bare(t)) fail()
    return
  }
  if (state == "start" && t == "{") { state = "key"; return }
  if (state == "colon" && t == ":") { state = "value"; return }
  if (state == "after" && t == ",") { state = "key"; return }
  if (state != "value") fail()
  if (t == "{" || t == "[") {
    if (hit) fail()
    depth = 1; nest[1] = t
    return
  }
  if (!bare(t) || (hit && t == "null")) fail()
  if (hit) { printf "%s\n", t; rc = 0; exit 0 }
  state = "after"
}
function outside(r,   k, t, i) {
  gsub(/[][{}:,]/, " & ", r)
  k = split(r, t, /[ \t\n\r]+/)
  for (i = 1; i <= k; i++) if (t[i] != "") token(t[i])
}
BEGIN { RS = "\""; want = ENVIRON["TAMBLOR_JSON_FIELD"]; state = "start"; rc = "" }
{
  if (NR > 1) quote()  # the quote that ended the record before
  if (instr) instring($0)
  else outside($0)
}
END { if (rc != "") exit rc; exit 1 }' "$2"
