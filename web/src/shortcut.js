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

// A shortcut text as this desktop shows combinations: Linux names joined by "+" (Ctrl+Alt+K),
// whichever spelling of a modifier the text has; keys as they are named, Escape as Esc.
const LINUX_NAMES = {
  CMDORCTRL: 'Ctrl',
  CMDORCONTROL: 'Ctrl',
  COMMANDORCONTROL: 'Ctrl',
  COMMANDORCTRL: 'Ctrl',
  CTRL: 'Ctrl',
  CONTROL: 'Ctrl',
  ALT: 'Alt',
  OPTION: 'Alt',
  SHIFT: 'Shift',
  SUPER: 'Super',
  META: 'Super',
  CMD: 'Super',
  COMMAND: 'Super',
  ESCAPE: 'Esc',
};

export function shortcutSymbols(text) {
  if (!text) return '';
  return text
    .split('+')
    .map((part) => part.trim())
    .map((part) => LINUX_NAMES[part.toUpperCase()] ?? part)
    .join('+');
}
