// The sound lab's elements, made in script: attributes and text set as such, never as markup.
// An element with attributes (`text` sets its text, never markup) and children.
export function labEl(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const k in attrs) {
    if (k === 'text') e.textContent = attrs[k];
    else e.setAttribute(k, attrs[k]);
  }
  e.append(...kids);
  return e;
}

export function labButton(id, text, cls) {
  return labEl('button', { type: 'button', id, class: 'toggle' + (cls ? ' ' + cls : ''), text });
}

// Audio nodes let go of, each once: one already disconnected is left as it is.
export function disconnectAll(nodes) {
  for (const n of nodes) {
    try {
      n.disconnect();
    } catch {
      /* already disconnected */
    }
  }
}
