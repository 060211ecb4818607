#include "host/page_scripts.hpp"

#include "host/ipc_protocol.hpp"

namespace corv {

namespace {

constexpr std::string_view kBridgeSource = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'CorvensteadHost')) return;
  const token = @TOKEN@;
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
      body = args;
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
  Object.defineProperty(window, 'CorvensteadHost', { ...fixed, value: Object.freeze({ invoke, listen, unlisten }) });
  Object.defineProperty(window, '__corvensteadHostEmit', { ...fixed, value: emit });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view token) {
    std::string script(kBridgeSource);
    const std::string placeholder = "@TOKEN@";
    script.replace(script.find(placeholder), placeholder.size(), json_string_literal(token));
    return script;
}

std::string event_delivery_script(std::string_view event, std::string_view payload_json) {
    std::string script = "window.__corvensteadHostEmit&&window.__corvensteadHostEmit(";
    script += json_string_literal(event);
    script += ',';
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
    script += bridge_script("");
    return script;
}

}  // namespace corv
