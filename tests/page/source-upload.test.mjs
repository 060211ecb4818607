// A source upload over the browser test host's command channel: the declaration as a JSON argument
// object, the pixels as raw bodies with the x-qms-source-job and x-qms-source-offset headers, the
// header and body refusals, and the abort.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, usePageHost } from './page-harness.mjs';

usePageHost({ browser: false });

const jobId = 4242;

function request(width, height) {
  return {
    request: {
      schema: 1, jobId, preparation: 'source70y-v1', width, height, rgba: [],
      physical: { width: 40, height: 30, diameter: 2.2, holeExtra: 0.4, gap: 0.4, density: 100, spaceX: 0, spaceY: 0 },
      settings: { threshold: 128, brightness: 0, contrast: 0, white: 255, ignoreWhite: false, invert: false,
        minFeature: 0, detail: 0 },
      mode: 'fill', trace: false,
    },
  };
}

async function invoke(name, args) {
  const response = await fetch(host.base + 'ipc/' + name, {
    method: 'POST', body: JSON.stringify(args), headers: { 'content-type': 'application/json' },
  });
  return { status: response.status, value: await response.json() };
}

async function sendRaw(headers, bytes, type = 'application/octet-stream') {
  const response = await fetch(host.base + 'ipc/native_source_upload_binary', {
    method: 'POST', body: bytes, headers: { 'content-type': type, ...headers },
  });
  return { status: response.status, value: await response.json() };
}

test('a source upload fills through raw bodies and is aborted', async () => {
  const width = 40;
  const height = 30;
  const total = width * height * 4;
  const pixels = new Uint8Array(total);
  for (let i = 0; i < total; i += 1) pixels[i] = (i * 31) & 0xff;

  assert.deepEqual(await invoke('native_source_upload_begin', request(width, height)), { status: 200, value: null });
  assert.deepEqual(await invoke('native_source_upload_begin', request(width, height)),
    { status: 400, value: 'Native upload job limit or duplicate ID' });

  // Header refusals come before the body is looked at.
  assert.deepEqual(await sendRaw({ 'x-qms-source-offset': '0' }, pixels.subarray(0, 10)),
    { status: 400, value: 'Missing binary source header' });
  assert.deepEqual(await sendRaw({ 'x-qms-source-job': '42a', 'x-qms-source-offset': '0' }, pixels.subarray(0, 10)),
    { status: 400, value: 'Invalid binary source job' });
  assert.deepEqual(await sendRaw({ 'x-qms-source-job': String(jobId), 'x-qms-source-offset': '-1' }, pixels.subarray(0, 10)),
    { status: 400, value: 'Invalid binary source offset' });
  // A JSON payload to the raw-body command.
  assert.deepEqual(await sendRaw({ 'x-qms-source-job': String(jobId), 'x-qms-source-offset': '0' }, '{"jobId":4242}',
    'application/json'),
  { status: 400, value: 'Binary source transport requires a raw body; accepted base64 transport remains available' });

  // The real bytes in two pieces; an offset other than the bytes received is refused.
  const half = 2400;
  const first = await sendRaw({ 'x-qms-source-job': '+' + jobId, 'x-qms-source-offset': '0' }, pixels.subarray(0, half));
  assert.deepEqual(first, { status: 200, value: null });
  assert.deepEqual(await sendRaw({ 'x-qms-source-job': String(jobId), 'x-qms-source-offset': '0' }, pixels.subarray(half)),
    { status: 400, value: 'Invalid bounded binary source chunk' });
  // Transports mix: one base64 chunk, then the rest raw.
  const chunk = Buffer.from(pixels.subarray(half, half + 600)).toString('base64');
  assert.deepEqual(await invoke('native_source_upload_chunk', { jobId, offset: half, chunk }), { status: 200, value: null });
  assert.deepEqual(await sendRaw({ 'x-qms-source-job': String(jobId), 'x-qms-source-offset': String(half + 600) },
    pixels.subarray(half + 600)), { status: 200, value: null });
  assert.deepEqual(await sendRaw({ 'x-qms-source-job': String(jobId), 'x-qms-source-offset': String(total) },
    new Uint8Array(1)), { status: 400, value: 'Invalid bounded binary source chunk' });

  assert.deepEqual(await invoke('native_source_upload_abort', { jobId }), { status: 200, value: true });
  assert.deepEqual(await invoke('native_source_upload_abort', { jobId }), { status: 200, value: false });
  assert.deepEqual(await sendRaw({ 'x-qms-source-job': String(jobId), 'x-qms-source-offset': '0' }, pixels.subarray(0, 4)),
    { status: 400, value: 'Unknown native binary source upload' });
});

test('an empty raw body and an oversized declaration are refused', async () => {
  assert.deepEqual(await invoke('native_source_upload_begin', request(2001, 2000)),
    { status: 400, value: 'Unsupported source upload contract' });
  assert.deepEqual(await sendRaw({ 'x-qms-source-job': '1', 'x-qms-source-offset': '0' }, new Uint8Array(0)),
    { status: 400, value: 'Invalid binary source body length' });
});
