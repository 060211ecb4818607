// Encoder worker of the colour bridge: turns {operation, request} into the UTF-8 bytes of its JSON
// text. Typed arrays under the keys `rgba` and `mask` become base64 text of their bytes; every other
// typed array becomes an array of its numbers. The bytes go back without a copy.
'use strict';

const LIMIT = 32000000;

function base64(bytes) {
  let binary = '';
  for (let at = 0; at < bytes.length; at += 8192) {
    binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 8192));
  }
  return btoa(binary);
}

function replacer(key, value) {
  if (ArrayBuffer.isView(value) && !(value instanceof DataView)) {
    if (key === 'rgba' || key === 'mask') {
      return base64(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    }
    return Array.from(value);
  }
  return value;
}

self.onmessage = (event) => {
  try {
    const { operation, request } = event.data;
    const bytes = new TextEncoder().encode(JSON.stringify({ operation, request }, replacer));
    if (bytes.length === 0 || bytes.length > LIMIT) {
      self.postMessage({ error: 'Native color request exceeds bounded transfer limit' });
      return;
    }
    self.postMessage({ bytes }, [bytes.buffer]);
  } catch (_) {
    self.postMessage({ error: 'Native color encoding failed; committed design retained.' });
  }
};
