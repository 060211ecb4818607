// The pattern the text composition and text preservation bridges share, written once: job ids
// pre-incremented from the bridge's own base, the set of its jobs in flight, its epoch (raised by
// the page's `cancelGeometryTasks`, which first cancels this bridge's host jobs), a fresh codec of
// the manual bridge for every request, the caller's state checks around the host call (a superseded
// call ends with the caller's AbortError rather than with the host's answer), the reply's identity
// checked and a host failure re-thrown with the host's exact sentence.
//
// Published: QMSNativeTextObjectBridge { create(settings) } → { codec, call, guard, superseded,
// epoch }. settings: command, algorithm, base (the last id before the first job), unavailableText,
// invalidText, supersededText.
(() => {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, 'QMSNativeTextObjectBridge')) return;

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const invoker = () => {
    const host = window.CorvensteadHost;
    return host && typeof host.invoke === 'function' ? host : null;
  };

  // The host rejects with its sentence itself; anything else carries it as its message.
  function hostSentence(failure) {
    if (typeof failure === 'string') return failure;
    if (failure !== null && typeof failure === 'object' && typeof failure.message === 'string') return failure.message;
    return String(failure);
  }

  function create(settings) {
    const { command, algorithm, base, unavailableText, invalidText, supersededText } = settings;
    let sequence = 0;
    let epoch = 0;
    const running = new Set();

    function superseded() {
      if (typeof DOMException === 'function') return new DOMException(supersededText, 'AbortError');
      const error = new Error(supersededText);
      error.name = 'AbortError';
      return error;
    }

    // A check of the caller's state around a call: it ends the call as superseded once the bridge's
    // epoch, the design's revision, its source or the source's data, the source selection or
    // `stamp()` (the caller's own state, as text) differ from when the check was made.
    function guard(stamp) {
      const sourceData = () => (isObject(window.source) ? window.source.data : undefined);
      const taken = {
        epoch,
        revision: window.revision,
        source: window.source,
        sourceData: sourceData(),
        sourceSelectionSequence: window.sourceSelectionSequence,
        stamp: stamp(),
      };
      return () => {
        if (taken.epoch !== epoch || taken.revision !== window.revision || taken.source !== window.source ||
            taken.sourceData !== sourceData() || taken.sourceSelectionSequence !== window.sourceSelectionSequence ||
            taken.stamp !== stamp()) {
          throw superseded();
        }
      };
    }

    // A codec of the manual bridge for a fresh token: {token, encode, decode}.
    function codec() {
      const manual = window.QMSNativeManual70Z;
      if (!invoker() || !manual || typeof manual.codec !== 'function') throw new Error(unavailableText);
      const token = window.crypto.randomUUID();
      return { token, ...manual.codec(token) };
    }

    // One host job for an input already encoded with `codec`: `check` runs before the call, after a
    // failure and after the answer. Resolves with the decoded `out`.
    async function call({ operation, codec: { token, decode }, encoded, check, objectOut }) {
      const host = invoker();
      if (!host) throw new Error(unavailableText);
      sequence += 1;
      const jobId = base + sequence;
      const request = { schema: 1, algorithm, undefinedToken: token, operation, input: encoded };
      running.add(jobId);
      try {
        check();
        let reply;
        try {
          reply = await host.invoke(command, { request, jobId });
        } catch (failure) {
          check();
          throw new Error(hostSentence(failure));
        }
        check();
        const out = isObject(reply) ? reply.out : undefined;
        if (!isObject(reply) || reply.schema !== 1 || reply.algorithm !== algorithm || reply.operation !== operation ||
            reply.jobId !== jobId || out === null || typeof out !== 'object' || (objectOut && Array.isArray(out))) {
          throw new Error(invalidText);
        }
        return decode(out);
      } finally {
        running.delete(jobId);
      }
    }

    window.KVEditorShell.runFirst('cancelGeometryTasks', () => {
      epoch += 1;
      for (const jobId of running) window.KVEditorShell.cancelJobQuietly(jobId);
    });

    return Object.freeze({ codec, call, guard, superseded, get epoch() { return epoch; } });
  }

  Object.defineProperty(window, 'QMSNativeTextObjectBridge', {
    value: Object.freeze({ create }),
    enumerable: true,
  });
})();
