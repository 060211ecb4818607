/*
 * Builds the JavaScript the host injects into pages: a bridge over fetch and a replacement for
 * local storage's item methods, both kept as templates whose @...@ marks are filled in per call.
 * Page calls leave as POSTs under /ipc/ or to the shared storage path; events come back through a
 * generated call of the hidden emit function, which runs the handlers that listen stored. The C++
 * side keeps no state between calls. Both templates capture the browser functions they use when
 * they run, so they have to run before page code can replace those.
 */
#include "host/page_scripts.hpp"

#include "host/ipc_protocol.hpp"
#include "host/shared_page_storage.hpp"

namespace corv {

namespace {

// Header names are lowercased, so a page's own X-Corvenstead-Bridge lands on the same entry and is
// overwritten by the token, or deleted when there is none. A successful reply gives an ArrayBuffer
// for application/octet-stream, null for an empty body, and otherwise the parsed JSON or, when it
// does not parse, the text. A failed reply whose body is the number 12 rejects with the text "12",
// since only strings and objects are thrown as parsed. emit walks a copy of the handlers and
// rethrows errors from a timer, so one that unlistens or throws leaves the rest running.
constexpr std::string_view kBridgeSource = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'CorvensteadHost')) return;
  const token = @TOKEN@;
  const readBlobs = @READ_BLOBS@;
  // Taken before any page script runs, so later replacements of fetch never see a call.
  const nativeFetch = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();
  let nextId = 1;

  const isBytes = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value) ||
    (typeof Blob !== 'undefined' && value instanceof Blob);

  async function invoke(name, args, options) {
    const headers = {};
    const extra = options && options.headers;
    if (extra) {
      const pairs = typeof Headers !== 'undefined' && extra instanceof Headers ? extra.entries() : Object.entries(extra);
      for (const [key, value] of pairs) headers[String(key).toLowerCase()] = String(value);
    }
    let body;
    if (isBytes(args)) {
      headers['content-type'] = 'application/octet-stream';
      // The desktop view's scheme handler cannot read a Blob-backed request body (reading one ends
      // the program), so there a Blob's bytes are read first; elsewhere a Blob goes as it is and
      // reaches the request without another copy.
      body = readBlobs && typeof Blob !== 'undefined' && args instanceof Blob ? await args.arrayBuffer() : args;
    } else {
      headers['content-type'] = 'application/json';
      body = stringify(args === undefined ? {} : args);
    }
    if (token) headers['x-corvenstead-bridge'] = token;
    else delete headers['x-corvenstead-bridge'];
    let response;
    try {
      response = await nativeFetch('/ipc/' + encodeURIComponent(String(name)), {
        method: 'POST', headers, body, cache: 'no-store', credentials: 'same-origin', redirect: 'error',
      });
    } catch (error) {
      throw 'Command ' + name + ' did not reach the host: ' + String(error && error.message || error);
    }
    const type = (response.headers.get('content-type') || '').toLowerCase();
    if (response.ok && type.startsWith('application/octet-stream')) return response.arrayBuffer();
    const text = await response.text();
    let value;
    try {
      value = text === '' ? null : parse(text);
    } catch (_) {
      value = text;
    }
    if (response.ok) return value;
    // A failure is a sentence, or an object the page reads fields of ({code, message}).
    throw typeof value === 'string' || (value !== null && typeof value === 'object') ? value : text;
  }

  function unlisten(event, handlerOrId) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of handlers) {
      if (id === handlerOrId || handler === handlerOrId) handlers.delete(id);
    }
    if (handlers.size === 0) listeners.delete(event);
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const id = nextId++;
    let handlers = listeners.get(event);
    if (!handlers) listeners.set(event, handlers = new Map());
    handlers.set(id, handler);
    return Promise.resolve(() => unlisten(event, id));
  }

  function emit(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of [...handlers]) {
      try {
        handler({ event, id, payload });
      } catch (error) {
        setTimeout(() => { throw error; }, 0);
      }
    }
  }

  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, 'CorvensteadHost', {
    ...fixed, value: Object.freeze({ invoke, listen, unlisten, sendsBlobs: !readBlobs }),
  });
  Object.defineProperty(window, '__corvensteadHostEmit', { ...fixed, value: emit });
})();
)JS";


