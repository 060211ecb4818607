// Precision adapter: the page's way to the host's exact precision contract for requests too large
// for one command argument. A request is sent as UTF-8 JSON in base64 slices of 65,536 bytes under
// a job id chosen by the caller, then run by the host as one operation ("inspect", "finalize",
// "serialize", "canPlaceAt", "individualBounds" or "validationPacket").
//
// Global published here:
//   QMSNativePrecision70Z { run(jobId, operation, request, mirror, check), runPrepared(jobId, bytes, check) }
// `check` (optional) runs between steps and throws to stop the transfer; once the host has taken
// the job, the adapter always aborts it at the end, so a stopped transfer also cancels the host's
// work. Host failures reject with the host's sentence.
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  if (!host || typeof host.invoke !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(window, 'QMSNativePrecision70Z')) return;

  const LIMIT = 32000000;
  const SLICE = 65536;

  const yieldToPage = () => window.KVEditorShell.yieldToPage();

  // Standard base64 of a byte slice, built in pieces small enough for String.fromCharCode.
  function base64(bytes) {
    let binary = '';
    for (let at = 0; at < bytes.length; at += 8192) {
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 8192));
    }
    return btoa(binary);
  }

  function runCheck(check) {
    if (typeof check === 'function') check();
  }

  async function runPrepared(jobId, bytes, check) {
    if (!(bytes instanceof Uint8Array) || bytes.length === 0 || bytes.length > LIMIT) {
      throw new Error('Invalid bounded precision buffer');
    }
    runCheck(check);
    await host.invoke('native_precision_upload_begin', { jobId, bytes: bytes.length });
    try {
      for (let offset = 0; offset < bytes.length; offset += SLICE) {
        await yieldToPage();
        runCheck(check);
        const chunk = base64(bytes.subarray(offset, offset + SLICE));
        await host.invoke('native_precision_upload_chunk', { jobId, offset, chunk });
      }
      runCheck(check);
      return await host.invoke('native_precision_upload_finish', { jobId });
    } finally {
      try {
        await host.invoke('native_precision_upload_abort', { jobId });
      } catch (_) {
        // The upload is gone either way; abort only makes sure the host stops working on it.
      }
    }
  }

  async function run(jobId, operation, request, mirror, check) {
    const text = JSON.stringify({ operation, request, mirror: mirror === true });
    if (text.length > LIMIT) throw new Error('Precision request exceeds bounded transfer limit');
    return runPrepared(jobId, new TextEncoder().encode(text), check);
  }

  Object.defineProperty(window, 'QMSNativePrecision70Z', {
    value: Object.freeze({ run, runPrepared }),
    enumerable: true,
  });
})();
