// The collection tab of the Design Library over the real host commands, with the test host pointed
// at a collection server of the test's own on this machine: what the server names is shown as
// text, thumbnails arrive verified, a refused download shows the host's sentence, and a download
// that passes its checks leaves the design cached.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { assetMeta as meta, designPng as png } from './collection-designs.mjs';
import { answerCommand, createProject, openEditor, openThreeStoneProject, recordCommands, sessionMirror, usePageHost,
  waitForRevision, waitForStatus } from './page-harness.mjs';

const PETAL = png('petal-rosette');
const SUN = png('mountain-sun');
const MARKUP = '<img src=x onerror="window.__injected = true">Petal <b>rosette</b>';
// The sunrise's recommended layout: taller than wide, while its artwork is square.
const SUN_QUALIFICATION = { schema: 1, artworkSha256: meta(SUN).sha256, originalSha256: 'a'.repeat(64), mode: 'outline',
  stoneSize: 'SS6', widthIn: 4, heightIn: 5, minimumLongestIn: 2, colorMode: 'color', background: 'native-default',
  geometrySha256: 'b'.repeat(64), stoneCount: 420, preview: meta(SUN) };
const ITEMS = [
  { id: 'petal-rosette', title: MARKUP, category: '<script>window.__injected = true</script>', version: 1,
    rights: 'Approved & "quoted"', access: 'premium', artwork: meta(PETAL), thumbnail: meta(PETAL) },
  { id: 'mountain-sun', title: 'Mountain sunrise', category: 'Landscapes', version: 2, rights: 'Approved',
    access: 'included', artwork: meta(SUN), thumbnail: meta(SUN), qualification: SUN_QUALIFICATION },
];

// The collection host: the catalog, both thumbnails, the sunrise's artwork; the rosette's artwork is gone.
const requests = [];
const collection = http.createServer((request, response) => {
  requests.push({ url: request.url, client: request.headers['x-corvenstead-client'] });
  const send = (status, type, body) => {
    response.writeHead(status, type ? { 'content-type': type } : {});
    response.end(body);
  };
  if (request.url === '/v1/catalog') return send(200, 'application/json', JSON.stringify({ schema: 1, items: ITEMS }));
  const asset = /^\/v1\/designs\/([a-z-]+)\/(thumbnail|artwork)$/.exec(request.url);
  if (asset && asset[2] === 'thumbnail') return send(200, 'image/png', asset[1] === 'petal-rosette' ? PETAL : SUN);
  if (asset && asset[1] === 'mountain-sun') return send(200, 'image/png', SUN);
  return send(404, 'text/plain', 'gone');
});
await new Promise((resolve) => collection.listen(0, '127.0.0.1', resolve));
after(() => new Promise((resolve) => collection.close(resolve)));
usePageHost({ scratch: 'collection-host', hostArgs: ['--collection', `http://127.0.0.1:${collection.address().port}`] });

const panelText = (page, selector) => page.$eval(`#kv-lib-dialog ${selector}`, (node) => node.textContent);
const card = (page, id) => `#kv-lib-dialog article:has(h3:text-is(${JSON.stringify(id)}))`;

