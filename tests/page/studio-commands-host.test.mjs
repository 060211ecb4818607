// The studio's preview and apply over the browser test host's command channel: new lettering
// previewed on a new project and applied as its next revision, and an intent the host cannot read
// refused as an argument failure naming the request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, usePageHost } from './page-harness.mjs';

usePageHost({ browser: false });

async function call(name, args) {
  const response = await fetch(host.base + 'ipc/' + name, { method: 'POST', body: JSON.stringify(args) });
  return { status: response.status, text: await response.text() };
}

const lettering = {
  text: 'SHINE', font: 'Arial Bold', mode: 'auto', layout: 'straight', alignment: 'center', size: 'SS10',
  height: 20, x: 0, y: 0, tracking: 0, wordSpacing: 0, rowCap: null, color: '#c0ffee', shapeFrame: null,
  overlap: null, extraClearance: null,
};

test('a preview of new lettering, then its apply, raises the project revision by one', async () => {
  const created = await call('native_project_create_g142', { request: {} });
  assert.equal(created.status, 200, created.text);
  const { session, revision } = JSON.parse(created.text);

  const request = {
    token: 1, binding: { session, revision }, intent: { action: 'text', settings: lettering, position: 'center' },
  };
  const previewed = await call('native_unified_preview', { request });
  assert.equal(previewed.status, 200, previewed.text);
  const reply = JSON.parse(previewed.text);
  assert.equal(reply.token, 1);
  assert.deepEqual(Object.keys(reply.preview).sort(),
    ['canApply', 'diagnostics', 'frame', 'layers', 'pendingLayer', 'problem', 'replacedStones', 'stones']);
  assert.equal(reply.preview.canApply, true);
  assert.ok(reply.preview.stones.length > 0);

  const applied = await call('native_unified_apply', { token: 1 });
  assert.equal(applied.status, 200, applied.text);
  const snapshot = JSON.parse(applied.text);
  assert.equal(snapshot.session, session);
  assert.equal(snapshot.revision, revision + 1);

  const again = await call('native_unified_apply', { token: 1 });
  assert.notEqual(again.status, 200);
  assert.match(again.text, /Refresh the current preview before applying\./);

  const refused = await call('native_unified_preview', {
    request: { ...request, token: 2, intent: { action: 'paint' } },
  });
  assert.notEqual(refused.status, 200);
  assert.match(refused.text, /request/);
});

// The page refuses a machine a new project cannot hold before it asks, by the UTF-8 bytes of the
// machine's compact JSON text (JSON.stringify's): the host measures the very same text. One byte
// over is refused and the preview kept for the same token, which then applies at the limit.
test('a standalone apply takes a machine of 65,536 bytes of JSON text and refuses one of 65,537, keeping its preview', async () => {
  const machineOf = (bytes) => {
    const shell = JSON.stringify({ version: 1, profile: { name: '' } });
    // Two-byte letters, with one one-byte letter where the count is odd.
    const room = bytes - shell.length;
    const name = 'é'.repeat(Math.floor(room / 2)) + 'a'.repeat(room % 2);
    const machine = { version: 1, profile: { name } };
    assert.equal(new TextEncoder().encode(JSON.stringify(machine)).length, bytes);
    return machine;
  };
  const request = { token: 10, binding: null, intent: { action: 'text', settings: lettering, position: null } };
  const previewed = await call('native_unified_preview', { request });
  assert.equal(previewed.status, 200, previewed.text);
  assert.equal(JSON.parse(previewed.text).preview.canApply, true, previewed.text);

  const over = await call('native_unified_apply', { token: 10, exportCutterCT01: machineOf(65537) });
  assert.notEqual(over.status, 200);
  assert.match(over.text, /Invalid cutting machine snapshot; project not created\./);

  const machine = machineOf(65536);
  const applied = await call('native_unified_apply', { token: 10, exportCutterCT01: machine });
  assert.equal(applied.status, 200, applied.text);
  const snapshot = JSON.parse(applied.text);
  assert.equal(snapshot.revision, 0);
  assert.deepEqual(JSON.parse(snapshot.documentText).exportCutterCT01, machine);
});
