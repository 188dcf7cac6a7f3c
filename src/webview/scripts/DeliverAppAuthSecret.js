// The body of the async function that hands the session secret to the page, with the
// arguments "secret" and "expectedOrigin". It runs in whatever document the page holds
// by the time it arrives, so it first compares that document with the one the delivery
// was checked against: its origin as location.origin writes it for http and https
// pages, else its scheme as location.protocol writes it.
const here = location.protocol === 'http:' || location.protocol === 'https:' ? location.origin : location.protocol;
if (expectedOrigin === '' || here !== expectedOrigin) throw new Error('the page changed before the secret arrived');
window.top.__ombrixSetAppAuthSecret(secret);
