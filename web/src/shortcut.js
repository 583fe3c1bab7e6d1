// The text of a global shortcut recorded from a key press: modifiers "CmdOrCtrl", "Alt",
// "Shift" in that order, then one key. Command/Control or Alt is required; Shift alone only
// goes with a function key, so that no plain typing key becomes a global shortcut.
const NAMED = {
  Space: 'Space',
  Enter: 'Enter',
  NumpadEnter: 'Enter',
  Escape: 'Escape',
  Tab: 'Tab',
  Backspace: 'Backspace',
  Delete: 'Delete',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  Minus: '-',
  Equal: '=',
  Comma: ',',
  Period: '.',
  Slash: '/',
};
const KEY_NAMES = { ' ': 'Space', '-': '-', '=': '=', ',': ',', '.': '.', '/': '/', Up: 'Up', Down: 'Down', Left: 'Left', Right: 'Right' };

export function shortcutKey(event) {
  const code = typeof event.code === 'string' ? event.code : '';
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return `F${m[1]}`;
  if (NAMED[code]) return NAMED[code];
  const key = typeof event.key === 'string' ? event.key : '';
  if (/^[a-zA-Z]$/.test(key)) return key.toUpperCase();
  if (/^[0-9]$/.test(key)) return key;
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(key)) return key;
  if (NAMED[key]) return NAMED[key];
  if (KEY_NAMES[key]) return KEY_NAMES[key];
  return null;
}

export function shortcutFromKeyEvent(event) {
  const key = shortcutKey(event);
  if (key === null) return null;
  const cmdOrCtrl = event.metaKey === true || event.ctrlKey === true;
  const alt = event.altKey === true;
  const shift = event.shiftKey === true;
  const functionKey = /^F\d+$/.test(key);
  if (!cmdOrCtrl && !alt && !(shift && functionKey)) return null;
  const parts = [];
  if (cmdOrCtrl) parts.push('CmdOrCtrl');
  if (alt) parts.push('Alt');
  if (shift) parts.push('Shift');
  parts.push(key);
  return parts.join('+');
}

// Key symbols for showing a shortcut text.
export function shortcutSymbols(text, platform = 'macos') {
  if (!text) return '';
  const mac = platform === 'macos';
  const names = { CmdOrCtrl: mac ? '⌘' : 'Ctrl', Alt: mac ? '⌥' : 'Alt', Shift: mac ? '⇧' : 'Shift', Up: '↑', Down: '↓', Left: '←', Right: '→', Enter: '↩', Escape: 'Esc', Backspace: '⌫', Delete: '⌦', Tab: '⇥', Space: '␣' };
  return text
    .split('+')
    .map((p) => names[p] ?? p)
    .join(mac ? '' : '+');
}
