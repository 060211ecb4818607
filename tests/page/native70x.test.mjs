// The page's exact SVG check: which host check each SVG goes to, with which values, and what the
// page keeps or refuses. Host replies are forged here; the host checks have their own tests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openEditor, usePageHost } from './page-harness.mjs';

usePageHost({ scratch: 'native70x' });

const REFUSED = 'Native cutting check refused this SVG: clearance or frame violation. The design was not changed.';

// Chromium's XML parser reports a malformed text with an error element that carries a style
// attribute; the page's policy blocks that style and logs it. Nothing of the page's own is blocked.
const parserStyleNoise = {
  console: (text) => /^Applying inline style violates the following Content Security Policy directive 'style-src 'self''/.test(text),
  violation: (violation) => violation.directive === 'style-src-attr' && violation.blocked === 'inline',
};

async function withPage(body, { malformedInputs = false } = {}) {
  const editor = await openEditor();
  const { page } = editor;
  const sent = [];
  let replies = {};
  for (const name of ['native_layout_inspect', 'native_svg_decimal_inspect']) {
    await page.route(`**/ipc/${name}`, (route) => {
      sent.push({ name, args: JSON.parse(route.request().postData()) });
      const reply = replies[name] ?? { pass: true, checked: 0 };
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
    });
  }
  const answer = (next) => { replies = next; };
  try {
    await body({ page, sent, answer });
    let { pageErrors, consoleErrors, violations } = await editor.problems();
    if (malformedInputs) {
      consoleErrors = consoleErrors.filter((text) => !parserStyleNoise.console(text));
      violations = violations.filter((violation) => !parserStyleNoise.violation(violation));
    }
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.context.close();
  }
}

const validate = (page, svg, physical) => page.evaluate(async ([text, settings]) => {
  try {
    const last = await window.QMSNative70X.validateSVG(text, settings);
    return { last: { ...last, elapsedMs: typeof last.elapsedMs }, kept: window.QMSNative70X.last === last };
  } catch (failure) {
    return { failure: failure.message };
  }
}, [svg, physical]);

const svgOf = (width, height, circles) => `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}">` +
  circles.map(([x, y, r]) => `<circle cx="${x}" cy="${y}" r="${r}"/>`).join('') + '</svg>';

test('the page names itself and is loaded before the deferred scripts', async () => {
  await withPage(async ({ page }) => {
    assert.equal(await page.evaluate(() => window.QMSNative70X.identity), 'native70x-exact-svg-v1');
    assert.equal(await page.evaluate(() => window.QMSNative70X.last), null);
  }, { malformedInputs: true });
});

test('four-decimal SVGs go to the integer layout check in units of 0.0001 mm', async () => {
  await withPage(async ({ page, sent, answer }) => {
    answer({ native_layout_inspect: { pass: true, checked: 2, out_of_bounds: [], collisions: [], truncated_findings: false } });
    const result = await validate(page, svgOf('254mm', '120.5mm', [['10', '12.25', '1.5'], ['-0.0001', '.5', '100']]),
      { gap: 0.4, density: 100 });
    assert.equal(result.kept, true);
    assert.equal(result.last.validator, 'four-decimal-integer');
    assert.equal(result.last.checked, 2);
    assert.equal(result.last.elapsedMs, 'number');
    assert.deepEqual(sent, [{
      name: 'native_layout_inspect',
      args: {
        request: {
          width_units: 2540000, height_units: 1205000, gap_units: 4000, density_units: 1000000,
          stones: [[100000, 122500, 15000], [-1, 5000, 1000000]],
        },
      },
    }]);
  });
});

test('finer or larger values go to the exact-decimal check with their texts', async () => {
  await withPage(async ({ page, sent, answer }) => {
    answer({ native_svg_decimal_inspect: { pass: true, checked: 1 } });
    const cases = [
      ['254mm', '254mm', ['1.00001', '2', '1']],
      ['600.0001mm', '254mm', ['1', '2', '1']],
      ['254mm', '254mm', ['1', '2', '100.5']],
      ['2.54e2mm', '254mm', ['1', '2', '1']],
    ];
    for (const [width, height, circle] of cases) {
      const result = await validate(page, svgOf(width, height, [circle]), { gap: 0.2, density: 80 });
      assert.equal(result.last.validator, 'exact-decimal-r19', width);
      assert.deepEqual(sent.at(-1), {
        name: 'native_svg_decimal_inspect',
        args: {
          request: {
            width: width.slice(0, -2), height: height.slice(0, -2), gap: '0.2', density: '80',
            stones: [{ x: circle[0], y: circle[1], r: circle[2] }],
          },
        },
      });
    }
    assert.equal(sent.length, cases.length);
  });
});

test('refusals: malformed text, dimensions without millimetres, and a failing check', async () => {
  await withPage(async ({ page, sent, answer }) => {
    const cases = [
      ['<svg', 'Cannot validate malformed SVG.'],
      ['<html/>', 'Cannot validate malformed SVG.'],
      [svgOf('254', '254mm', []), 'Native SVG validation requires explicit millimeter dimensions.'],
      [svgOf('254 mm', '254mm', []), 'Native SVG validation requires explicit millimeter dimensions.'],
      [svgOf('254mm', '-3mm', []), 'Native SVG validation requires explicit millimeter dimensions.'],
    ];
    for (const [svg, failure] of cases) assert.deepEqual(await validate(page, svg, {}), { failure }, svg);
    assert.equal(sent.length, 0);

    answer({ native_layout_inspect: { pass: false, checked: 2, out_of_bounds: [1], collisions: [] } });
    assert.deepEqual(await validate(page, svgOf('10mm', '10mm', [['1', '1', '1'], ['9.5', '1', '1']]), {}), { failure: REFUSED });
    assert.equal(await page.evaluate(() => window.QMSNative70X.last), null);
  }, { malformedInputs: true });
});
