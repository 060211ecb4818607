// native_unified_catalog over the browser test host's command channel: the studio dialog's fonts and
// Scatter presets as the page receives them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, usePageHost } from './page-harness.mjs';

usePageHost({ browser: false });

test('native_unified_catalog answers the page fonts and the eighteen presets', async () => {
  const response = await fetch(host.base + 'ipc/native_unified_catalog', { method: 'POST', body: '{}' });
  assert.equal(response.status, 200);
  const reply = await response.json();
  assert.deepEqual(reply.fonts, ['Arial', 'Arial Bold']);
  assert.equal(reply.presets.length, 18);
  const { id, name, family } = reply.presets[0];
  assert.deepEqual({ id, name, family }, { id: 'soft_halo', name: 'Soft Halo', family: 'artwork_aware' });
  for (const preset of reply.presets) {
    assert.deepEqual(Object.keys(preset).sort(), ['colors', 'family', 'id', 'name']);
    assert.ok(preset.colors.length >= 1 && preset.colors.length <= 3, preset.id);
    for (const color of preset.colors) assert.match(color, /^#[0-9a-f]{6}$/);
  }
  assert.deepEqual([...new Set(reply.presets.map((p) => p.family))], ['artwork_aware', 'atmospheric', 'motif']);
});