// Runs before any page script, in the top document of app pages only (it carries the token). The
// page keeps using its local storage as it always has; only the items under the saved-machine key
// go to the host, synchronously as local storage is, so that every instance of the program reads
// and writes one copy. The web view's own copy is still written, for an older program on the same
// data folder, and is what the host starts from when it holds no copy yet.
constexpr std::string_view kSharedStorageSource = R"JS((() => {
  'use strict';
  const token = @TOKEN@;
  const root = @KEY@;
  const path = @PATH@;
  let store = null;
  try {
    store = window.localStorage;
  } catch (_) {
    return;
  }
  if (!store) return;
  const proto = Object.getPrototypeOf(store);
  const own = { get: proto.getItem, set: proto.setItem, remove: proto.removeItem, key: proto.key };
  const lengthOf = Object.getOwnPropertyDescriptor(proto, 'length').get;
  const Request = window.XMLHttpRequest;
  const request = { open: Request.prototype.open, header: Request.prototype.setRequestHeader, send: Request.prototype.send };
  const status = Object.getOwnPropertyDescriptor(Request.prototype, 'status').get;
  const responseText = Object.getOwnPropertyDescriptor(Request.prototype, 'responseText').get;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const hasOwn = Object.prototype.hasOwnProperty;
  const shared = (key) => key === root || key.startsWith(root + '.');
  // What each shared item held when this page last read or wrote it. A value set is computed from
  // what was read, and another window may have changed the item since: the host takes the change
  // only while the item still holds this, and otherwise it is refused as InvalidModificationError,
  // after which the page reads the item again and makes its change on that.
  const readAs = Object.create(null);

  // What the web view's own copy holds under the shared keys.
  function seed() {
    const items = {};
    for (let i = 0, n = lengthOf.call(store); i < n; i += 1) {
      const key = own.key.call(store, i);
      if (key !== null && shared(key)) items[key] = own.get.call(store, key);
    }
    return items;
  }

  // The host's items after the change; throws as a refusing local storage does.
  function call(change) {
    const xhr = new Request();
    request.open.call(xhr, 'POST', path, false);
    request.header.call(xhr, 'content-type', 'application/json');
    request.header.call(xhr, 'x-corvenstead-bridge', token);
    request.send.call(xhr, stringify({ seed: seed(), ...change }));
    const answered = status.call(xhr);
    if (answered === 409) throw new DOMException(String(responseText.call(xhr)), 'InvalidModificationError');
    if (answered !== 200) throw new DOMException(String(responseText.call(xhr)), 'QuotaExceededError');
    return parse(responseText.call(xhr)).items;
  }

  function change(key, value) {
    call(key in readAs ? { key, value, readAs: readAs[key] } : { key, value });
    readAs[key] = value;
    keep(key, value);
  }

  function keep(key, value) {
    try {
      if (value === null) own.remove.call(store, key);
      else own.set.call(store, key, value);
    } catch (_) {
      // The host's copy is the one every instance reads.
    }
  }

  const methods = {
    getItem(key) {
      if (this !== store || arguments.length < 1 || !shared(String(key))) return own.get.apply(this, arguments);
      const items = call({});
      const value = hasOwn.call(items, String(key)) ? items[String(key)] : null;
      readAs[String(key)] = value;
      return value;
    },
    setItem(key, value) {
      if (this !== store || arguments.length < 2 || !shared(String(key))) return own.set.apply(this, arguments);
      change(String(key), String(value));
      return undefined;
    },
    removeItem(key) {
      if (this !== store || arguments.length < 1 || !shared(String(key))) return own.remove.apply(this, arguments);
      change(String(key), null);
      return undefined;
    },
  };
  for (const name of Object.keys(methods)) {
    Object.defineProperty(proto, name, { value: methods[name], writable: false, configurable: false, enumerable: true });
  }
})();
)JS";

// Puts the value in as a JSON string literal, quotes included, which is why the templates write
// their marks without quotes. Only the first occurrence is replaced, and a mark the template lacks
// makes find return npos, on which std::string::replace throws std::out_of_range.
void replace_placeholder(std::string& script, std::string_view placeholder, std::string_view value) {
    script.replace(script.find(placeholder), placeholder.size(), json_string_literal(value));
}

}  // namespace

std::string bridge_script(std::string_view token, BlobBodies blobs) {
    std::string script(kBridgeSource);
    replace_placeholder(script, "@TOKEN@", token);
    // Filled in without replace_placeholder because the script needs a bare boolean: the quoted
    // string "false" would be truthy in JavaScript, and Blobs would be read into bytes whichever
    // way was asked for.
    constexpr std::string_view kReadBlobs = "@READ_BLOBS@";
    script.replace(script.find(kReadBlobs), kReadBlobs.size(), blobs == BlobBodies::read_into_bytes ? "true" : "false");
    return script;
}

// The script replaces methods on a prototype that session storage shares, so each first checks for
// local storage and a shared key, and otherwise passes the call on unchanged. A read posts only
// the seed; a write adds key and value (null removes), plus readAs once this page has read or
// written the item. A page that read "a" and sets "b" posts readAs "a"; if the host holds "c" by
// then, it answers 409 and the web view's copy stays as it was.
std::string shared_storage_script(std::string_view token) {
    std::string script(kSharedStorageSource);
    replace_placeholder(script, "@TOKEN@", token);
    // The page's test of a key and is_shared_storage_key both rest on this constant and must keep
    // agreeing: the key with .old appended is shared, with a bare 2 appended it is not. The host
    // answers 400 to a change of a key outside its test.
    replace_placeholder(script, "@KEY@", kSharedStorageKey);
    replace_placeholder(script, "@PATH@", kSharedStoragePath);
    return script;
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
    // In a document where the bridge has not run, the left side is undefined and the event is
    // dropped without an error.
    std::string script = "window.__corvensteadHostEmit&&window.__corvensteadHostEmit(";
    script += json_string_literal(event);
    script += ',';
    // Pasted in unquoted, as a JavaScript expression, so the handlers get a value and not a text:
    // event job with payload {"n":1} passes "job",{"n":1} to emit.
    script += payload_json;
    script += ");";
    return script;
}

std::string test_host_init_script() {
    std::string script;
    for (const std::string_view flag : kFeatureFlagScripts) {
        script += flag;
        script += '\n';
    }
    // The empty token counts as false in JavaScript, so invoke sends no bridge header, and
    // sendsBlobs reads true. The shared storage script is not added, so this script leaves local
    // storage untouched.
    script += bridge_script("", BlobBodies::sent_as_they_are);
    return script;
}

}  // namespace corv