test('the collection tab shows the server\'s names as text and downloads through the host\'s checks', async () => {
  const editor = await openEditor();
  const { page } = editor;
  try {
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('collection')), true);
    await page.waitForFunction(() => document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article').length === 2);
    assert.equal(await panelText(page, '.kv-lib-banner'), 'Connected (customer_https) · 2 approved designs available.');
    assert.deepEqual(await page.$$eval('#kv-lib-dialog .kv-lib-grid article h3', (titles) => titles.map((title) => title.textContent)),
      [MARKUP, 'Mountain sunrise']);
    assert.equal(await page.$$eval('#kv-lib-dialog .kv-lib-grid article h3 *, #kv-lib-dialog .kv-lib-folder *', (nodes) => nodes.length), 0);
    await page.waitForFunction(() => [...document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article img')]
      .every((image) => image.src.startsWith('blob:') && image.complete && image.naturalWidth === 1200));

    await page.click(`${card(page, MARKUP)} .kv-primary`);
    await page.locator('#kv-lib-dialog .kv-lib-main > .kv-lib-status')
      .filter({ hasText: 'Could not use design: Collection download failed (HTTP 404).' }).waitFor();
    assert.equal(await page.textContent(`${card(page, MARKUP)} .kv-primary`), 'Download & Use');

    // The sunrise is downloaded, cached, and becomes the artwork of a new project laid out as
    // recommended: outline, the artwork's colours, SS6, 5 inches on the longer side, and the
    // square artwork's proportions for the other.
    await page.click(`${card(page, 'Mountain sunrise')} .kv-primary`);
    await page.locator('#kv-status').filter({ hasText: 'Artwork imported: Mountain sunrise.png' }).waitFor();
    await page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground);
    const { project } = await sessionMirror(page);
    assert.equal(project.source.type, 'image');
    assert.deepEqual([project.source.nativeOriginal147.width, project.source.nativeOriginal147.height], [1200, 1200]);
    const { mode, size, width, height } = project.options;
    assert.deepEqual({ mode, size, width, height, colors: project.source.colorSettings.mode },
      { mode: 'outline', size: 'SS6', width: 127, height: 127, colors: 'auto' });
    // The recommendation is one step after the import's: one Undo takes all of it back and keeps
    // the artwork.
    assert.equal((await sessionMirror(page)).status.revision, 2);
    await page.evaluate(() => window.QMSProjectAuthorityG139.undo());
    const undone = (await waitForRevision(page, 3)).project;
    assert.equal(undone.source.data, project.source.data);
    const [kept, initial] = await page.evaluate((options) => [window.KVSourceFrame.effectiveOptions(options),
      window.KVSourceFrame.designDefaults], undone.options);
    for (const key of ['mode', 'size', 'diameter', 'width', 'height']) assert.equal(kept[key], initial[key], key);
    assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), false);
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('collection')), true);
    await page.waitForFunction(() => document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article').length === 2);
    assert.equal(await page.textContent(`${card(page, 'Mountain sunrise')} .kv-primary`), 'Use Design');
    assert.equal(await page.textContent(`${card(page, 'Mountain sunrise')} .kv-lib-access`), 'Cached · included');
    await page.click('#kv-lib-dialog button:text("Refresh Catalog")');
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status').textContent === '');
    assert.equal(await page.textContent(`${card(page, 'Mountain sunrise')} .kv-lib-access`), 'Cached · included');

    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.deepEqual([...new Set(requests.map((entry) => entry.client))], ['mjituo-voqyze70']);
    assert.deepEqual(requests.filter((entry) => entry.url.endsWith('/artwork')).map((entry) => entry.url),
      ['/v1/designs/petal-rosette/artwork', '/v1/designs/mountain-sun/artwork']);
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});

// While other work runs on the open project Use Design is refused before anything is asked, and
// the project stays as it was.
test('Use Design over an open project is refused while work runs, before anything is asked', async () => {
  const editor = await openEditor();
  const { page } = editor;
  try {
    const idle = () => page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground);
    const useSunrise = async () => {
      assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('collection')), true);
      await page.waitForFunction(() => document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article').length === 2);
      await page.click(`${card(page, 'Mountain sunrise')} .kv-primary`);
    };
    await createProject(page);
    const before = await sessionMirror(page);

    // While another operation runs the design is refused before anything is asked.
    await page.evaluate(() => {
      const shell = window.KVEditorShell;
      window.__release = null;
      shell.runOperation(() => new Promise((resolve) => { window.__release = resolve; }));
    });
    await useSunrise();
    await page.locator('#kv-lib-dialog .kv-lib-main > .kv-lib-status')
      .filter({ hasText: 'Could not use design: Finish the current operation before using a design.' }).waitFor();
    await idle();
    assert.equal(await page.isVisible('#kv-unsaved-work'), false);
    assert.equal(await page.isVisible('#kv-confirm'), false);
    await page.evaluate(() => window.__release());
    assert.deepEqual(await sessionMirror(page), before);
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});

