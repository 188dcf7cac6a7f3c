// The isolated world's end of the page bridge, in the top frame only: it takes the
// private element the page world's script introduces, posts every request that arrives
// on it to the native handler, stamped with its own document's origin, and sends the
// reply back on the same element. Called with the handler's name and the names of the
// two introduction events.
(function (name, helloEvent, readyEvent) {
  'use strict';
  // Injected again when the page writes a new document element after document.open():
  // the forwarder that runs first keeps its element, and nobody can hand this world
  // another one.
  if (window.__ombrixBridgeForwarder) return;
  Object.defineProperty(window, '__ombrixBridgeForwarder', { value: true });

  const native = window.webkit.messageHandlers[name];
  let port = null;

  // A request is "<id>:s<text>" or "<id>:j<JSON text>"; the reply goes back as
  // "<id>:r<reply>", "<id>:n" (the empty reply) or "<id>:e<error>".
  const serve = (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const colon = detail.indexOf(':');
    if (colon <= 0) return;
    const id = detail.slice(0, colon);
    let body;
    if (detail[colon + 1] === 's') {
      body = detail.slice(colon + 2);
    } else {
      try { body = JSON.parse(detail.slice(colon + 2)); } catch (e) { return; }
    }
    const answer = (kind, text) => port.dispatchEvent(new CustomEvent('reply', { detail: id + ':' + kind + text }));
    let sent;
    // Read in this world, where no page script can change what it says. The request
    // arrives synchronously from the page's call, so this is the sender's document.
    const origin = location.origin;
    try { sent = native.postMessage([origin, body]); } catch (e) { answer('e', String(e)); return; }
    Promise.resolve(sent).then((reply) => answer(typeof reply === 'string' ? 'r' : 'n', typeof reply === 'string' ? reply : ''),
                               (e) => answer('e', String(e && e.message || e)));
  };

  const hello = (event) => {
    if (port !== null || !(event.relatedTarget instanceof Element)) return;
    port = event.relatedTarget;
    window.removeEventListener(helloEvent, hello, true);
    port.addEventListener('request', serve);
    port.dispatchEvent(new CustomEvent('connected'));
  };
  window.addEventListener(helloEvent, hello, true);
  window.dispatchEvent(new CustomEvent(readyEvent));
})
