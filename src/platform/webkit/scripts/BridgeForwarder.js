// The isolated world's end of the page bridge, in the top frame only: it takes the
// private element the page world's script introduces, posts every request that arrives
// on it to the native handler, stamped with its own document's origin, and sends the
// reply back on the same element. Called with the handler's name, the names of the two
// introduction events and the two characters that mark the native handler's answers.
(function (name, helloEvent, readyEvent, replyTag, emptyReplyTag) {
  'use strict';
  // Injected again when the page writes a new document element after document.open():
  // the forwarder that runs first keeps its element, and nobody can hand this world
  // another one.
  if (window.__ombrixBridgeForwarder) return;
  Object.defineProperty(window, '__ombrixBridgeForwarder', { value: true });

  const native = window.webkit.messageHandlers[name];
  let port = null;

  // A request is "<id>:s<text>" or "<id>:j<JSON text>"; the reply goes back as
  // "<id>:r<reply>", "<id>:n" (the empty reply) or "<id>:e<error>". The native handler
  // gets one string: the length of the origin, a colon, the origin, then "s" and the
  // text, or "j" alone for a body that is not text (it has no use for any other).
  const serve = (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const colon = detail.indexOf(':');
    if (colon <= 0) return;
    const id = detail.slice(0, colon);
    const text = detail[colon + 1] === 's';
    const answer = (kind, reply) => port.dispatchEvent(new CustomEvent('reply', { detail: id + ':' + kind + reply }));
    // Read in this world, where no page script can change what it says. The request
    // arrives synchronously from the page's call, so this is the sender's document.
    const origin = location.origin;
    let sent;
    try {
      sent = native.postMessage(origin.length + ':' + origin + (text ? 's' + detail.slice(colon + 2) : 'j'));
    } catch (e) { answer('e', String(e)); return; }
    // The native handler answers with a rejection whose text is the reply behind
    // replyTag, or emptyReplyTag alone for the empty reply: no JavaScript value is made
    // on its side. Any other rejection is WebKit's own and stays an error; a value that
    // WebKit resolves with on its own (a message left unanswered) is taken as it is.
    sent.then((reply) => typeof reply === 'string' ? answer('r', reply) : answer('n', ''),
              (e) => {
                const text = e && e.message;
                if (typeof text === 'string' && text[0] === replyTag) answer('r', text.slice(1));
                else if (text === emptyReplyTag) answer('n', '');
                else answer('e', String(text || e));
              });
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
