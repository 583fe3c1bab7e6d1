// A small element builder: h("button", {onclick, class: "x"}, "text", child).
export function h(doc, tag, attrs = {}, ...children) {
  const el = doc.createElement(tag);
  for (const [k, v] of Object.entries(attrs ?? {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (v === true) el.setAttribute(k, '');
    else el.setAttribute(k, String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    el.append(typeof c === 'string' ? doc.createTextNode(c) : c);
  }
  return el;
}

// A dialog over a backdrop: the section gets `attrs` (class "dialog" added) and the children.
export function modal(doc, attrs, ...children) {
  const { class: extra, ...rest } = attrs ?? {};
  return h(doc, 'div', { class: 'dialog-backdrop', role: 'presentation' }, h(doc, 'section', { class: extra ? `dialog ${extra}` : 'dialog', ...rest }, ...children));
}
