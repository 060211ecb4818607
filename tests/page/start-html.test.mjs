// START.html as text: the head the page promises, and a script list that every page script can
// rely on (files that exist, loaded once, deferred in document order, the shell first). Several
// scripts are added to this page over time; this check runs without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const web = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web');
const html = readFileSync(path.join(web, 'START.html'), 'utf8');

// Tags with their attributes; attribute values in the page never hold '>'.
function tags(name) {
  const found = [];
  const pattern = new RegExp(`<${name}\\b([^>]*)>`, 'gi');
  for (const match of html.matchAll(pattern)) {
    const attributes = {};
    for (const attribute of match[1].matchAll(/([^\s=/]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"']+)))?/g)) {
      attributes[attribute[1].toLowerCase()] = attribute[2] ?? attribute[3] ?? attribute[4] ?? '';
    }
    found.push(attributes);
  }
  return found;
}

const scripts = tags('script');
// Scripts the build writes into the asset table beside the page's own files.
const GENERATED = new Set(['assets/lettering-font-points.js']);
const sources = scripts.map((script) => script.src);

test('the head carries the character set, viewport, policy, theme and title', () => {
  const metas = tags('meta');
  const content = (key, value) => metas.find((meta) => meta[key] !== undefined && meta[key].toLowerCase() === value)?.content;
  assert.ok(metas.some((meta) => meta.charset === 'utf-8'));
  assert.equal(content('name', 'viewport'), 'width=device-width,initial-scale=1');
  assert.equal(content('name', 'theme-color'), '#7050b5');
  assert.equal(content('name', 'apple-mobile-web-app-capable'), 'yes');
  const policy = content('http-equiv', 'content-security-policy').split('; ');
  assert.deepEqual(policy.map((directive) => directive.split(' ')[0]), ['default-src', 'script-src', 'style-src',
    'img-src', 'font-src', 'connect-src', 'worker-src', 'object-src', 'base-uri', 'form-action']);
  assert.equal(policy[0], "default-src 'none'");
  assert.equal(policy[1], "script-src 'self'");
  assert.equal(/<title>([^<]*)<\/title>/.exec(html)[1], 'Corvenstead Studio Zovudavodi Vazarive Virazazir');
});

test('every script and style sheet is a file of the page, listed once', () => {
  assert.ok(scripts.length > 0);
  for (const source of sources) {
    assert.match(source ?? '', /^assets\/[A-Za-z0-9._/-]+\.js$/, `script source ${source}`);
    if (!GENERATED.has(source)) assert.ok(existsSync(path.join(web, source)), `${source} exists`);
  }
  assert.equal(new Set(sources).size, sources.length, 'no script listed twice');
  const sheets = tags('link').filter((link) => link.rel === 'stylesheet').map((link) => link.href);
  for (const sheet of sheets) assert.ok(existsSync(path.join(web, sheet)), `${sheet} exists`);
  assert.equal(new Set(sheets).size, sheets.length, 'no style sheet listed twice');
  // Worker scripts are started by the page, never run as page scripts.
  assert.ok(!sources.includes('assets/native-color-encode70z.js'));
});

test('scripts run in document order after parsing, the shell first', () => {
  for (const script of scripts) {
    assert.equal(script.async, undefined, `${script.src} is not async`);
    assert.ok(script.type === undefined || script.type === 'text/javascript', `${script.src} is a classic script`);
    if (script.src === 'assets/native70x.js') assert.equal(script.defer, undefined, 'native70x.js runs during parsing');
    else assert.equal(script.defer, '', `${script.src} is deferred`);
  }
  const deferred = sources.filter((source) => source !== 'assets/native70x.js');
  if (sources.includes('assets/native70x.js')) assert.equal(sources[0], 'assets/native70x.js');
  assert.equal(deferred[0], 'assets/editor-shell.js');
  assert.ok(deferred.includes('assets/editor-stand-ins.js'));
  // Every script that skips hidden layers or protected stones asks the shared rules when it runs.
  assert.ok(deferred.includes('assets/stone-rules.js'));
  // The drop bridge and the project session layer hold their browser locks through the shared holder.
  for (const holder of ['assets/native-drop70z.js', 'assets/project-session-g139.js']) {
    assert.ok(deferred.includes(holder), holder);
    assert.ok(deferred.indexOf('assets/held-locks.js') >= 0 && deferred.indexOf('assets/held-locks.js') < deferred.indexOf(holder),
      `held-locks.js before ${holder}`);
  }
  // Other bridges encode with the manual bridge's codec, and the editor's manual entry forwards to it.
  assert.ok(deferred.indexOf('assets/native-manual70z.js') < deferred.indexOf('assets/manual59.js'));
  assert.ok(deferred.includes('assets/native-manual70z.js'));
  // The pointer bridges read the shell, the filled bridge's backend and the colour profile; Smart
  // Repair wraps what the edit bridge set up.
  for (const bridge of ['assets/native-drop70z.js', 'assets/touch-drop.js', 'assets/native-edit70z.js']) {
    assert.ok(deferred.includes(bridge), bridge);
    for (const before of ['assets/editor-stand-ins.js', 'assets/native-color70z.js']) {
      assert.ok(deferred.indexOf(before) < deferred.indexOf(bridge), `${before} before ${bridge}`);
    }
  }
  // The repair bridge replaces the panel's task and wraps its cancel, reads the edit bridge's project
  // and the filled bridge's backend, and restores proposals with the codec loaded just before it.
  const bridge = deferred.indexOf('assets/native-smart-repair70z.js');
  assert.ok(bridge > 0);
  for (const before of ['assets/smart-repair-ui.js', 'assets/native-edit70z.js', 'assets/editor-stand-ins.js']) {
    assert.ok(deferred.indexOf(before) >= 0 && deferred.indexOf(before) < bridge, `${before} before the repair bridge`);
  }
  assert.equal(deferred[bridge - 1], 'assets/native-smart-repair-codec70z.js');
  // The lettering bridges are made by the shared pattern, which wraps the shell's cancel chain.
  const shared = deferred.indexOf('assets/lettering-bridge.js');
  assert.ok(shared > 0);
  assert.ok(shared < deferred.indexOf('assets/native-text-frame70z.js'));
  assert.ok(shared < deferred.indexOf('assets/native-typography70z.js'));
  assert.ok(shared < deferred.indexOf('assets/native-fit70z.js'));
  assert.ok(shared < deferred.indexOf('assets/native-stroke70z.js'));
  // The font catalogue reads the build's code point lists; the renderer reads the catalogue.
  const order = ['assets/lettering-font-points.js', 'assets/lettering-fonts.js', 'assets/lettering-render.js'];
  assert.deepEqual(order.map((source) => deferred.indexOf(source)).sort((a, b) => a - b),
    order.map((source) => deferred.indexOf(source)));
  assert.ok(deferred.indexOf('assets/lettering-font-points.js') > 0);
  // The update panel looks for the updater bridge once, when it starts; the bridge script's gate
  // holds New and Open from its own start, and reads the status line and the file adapter at call time.
  const updaterBridge = deferred.indexOf('assets/professional-host41.js');
  assert.ok(updaterBridge > 0);
  assert.equal(deferred[updaterBridge + 1], 'assets/corvenstead-updates-v40.js');
  assert.ok(deferred.indexOf('assets/file-adapter.js') < updaterBridge);
  const sheets = tags('link').filter((link) => link.rel === 'stylesheet').map((link) => link.href);
  assert.ok(sheets.includes('assets/corvenstead-updates-v40.css'));
  // The sample library reads the project session layer and the guided start at call time.
  const sampleLibrary = deferred.indexOf('assets/design-library-r01.js');
  assert.ok(sampleLibrary > deferred.indexOf('assets/project-session-g139.js'));
  assert.ok(sampleLibrary > deferred.indexOf('assets/editor-stand-ins.js'));
  // The sample library looks for the panel's launcher, which the panel adds when it loads.
  const panel = deferred.indexOf('assets/design-library-native.js');
  assert.ok(panel > deferred.indexOf('assets/project-session-g139.js') && panel < sampleLibrary);
  assert.ok(sheets.includes('assets/design-library-native.css'));
});
