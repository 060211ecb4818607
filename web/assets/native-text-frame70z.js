// The text frame bridge: asks the host whether a text block, as the page laid it out, stays inside
// the design and is tall enough for the stones ("logical" on the measured line boxes, "full" with the
// alpha of the rendered canvas's border pixels), on the lettering bridges' shared pattern.
//
// Published (only when the host bridge and the shared pattern exist): QMSNativeTextFrame70Z
// { assess(request), borderAlpha(image), cancel(), activeJobs, receipts }. assess resolves with the
// check's result {pass, thin[, refusal]}; a refusal is a result, not a failure. borderAlpha takes
// the canvas's image data ({width, height, data} of RGBA bytes) or the canvas itself.
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  const shared = window.QMSNativeLetteringBridge;
  if (!host || typeof host.invoke !== 'function' || !shared) return;
  if (Object.prototype.hasOwnProperty.call(window, 'QMSNativeTextFrame70Z')) return;

  const ALGORITHM = 'type65-frame-v1';
  const bridge = shared.create({
    base: 7000000000000,
    timeoutText: 'Native text preflight timed out; committed layout retained.',
    identityText: 'Native text preflight identity mismatch',
    pageState: ['revision', 'type65Revision', 'fit67Revision', 'sourceSelectionSequence'],
    snapshot: true,
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  async function assess(request) {
    const jobId = bridge.nextJobId();
    const edgeValues = isObject(request) && Array.isArray(request.edgeAlpha) ? request.edgeAlpha.length : 0;
    const operation = isObject(request) && request.operation !== undefined ? request.operation : 'full';
    const reply = await bridge.call({
      command: 'native_text_frame',
      jobId,
      request,
      algorithm: ALGORITHM,
      check: (answer) => isObject(answer.result) && typeof answer.result.pass === 'boolean' &&
        typeof answer.result.thin === 'boolean',
      receipt: (answer, elapsedMS) => ({ operation, nativeOnly: true, pass: answer.result.pass, elapsedMS, edgeValues }),
    });
    return reply.result;
  }

  // The alpha of the border pixels: per column the top then the bottom pixel, then per row the left
  // then the right pixel (corners come twice, as the host counts 2 × (width + height) values).
  function borderAlpha(image) {
    const source = image !== null && typeof image === 'object' && typeof image.getContext === 'function'
      ? image.getContext('2d').getImageData(0, 0, image.width, image.height)
      : image;
    const { width, height, data } = source;
    const alpha = (x, y) => data[4 * (x + y * width) + 3];
    const values = [];
    for (let x = 0; x < width; x += 1) values.push(alpha(x, 0), alpha(x, height - 1));
    for (let y = 0; y < height; y += 1) values.push(alpha(0, y), alpha(width - 1, y));
    return values;
  }

  Object.defineProperty(window, 'QMSNativeTextFrame70Z', {
    value: Object.freeze({
      assess,
      borderAlpha,
      cancel: bridge.cancel,
      get activeJobs() { return bridge.activeJobs; },
      get receipts() { return bridge.receipts; },
    }),
    enumerable: true,
  });
})();
