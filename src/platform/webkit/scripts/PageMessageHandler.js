// The page world's end of the page bridge. Runs at document start in every frame,
// before any script of the page, and is called with the handler's name and the names of
// the two window events that introduce it to the forwarder.
//
// It gives the frame window.webkit.messageHandlers[name].postMessage(body), a promise of
// the reply. A sub-frame gets the empty reply at once. The top frame talks to the
// forwarder (the isolated world's script) through a private element that no page script
// can reach: an element outside the document keeps its listeners whatever the page does
// to its document (document.open() removes those of the window and the document), and
// nobody else can send a request or a reply on it.
(function (name, helloEvent, readyEvent) {
  'use strict';
  // Taken before any page script runs, so that the page's own changes to these globals
  // cannot break the channel or see into it.
  const apply = Reflect.apply;
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const create = Object.create;
  const stringify = JSON.stringify;
  const indexOf = String.prototype.indexOf;
  const slice = String.prototype.slice;
  const ErrorType = Error;
  const PromiseType = Promise;
  const resolved = Promise.resolve.bind(Promise);
  const CustomEventType = CustomEvent;
  const MouseEventType = MouseEvent;
  const addListener = EventTarget.prototype.addEventListener;
  const removeListener = EventTarget.prototype.removeEventListener;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const createElement = Document.prototype.createElement;
  const detailOf = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;

  // Injected again when the page writes a new document element after document.open():
  // the handler installed first stays, and stays connected.
  const existing = window.webkit && window.webkit.messageHandlers;
  if (existing && Object.prototype.hasOwnProperty.call(existing, name)) return;

  let handler;
  if (window !== window.top) {
    handler = { postMessage() { return resolved(undefined); } };
  } else {
    const port = apply(createElement, document, ['span']);
    const pending = create(null);
    let nextId = 1;
    let connected = false;

    // A reply is "<id>:r<reply>", "<id>:n" (the empty reply) or "<id>:e<error>": the
    // reply text travels as it is, not encoded once more.
    apply(addListener, port, ['reply', (event) => {
      const detail = apply(detailOf, event, []);
      if (typeof detail !== 'string') return;
      const colon = apply(indexOf, detail, [':']);
      const id = apply(slice, detail, [0, colon]);
      const entry = colon > 0 ? pending[id] : undefined;
      if (!entry) return;
      delete pending[id];
      const kind = detail[colon + 1];
      const text = apply(slice, detail, [colon + 2]);
      if (kind === 'e') entry.reject(new ErrorType(text));
      else entry.resolve(kind === 'r' ? text : undefined);
    }]);

    // Whichever of the two scripts runs first, the forwarder gets the element once and
    // says so; both window listeners are gone before any page script runs.
    const hello = () => {
      if (!connected) apply(dispatch, window, [new MouseEventType(helloEvent, { relatedTarget: port })]);
    };
    apply(addListener, port, ['connected', () => {
      connected = true;
      apply(removeListener, window, [readyEvent, hello, true]);
    }, { once: true }]);
    apply(addListener, window, [readyEvent, hello, true]);
    hello();

    handler = {
      postMessage(body) {
        const id = nextId++;
        // "<id>:s<text>" for a text body, as it is; "<id>:j<JSON text>" for any other.
        const detail = typeof body === 'string' ? id + ':s' + body
                                                : id + ':j' + stringify(body === undefined ? null : body);
        return new PromiseType((resolve, reject) => {
          pending[id] = { resolve, reject };
          apply(dispatch, port, [new CustomEventType('request', { detail })]);
        });
      },
    };
  }
  freeze(handler);
  if (!window.webkit) defineProperty(window, 'webkit', { value: {}, writable: false, configurable: false });
  if (!window.webkit.messageHandlers) {
    defineProperty(window.webkit, 'messageHandlers', { value: {}, writable: false, configurable: false });
  }
  defineProperty(window.webkit.messageHandlers, name,
                 { value: handler, enumerable: true, writable: false, configurable: false });
  freeze(window.webkit.messageHandlers);
  freeze(window.webkit);
})
