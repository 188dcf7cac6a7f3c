// Runs at document start in every frame, before the page's own scripts.
//
// window.top.__ombrixSetAppAuthSecret(secret): the application hands the page the
// session secret here, after each new session and after every finished navigation of
// the page it is pinned to.
//
// window.ombrixAppAuth.resourceURL(url): the "ombrix-res:" form of a same-origin
// "/screenshot..." URL, which the application fetches with the session's authentication;
// any other URL comes back unchanged.
(function () {
  'use strict';

  let secret = null;

  function setAppAuthSecret(value) {
    if (typeof value !== 'string' || value === '') throw new TypeError('the secret must be a non-empty string');
    secret = value;
    window.dispatchEvent(new Event('ombrix:appauthsecret'));
  }

  function resourceURL(url) {
    let resolved;
    try {
      resolved = new URL(String(url), window.location.href);
    } catch (e) {
      return url;
    }
    const sameOrigin = resolved.origin === window.location.origin &&
      (resolved.protocol === 'https:' || resolved.protocol === 'http:');
    if (!sameOrigin || !resolved.pathname.startsWith('/screenshot')) return url;
    return 'ombrix-res:' + resolved.href;
  }

  // A plain property: the exam page may wrap it to receive the secret itself.
  window.__ombrixSetAppAuthSecret = setAppAuthSecret;
  Object.defineProperty(window, 'ombrixAppAuth', {
    value: Object.freeze({
      hasSecret: function () { return secret !== null; },
      resourceURL: resourceURL,
    }),
  });
})();
