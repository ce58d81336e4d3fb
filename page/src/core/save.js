// A file made in the page, saved through the browser's own download: nothing leaves the computer.
export const canSaveFiles = () => typeof Blob === 'function' && !!window.URL && typeof URL.createObjectURL === 'function';

// `parent`: where the link goes for its click (a modal layer keeps the rest of the page inert).
export function saveFile(data, type, name, parent = document.body) {
  const url = URL.createObjectURL(new Blob([data], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.hidden = true;
  parent.append(link);
  link.click();
  link.remove();
  // The browser reads the file after the click returns; the address is released a minute later.
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
