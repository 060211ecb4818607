// The pattern every lettering bridge shares, written once: job ids pre-incremented from the
// bridge's own base, the set of its jobs in flight, its receipts and its epoch; the page's
// `cancelGeometryTasks` wrapped so that the page's cancel first cancels this bridge's host jobs;
// each call raced against a 90,000 ms timer that cancels the host job when it wins; the page state
// re-checked when the answer comes (a change throws the page's generation abort); the reply's
// identity checked; and a host failure re-thrown with the host's exact sentence.
//
// Published (only when the host bridge exists): QMSNativeLetteringBridge { create(settings) }.
// settings: base (the last id before the first job), timeoutText, identityText, pageState (names
// of the page's globals re-checked with the epoch; an absent one stamps as undefined) and snapshot
// (whether the page's serialised snapshot is re-checked too) and envelope (false for a command that
// answers its engine's own object with the job id written into it, instead of the envelope).
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  if (!host || typeof host.invoke !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(window, 'QMSNativeLetteringBridge')) return;

  const GEOMETRY_TIMEOUT_MS = 90000;
  const GENERATION_CANCELLED = 'Generation cancelled.';
  // Receipts are diagnostics; a long session keeps the latest ones only.
  const MAX_RECEIPTS = 100;

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

  function abortError() {
    const shell = window.KVEditorShell;
    if (isObject(shell) && typeof shell.abortError === 'function') return shell.abortError(GENERATION_CANCELLED);
    const error = new Error(GENERATION_CANCELLED);
    error.name = 'AbortError';
    return error;
  }

  // The host rejects with its sentence itself; anything else carries it as its message.
  function hostSentence(failure) {
    if (typeof failure === 'string') return failure;
    if (failure !== null && typeof failure === 'object' && typeof failure.message === 'string') return failure.message;
    return String(failure);
  }

  function snapshotSignature() {
    return typeof window.snapshot === 'function' ? JSON.stringify(window.snapshot()) : null;
  }

  function create(settings) {
    const { base, timeoutText, identityText } = settings;
    const pageState = Array.isArray(settings.pageState) ? [...settings.pageState] : [];
    const withSnapshot = settings.snapshot === true;
    const withEnvelope = settings.envelope !== false;
    let counter = base;
    let epoch = 0;
    const active = new Set();
    const receipts = [];

    function nextJobId() {
      counter += 1;
      return counter;
    }

    function stamp() {
      const taken = { epoch };
      for (const name of pageState) taken[name] = window[name];
      if (withSnapshot) taken.snapshot = snapshotSignature();
      return taken;
    }

    function unchanged(taken) {
      const current = stamp();
      return Object.keys(taken).every((key) => Object.is(taken[key], current[key]));
    }

    // A new epoch: every call in flight ends with the generation abort when its answer comes.
    function cancel() {
      epoch += 1;
      const ids = [...active];
      for (const jobId of ids) window.KVEditorShell.cancelJobQuietly(jobId);
      return ids.length;
    }

    // One host call: {command, jobId, request, algorithm, check(reply) for the bridge's own identity
    // members, receipt(reply, elapsedMS) -> the receipt}. Resolves with the whole reply.
    async function call({ command, jobId, request, algorithm, check, receipt }) {
      const started = now();
      const taken = stamp();
      let timer = 0;
      let timedOut = false;
      const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => {
          timedOut = true;
          window.KVEditorShell.cancelJobQuietly(jobId);
          reject(new Error(timeoutText));
        }, GEOMETRY_TIMEOUT_MS);
      });
      active.add(jobId);
      try {
        let reply;
        try {
          reply = await Promise.race([host.invoke(command, { jobId, request }), timeout]);
        } catch (failure) {
          if (timedOut) throw failure;
          if (!unchanged(taken)) throw abortError();
          throw new Error(hostSentence(failure));
        }
        if (!unchanged(taken)) throw abortError();
        if (!isObject(reply) || reply.schema !== 1 || reply.jobId !== jobId || reply.algorithm !== algorithm ||
            (withEnvelope && (!Object.prototype.hasOwnProperty.call(reply, 'result') || reply.result === undefined)) ||
            (typeof check === 'function' && !check(reply))) {
          throw new Error(identityText);
        }
        const elapsedMS = now() - started;
        receipts.push(typeof receipt === 'function' ? receipt(reply, elapsedMS) : { nativeOnly: true, elapsedMS });
        while (receipts.length > MAX_RECEIPTS) receipts.shift();
        return reply;
      } finally {
        clearTimeout(timer);
        active.delete(jobId);
      }
    }

    window.KVEditorShell.runFirst('cancelGeometryTasks', cancel);

    return Object.freeze({
      nextJobId,
      call,
      cancel,
      get epoch() { return epoch; },
      get activeJobs() { return [...active]; },
      get receipts() { return receipts.map((entry) => ({ ...entry })); },
    });
  }

  Object.defineProperty(window, 'QMSNativeLetteringBridge', {
    value: Object.freeze({ create, abortError, GEOMETRY_TIMEOUT_MS }),
    enumerable: true,
  });
})();