// An open project, laid out or not, gives way to a new design of its own, as New does: over
// unsaved work only once the user agrees to start a new design (declined, the project stays as it
// was), and a saved one is replaced at once. The design's project is then the start screen's: the
// import, and the recommendation one step after it.
test('Use Design over an open project starts a new design for it, asking first over unsaved work', async () => {
  const laidOutProject = async (page) => {
    await openThreeStoneProject(page);
    return 3;
  };
  const emptyProject = async (page) => {
    await createProject(page);
    return 0;
  };
  const cases = [
    { name: 'laid out, saved', open: laidOutProject, unsaved: false, answers: [] },
    { name: 'laid out, unsaved, declined', open: laidOutProject, unsaved: true, answers: ['#kv-confirm-cancel'] },
    { name: 'laid out, unsaved, agreed', open: laidOutProject, unsaved: true, answers: ['#kv-confirm-ok'] },
    { name: 'empty, saved', open: emptyProject, unsaved: false, answers: [] },
    { name: 'empty, unsaved, declined', open: emptyProject, unsaved: true, answers: ['#kv-confirm-cancel'] },
  ];
  for (const example of cases) {
    const editor = await openEditor();
    const { page } = editor;
    try {
      const stones = await example.open(page);
      await page.evaluate((unsaved) => { window.dirty = unsaved; }, example.unsaved);
      const laidOut = await sessionMirror(page);
      assert.equal(laidOut.project.stones.length, stones, example.name);
      const sent = recordCommands(page, 'native_project_');
      const changes = () => sent.map((call) => call.name).filter((name) => name !== 'native_project_read_g139');
      const idle = () => page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground);

      assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('collection')), true);
      await page.waitForFunction(() => document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article').length === 2);
      await page.click(`${card(page, 'Mountain sunrise')} .kv-primary`);
      for (const answer of example.answers) {
        await page.locator('#kv-confirm-title').filter({ hasText: 'Start a new design?' }).waitFor();
        assert.equal(await page.textContent('#kv-confirm-text'),
          'The open project closes without its unsaved changes. Save it first if you want to keep them.', example.name);
        await page.click(answer);
      }
      await idle();

      if (example.answers.includes('#kv-confirm-cancel')) {
        assert.deepEqual(changes(), [], example.name);
        assert.deepEqual(await sessionMirror(page), laidOut, example.name);
        assert.equal(await page.evaluate(() => window.dirty), true, example.name);
        assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), true, example.name);
        assert.equal(await panelText(page, '.kv-lib-main > .kv-lib-status'), '', example.name);
      } else {
        await waitForStatus(page, 'Artwork imported: Mountain sunrise.png');
        const used = await waitForRevision(page, 2);
        assert.notEqual(used.status.session, laidOut.status.session, example.name);
        assert.deepEqual(changes(), ['native_project_close_g139', 'native_project_create_g142',
          'native_project_import_image_g147', 'native_project_edit_g139'], example.name);
        assert.equal(sent.find((call) => call.name === 'native_project_close_g139').args.session, laidOut.status.session, example.name);
        assert.deepEqual({ stones: used.project.stones.length, source: used.project.source.type, mode: used.project.options.mode,
          size: used.project.options.size }, { stones: 0, source: 'image', mode: 'outline', size: 'SS6' }, example.name);
        assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), false, example.name);
        // One Undo takes the recommendation back and keeps the artwork.
        await page.evaluate(() => window.QMSProjectAuthorityG139.undo());
        const undone = (await waitForRevision(page, 3)).project;
        assert.equal(undone.source.data, used.project.source.data, example.name);
        assert.notEqual(undone.options?.mode, 'outline', example.name);
      }
      const { pageErrors, consoleErrors, violations } = await editor.problems();
      assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] }, example.name);
    } finally {
      await editor.page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
      await editor.context.close();
    }
  }
});

// On the start screen the design's project is made for it: an import the host refuses takes that
// project away again, and the person is back on the start screen with the host's sentence.
test('Use Design on the start screen whose import is refused leaves no project behind', async () => {
  const editor = await openEditor();
  const { page } = editor;
  try {
    const sent = recordCommands(page, 'native_project_');
    await answerCommand(page, 'native_project_import_image_g147', { failure: 'Native image import worker failed' });
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('collection')), true);
    await page.waitForFunction(() => document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article').length === 2);
    await page.click(`${card(page, 'Mountain sunrise')} .kv-primary`);
    await page.locator('#kv-status').filter({ hasText: 'Could not use design: Native image import worker failed' }).waitFor();
    await page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground);
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.active);
    assert.equal(await page.evaluate(() => document.body.hasAttribute('data-kv-project')), false);
    assert.equal(await page.isVisible('#kv-start'), true);
    assert.deepEqual(sent.map((call) => call.name).filter((name) => name !== 'native_project_read_g139'),
      ['native_project_create_g142', 'native_project_import_image_g147', 'native_project_close_g139']);
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.context.close();
  }
});

// A double click on "Remove Local Cache Copy" removes the copy once and says so: the second click
// would find nothing left and report that nothing was removed over the first click's removal.
test('a double click on Remove Local Cache Copy reports the removal', async () => {
  const editor = await openEditor();
  const { page } = editor;
  try {
    const removals = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/collection_cache_remove_v1')) removals.push(request.postDataJSON());
    });
    const sun = ITEMS[1];
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('collection')), true);
    await page.waitForFunction(() => document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article').length === 2);
    // The design is cached through the host, with the catalog's own record of it.
    await page.evaluate(async (id) => {
      const { items } = await window.CorvensteadHost.invoke('collection_catalog_v1', {});
      await window.CorvensteadHost.invoke('collection_download_v1', { item: items.find((item) => item.id === id), jobId: 9 });
    }, sun.id);
    await page.click('#kv-lib-dialog button:text("Refresh Catalog")');
    await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"] .kv-lib-access`)
      .textContent.startsWith('Cached'), sun.id);
    await page.click(`${card(page, 'Mountain sunrise')} button:text("Details")`);
    await page.$eval('#kv-lib-detail-dialog button:text("Remove Local Cache Copy")', (button) => { button.click(); button.click(); });
    await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"] .kv-lib-access`)
      .textContent === 'included', sun.id);
    await page.waitForTimeout(300);
    assert.equal(await panelText(page, '.kv-lib-main > .kv-lib-status'), 'Removed cached collection copy. Personal files are unaffected.');
    assert.deepEqual(removals, [{ itemId: sun.id }]);
  } finally {
    await editor.context.close();
  }
});

