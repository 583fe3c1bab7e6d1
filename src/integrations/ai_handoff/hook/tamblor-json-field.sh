#!/bin/sh
# Tamblor JSON field reader, installed beside the prompt hook on systems without plutil.
# Usage: tamblor-json-field NAME FILE   (FILE "-" reads standard input)
# Prints the top-level member NAME of a JSON object followed by a line feed: a string
# unescaped (as UTF-8), a number, true or false as written. Exits 1, printing nothing,
# when the input is not a JSON object or the member is missing, null, an object or an
# array. Only the wanted string is built; every other value is stepped over.
LC_ALL=C
export LC_ALL
[ "$#" -eq 2 ] || exit 2
TAMBLOR_JSON_FIELD=$1
export TAMBLOR_JSON_FIELD
exec awk '
function bad() { exit 1 }
function ws(   c) {
  while (pos <= n) {
    c = substr(text, pos, 1)
    if (c == " " || c == "\t" || c == "\n" || c == "\r") pos++
    else return
  }
}
function hex4(at,   i, c, v, d) {
  v = 0
  for (i = 0; i < 4; i++) {
    c = substr(text, at + i, 1)
    d = index("0123456789abcdef", tolower(c))
    if (c == "" || d == 0) bad()
    v = v * 16 + d - 1
  }
  return v
}
function utf8(cp) {
  if (cp < 128) return sprintf("%c", cp)
  if (cp < 2048) return sprintf("%c%c", 192 + int(cp / 64), 128 + cp % 64)
  if (cp < 65536) return sprintf("%c%c%c", 224 + int(cp / 4096), 128 + int(cp / 64) % 64, 128 + cp % 64)
  return sprintf("%c%c%c%c", 240 + int(cp / 262144), 128 + int(cp / 4096) % 64, 128 + int(cp / 64) % 64, 128 + cp % 64)
}
# A string at pos (an opening quote). Returns its value when keep is set, else "".
function str(keep,   out, c, start, cp, lo) {
  pos++
  out = ""
  start = pos
  while (1) {
    if (pos > n) bad()
    c = substr(text, pos, 1)
    if (c == "\"") {
      if (keep) out = out substr(text, start, pos - start)
      pos++
      return out
    }
    if (c != "\\") { pos++; continue }
    if (keep) out = out substr(text, start, pos - start)
    c = substr(text, pos + 1, 1)
    pos += 2
    if (c == "u") {
      cp = hex4(pos)
      pos += 4
      if (cp >= 55296 && cp <= 56319 && substr(text, pos, 2) == "\\u") {
        lo = hex4(pos + 2)
        if (lo >= 56320 && lo <= 57343) {
          cp = 65536 + (cp - 55296) * 1024 + (lo - 56320)
          pos += 6
        }
      }
      if (cp == 0) bad()
      if (keep) out = out utf8(cp)
    } else if (c == "\"" || c == "\\" || c == "/") { if (keep) out = out c }
    else if (c == "n") { if (keep) out = out "\n" }
    else if (c == "t") { if (keep) out = out "\t" }
    else if (c == "r") { if (keep) out = out "\r" }
    else if (c == "b") { if (keep) out = out "\b" }
    else if (c == "f") { if (keep) out = out "\f" }
    else bad()
    start = pos
  }
}
# Any value at pos. Returns its kind: s(tring), n(umber), b(oolean), z (null), o, a.
function value(keep,   c, start) {
  ws()
  c = substr(text, pos, 1)
  if (c == "\"") { got = str(keep); return "s" }
  if (c == "{") {
    pos++; ws()
    if (substr(text, pos, 1) == "}") { pos++; return "o" }
    while (1) {
      ws()
      if (substr(text, pos, 1) != "\"") bad()
      str(0); ws()
      if (substr(text, pos, 1) != ":") bad()
      pos++
      value(0); ws()
      c = substr(text, pos, 1); pos++
      if (c == "}") return "o"
      if (c != ",") bad()
    }
  }
  if (c == "[") {
    pos++; ws()
    if (substr(text, pos, 1) == "]") { pos++; return "a" }
    while (1) {
      value(0); ws()
      c = substr(text, pos, 1); pos++
      if (c == "]") return "a"
      if (c != ",") bad()
    }
  }
  start = pos
  while (pos <= n && index("-+.0123456789eE", substr(text, pos, 1)) > 0) pos++
  if (pos > start) { got = substr(text, start, pos - start); return "n" }
  if (substr(text, pos, 4) == "true") { pos += 4; got = "true"; return "b" }
  if (substr(text, pos, 5) == "false") { pos += 5; got = "false"; return "b" }
  if (substr(text, pos, 4) == "null") { pos += 4; return "z" }
  bad()
}
# Control characters cannot stand raw in JSON text, so \001 as record separator reads the
# whole input as one record (concatenation kept lossless in case it does appear).
BEGIN { RS = "\001" }
{ text = text (NR > 1 ? "\001" : "") $0 }
END {
  want = ENVIRON["TAMBLOR_JSON_FIELD"]
  n = length(text); pos = 1; found = 0
  ws()
  if (substr(text, pos, 1) != "{") exit 1
  pos++; ws()
  if (substr(text, pos, 1) == "}") { pos++ }
  else while (1) {
    ws()
    if (substr(text, pos, 1) != "\"") exit 1
    key = str(1); ws()
    if (substr(text, pos, 1) != ":") exit 1
    pos++
    if (key == want) {
      kind = value(1)
      found = (kind == "s" || kind == "n" || kind == "b")
      result = got
    } else value(0)
    ws()
    c = substr(text, pos, 1); pos++
    if (c == "}") break
    if (c != ",") exit 1
  }
  ws()
  if (pos <= n || !found) exit 1
  printf "%s\n", result
}' "$2"
