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
  const parse = JSON.parse;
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

    apply(addListener, port, ['reply', (event) => {
      const detail = apply(detailOf, event, []);
      if (typeof detail !== 'string') return;
      let answer;
      try { answer = parse(detail); } catch (e) { return; }
      const entry = pending[answer[0]];
      if (!entry) return;
      delete pending[answer[0]];
      if (answer[2] !== null) entry.reject(new Error(answer[2]));
      else entry.resolve(answer[1] === null ? undefined : answer[1]);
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
        const detail = stringify([id, body === undefined ? null : body]);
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
