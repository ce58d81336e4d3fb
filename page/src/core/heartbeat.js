// Put into the page by the launcher when it opened the page in a browser tab: a ping every 4 s keeps
// the launcher running, only from the page as the top document, never from a copy in a frame. It
// stands apart from the page's own script so a fault there cannot stop it.
if (self === top) {
  setInterval(() => {
    fetch('/ping', { cache: 'no-store' }).catch(() => {});
  }, 4000);
}
