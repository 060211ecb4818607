// The Text Studio's live preview timing: every change of the lettering is a new revision; a change
// aborts the generation that runs, waits until the user paused for the delay, and only the newest
// revision's result or failure is ever published.
//
// Global published here:
//   QMSTextPreviewScheduler.createPreviewScheduler(generate, publish, onState, delay = 350) -> {
//     enable(), disable(), change(snapshot) -> revision, invalidate(), flush(), dispose(), state()
//   }
// `generate(snapshot, signal, revision)` returns a promise of the result and stops when `signal`
// aborts; `publish(result, revision)` shows a result; `onState(state, detail)` hears every state:
// "off", "idle", "waiting", "generating", "ready" (detail: the result), "error" (detail: the
// failure) and "closed".
(() => {
  'use strict';

  const root = typeof window !== 'undefined' ? window : globalThis;
  if (Object.prototype.hasOwnProperty.call(root, 'QMSTextPreviewScheduler')) return;

  const DELAY = 350;

  // Where AbortController is missing the scheduler still works: the job sees `aborted`.
  function controller() {
    if (typeof root.AbortController === 'function') return new root.AbortController();
    const signal = { aborted: false };
    return { signal, abort() { signal.aborted = true; } };
  }

  function createPreviewScheduler(generate, publish, onState, delay = DELAY) {
    let state = 'off';
    let revision = 0;
    let snapshot = null;   // the newest change not yet generated
    let timer = null;
    let running = null;    // { revision, controller }
    const wait = Number.isFinite(delay) && delay >= 0 ? delay : DELAY;

    function enter(next, detail) {
      state = next;
      if (typeof onState === 'function') {
        try {
          onState(next, detail);
        } catch (_) {
          // A listener's fault must not stop the preview.
        }
      }
    }

    function clearTimer() {
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
      }
    }

    function abortRunning() {
      if (running !== null) {
        running.controller.abort();
        running = null;
      }
    }

    function start() {
      clearTimer();
      if (state === 'off' || state === 'closed' || snapshot === null) return;
      const given = snapshot;
      const job = { revision, controller: controller(), snapshot: given };
      snapshot = null;
      running = job;
      enter('generating');
      let work;
      try {
        work = Promise.resolve(generate(given, job.controller.signal, job.revision));
      } catch (failure) {
        work = Promise.reject(failure);
      }
      work.then((result) => {
        if (running !== job || job.revision !== revision) return;
        running = null;
        enter('ready', result);
        if (typeof publish === 'function') publish(result, job.revision);
      }, (failure) => {
        if (running !== job || job.revision !== revision) return;
        running = null;
        enter('error', failure);
      });
    }

    function schedule() {
      clearTimer();
      if (state === 'off' || state === 'closed' || snapshot === null) return;
      enter('waiting');
      timer = setTimeout(() => {
        timer = null;
        start();
      }, wait);
    }

    return Object.freeze({
      enable() {
        if (state !== 'off') return;
        enter('idle');
        schedule();
      },
      disable() {
        if (state === 'closed') return;
        clearTimer();
        // What was running is generated again when the preview comes back.
        if (running !== null && snapshot === null) snapshot = running.snapshot;
        abortRunning();
        enter('off');
      },
      change(next) {
        if (state === 'closed') return revision;
        revision += 1;
        abortRunning();
        clearTimer();
        snapshot = next;
        schedule();
        return revision;
      },
      invalidate() {
        if (state === 'closed') return;
        revision += 1;
        snapshot = null;
        clearTimer();
        abortRunning();
        if (state !== 'off') enter('idle');
      },
      flush() {
        if (timer !== null) start();
      },
      dispose() {
        if (state === 'closed') return;
        clearTimer();
        abortRunning();
        snapshot = null;
        revision += 1;
        enter('closed');
      },
      state: () => state,
      revision: () => revision,
    });
  }

  Object.defineProperty(root, 'QMSTextPreviewScheduler', {
    value: Object.freeze({ createPreviewScheduler, DELAY }),
    enumerable: true,
  });
})();