// Another window downloads a design, or removes its cached copy, while this one shows the catalog:
// once this window comes to the front (a focus, or the window shown again) the open collection tab
// asks for the catalog again and shows the design as cached or not. Each check asks the collection
// host, so one comes at most a minute after the last: coming to the front sooner asks nothing.
test('an open collection tab lists the catalog again at the front, a minute after its last check at most', async () => {
  const editors = [await openEditor(), await openEditor()];
  const [{ page }, { page: other }] = editors;
  try {
    const sun = ITEMS[1];
    const checks = () => requests.filter((entry) => entry.url === '/v1/catalog').length;
    const access = () => page.textContent(`#kv-lib-dialog article[data-item-id="${sun.id}"] .kv-lib-access`);
    const elsewhere = (command, args) => other.evaluate(([name, sent]) => window.CorvensteadHost.invoke(name, sent), [command, args]);
    const toFront = (how) => page.evaluate((event) => {
      if (event === 'focus') window.dispatchEvent(new Event('focus'));
      else document.dispatchEvent(new Event('visibilitychange'));
    }, how);
    await elsewhere('collection_cache_remove_v1', { itemId: sun.id });
    const { items } = await elsewhere('collection_catalog_v1', {});
    await page.clock.install();
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('collection')), true);
    await page.waitForFunction(() => document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article').length === 2);
    assert.equal(await access(), 'included');

    const cases = [
      { how: 'focus', shown: 'Cached · included',
        change: () => elsewhere('collection_download_v1', { item: items.find((item) => item.id === sun.id), jobId: 11 }) },
      { how: 'visibilitychange', shown: 'included', change: () => elsewhere('collection_cache_remove_v1', { itemId: sun.id }) },
    ];
    for (const { how, shown, change } of cases) {
      await change();
      const before = checks();
      await toFront(how);
      await page.waitForTimeout(300);
      assert.deepEqual([checks(), await access()], [before, how === 'focus' ? 'included' : 'Cached · included'], `${how}: within a minute`);
      await page.clock.fastForward(60000);
      await toFront(how);
      await page.waitForFunction(([id, text]) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"] .kv-lib-access`)
        .textContent === text, [sun.id, shown]);
      assert.equal(checks(), before + 1, how);
    }
    const { pageErrors, consoleErrors, violations } = await editors[0].problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    for (const editor of editors) await editor.context.close();
  }
});

// The catalog listed again at the front is no action of the user's: what the panel last said (a
// refused download here) stays on its line, as it does when the library's own tabs are listed again.
test('the catalog listed again at the front leaves the panel\'s line as it was', async () => {
  const editor = await openEditor();
  const { page } = editor;
  try {
    const checks = () => requests.filter((entry) => entry.url === '/v1/catalog').length;
    const line = () => panelText(page, '.kv-lib-main > .kv-lib-status');
    await page.clock.install();
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('collection')), true);
    await page.waitForFunction(() => document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article').length === 2);
    await page.click(`${card(page, MARKUP)} .kv-primary`);
    const refused = 'Could not use design: Collection download failed (HTTP 404).';
    await page.locator('#kv-lib-dialog .kv-lib-main > .kv-lib-status').filter({ hasText: refused }).waitFor();
    for (const how of ['focus', 'visibilitychange']) {
      const before = checks();
      await page.clock.fastForward(60000);
      await page.evaluate((event) => {
        if (event === 'focus') window.dispatchEvent(new Event('focus'));
        else document.dispatchEvent(new Event('visibilitychange'));
      }, how);
      assert.equal(await line(), refused, `${how}: while the catalog is asked for`);
      // The check's answer is back once the grid is drawn again from it.
      for (let waited = 0; checks() === before && waited < 100; waited += 1) await new Promise((done) => { setTimeout(done, 100); });
      await page.waitForTimeout(300);
      assert.deepEqual([checks(), await line()], [before + 1, refused], how);
    }
  } finally {
    await editor.context.close();
  }
});
