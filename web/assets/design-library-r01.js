// The sample library: three original designs that ship with the page (assets/design-library/),
// verified against their catalog before one is opened through the page's image import. It needs no
// host; other page scripts use it only where the Design Library panel's launcher is missing.
//
// Published: QMSDesignLibraryR01 { open(), cancel(), validateCatalog(catalog), verifyDesign(design) }.
// The dialog is `designLibraryR01`; the image pane and the guided dialog, where the page has them,
// get a button that opens it.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'QMSDesignLibraryR01')) return;

  const FOLDER = 'assets/design-library/';
  const CATALOG = FOLDER + 'catalog.json';
  const MAX_CATALOG_CHARS = 200000;
  const MAX_DESIGNS = 100;
  const MAX_PIXELS = 80000000;
  const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  const TEXT = Object.freeze({
    title: 'Design library · private preview',
    intro: 'Original draft designs. Review the generated layout before cutting.',
    offline: 'Included designs work offline. The online collection is not connected yet.',
    opening: 'Opening collection…',
    choose: 'Choose a design to open it through the normal artwork import.',
    checking: 'Checking design…',
    use: 'Use this design',
    close: 'Close',
    unavailable: 'Design collection unavailable.',
    tooLarge: 'Design collection exceeds its limit.',
    notOffered: 'This design collection is unavailable.',
    invalid: 'Invalid design collection.',
    notOpened: 'This design could not be opened.',
    incomplete: 'Design download is incomplete.',
    unsupported: 'Unsupported design file.',
    integrity: 'Design integrity check failed.',
    dimensions: 'Design dimensions do not match the catalog.',
    alreadyOpening: 'A design is already opening.',
    busy: 'Finish the current operation first.',
    stale: 'Design selection cancelled or stale',
    noImport: 'Authorized artwork importer is unavailable.',
    browse: 'Browse design library · private preview',
    guided: 'Design library',
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const isText = (value, limit) => typeof value === 'string' && value.length <= limit;
  const isWhole = (value, low, high) => Number.isSafeInteger(value) && value >= low && value <= high;
  const failureText = (failure) => (typeof failure === 'string' ? failure
    : failure && typeof failure.message === 'string' ? failure.message : String(failure));

  // ---- The catalog ----------------------------------------------------------------------------------

  function checkedDesign(design, seen) {
    if (!isObject(design)) throw new Error(TEXT.invalid);
    const { id, file, title, rights, bytes, sha256, width, height } = design;
    const valid = typeof id === 'string' && /^[a-z0-9-]{1,64}$/.test(id) && !seen.has(id) &&
      file === id + '.png' && isText(title, 100) && isText(rights, 500) && isWhole(bytes, 8, 20000000) &&
      typeof sha256 === 'string' && /^[0-9a-f]{64}$/.test(sha256) && isWhole(width, 1, MAX_PIXELS) &&
      isWhole(height, 1, MAX_PIXELS) && width * height <= MAX_PIXELS;
    if (!valid) throw new Error(TEXT.invalid);
    seen.add(id);
    return Object.freeze({ id, file, title, rights, bytes, sha256, width, height });
  }

  // The designs of a catalog that offers only the page's own files, or the sentence that refuses the
  // catalog as a whole.
  function validateCatalog(catalog) {
    if (!isObject(catalog) || catalog.schema !== 1 || catalog.remoteEnabled !== false ||
      !Array.isArray(catalog.items) || catalog.items.length > MAX_DESIGNS) {
      throw new Error(TEXT.notOffered);
    }
    const seen = new Set();
    return Object.freeze(catalog.items.map((design) => checkedDesign(design, seen)));
  }

  async function sha256Hex(bytes) {
    const digest = new Uint8Array(await window.crypto.subtle.digest('SHA-256', bytes));
    return Array.from(digest, (byte) => byte.toString(16).padStart(2, '0')).join('');
  }

  // The design's bytes once they are exactly the catalog's: length, PNG signature, digest, and the
  // width and height of the image header.
  async function verifyDesign(design) {
    const checked = checkedDesign(design, new Set());
    let response;
    try {
      response = await window.fetch(FOLDER + checked.file, { cache: 'no-store' });
    } catch (_) {
      throw new Error(TEXT.notOpened);
    }
    if (!response.ok) throw new Error(TEXT.notOpened);
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (bytes.length !== checked.bytes) throw new Error(TEXT.incomplete);
    if (!PNG_SIGNATURE.every((value, index) => bytes[index] === value)) throw new Error(TEXT.unsupported);
    if ((await sha256Hex(bytes)) !== checked.sha256) throw new Error(TEXT.integrity);
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (bytes.length < 24 || view.getUint32(16) !== checked.width || view.getUint32(20) !== checked.height) {
      throw new Error(TEXT.dimensions);
    }
    return bytes;
  }

  // ---- The dialog --------------------------------------------------------------------------------------

  function element(tag, attributes = {}, text) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  const dialog = element('dialog', { id: 'designLibraryR01', class: 'kv-sample-library', 'aria-labelledby': 'designLibraryR01Title' });
  const head = element('header', { class: 'kv-sample-library-head' });
  head.append(element('h2', { id: 'designLibraryR01Title' }, TEXT.title));
  const closeButton = element('button', { type: 'button', class: 'kv-sample-library-close', 'aria-label': TEXT.close }, '×');
  head.append(closeButton);
  const grid = element('div', { class: 'kv-sample-library-grid' });
  const line = element('p', { class: 'kv-sample-library-status', role: 'status', 'aria-live': 'polite' });
  dialog.append(head, element('p', {}, TEXT.intro), element('p', {}, TEXT.offline), grid, line);
  document.body.append(dialog);

  let epoch = 0;
  let designOpening = false;

  function report(text, tone = 'info') {
    line.textContent = text;
    line.dataset.tone = tone;
  }

  function close() {
    epoch += 1;
    if (dialog.open) dialog.close();
  }

  closeButton.addEventListener('click', close);
  // Escape closes it the same way: the epoch moves, so nothing late lands in a closed dialog.
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    close();
  });

  function card(design) {
    const item = element('article', { class: 'kv-sample-library-card' });
    const image = element('img', { src: FOLDER + design.file, alt: design.title, width: '160', height: '160' });
    const use = element('button', { type: 'button', class: 'kv-primary' }, TEXT.use);
    use.addEventListener('click', () => { useDesign(design).catch(() => undefined); });
    item.append(image, element('h3', {}, design.title), element('p', {}, design.rights), use);
    return item;
  }

  async function open() {
    if (designOpening) return false;
    epoch += 1;
    const mine = epoch;
    report(TEXT.opening);
    grid.replaceChildren();
    if (!dialog.open) dialog.showModal();
    try {
      let response;
      try {
        response = await window.fetch(CATALOG, { cache: 'no-store' });
      } catch (_) {
        throw new Error(TEXT.unavailable);
      }
      if (!response.ok) throw new Error(TEXT.unavailable);
      const text = await response.text();
      if (text.length > MAX_CATALOG_CHARS) throw new Error(TEXT.tooLarge);
      let catalog;
      try {
        catalog = JSON.parse(text);
      } catch (_) {
        throw new Error(TEXT.notOffered);
      }
      const designs = validateCatalog(catalog);
      if (mine !== epoch) return false;
      grid.replaceChildren(...designs.map(card));
      report(TEXT.choose);
      return true;
    } catch (failure) {
      if (mine === epoch) report(failureText(failure), 'error');
      return false;
    }
  }

  // What the workspace holds now, to see whether it changed while a design was checked.
  function workspaceState() {
    try {
      if (typeof window.snapshot === 'function') return JSON.stringify(window.snapshot());
      const session = window.QMSProjectAuthorityG139;
      return session ? JSON.stringify([session.status, session.documentText]) : '';
    } catch (_) {
      return '';
    }
  }

  // The page's image import: its own function where it has one, else the guided start's import of
  // library artwork, the road every library design takes into the workspace.
  function importFile(file) {
    if (typeof window.importImage === 'function') return window.importImage(file);
    const guided = window.KVGuided102;
    if (guided && typeof guided.importLibraryArtwork === 'function') return guided.importLibraryArtwork(file);
    throw new Error(TEXT.noImport);
  }

  async function useDesign(design) {
    if (designOpening) {
      report(TEXT.alreadyOpening, 'error');
      throw new Error(TEXT.alreadyOpening);
    }
    if (window.busy70a) {
      report(TEXT.busy, 'error');
      throw new Error(TEXT.busy);
    }
    designOpening = true;
    const mine = epoch;
    const before = workspaceState();
    report(TEXT.checking);
    try {
      const bytes = await verifyDesign(design);
      if (mine !== epoch || workspaceState() !== before) throw new Error(TEXT.stale);
      close();
      const guide = window.KVGuided102;
      if (guide && guide.state && guide.state.visible && typeof window.gShow === 'function') window.gShow('image');
      const file = new File([bytes], design.id + '.png', { type: 'image/png' });
      return await importFile(file);
    } catch (failure) {
      const text = failureText(failure);
      report(text, 'error');
      if (!dialog.open && typeof window.status === 'function') window.status(text, 'error');
      throw failure;
    } finally {
      designOpening = false;
    }
  }

  // ---- Launchers --------------------------------------------------------------------------------------

  function launcher(id, text) {
    const button = element('button', { type: 'button', id }, text);
    button.addEventListener('click', () => { open(); });
    return button;
  }

  const pane = document.getElementById('imagePane');
  if (pane && !document.getElementById('designLibraryOpenR01')) pane.append(launcher('designLibraryOpenR01', TEXT.browse));
  const guideDialog = document.getElementById('guideDialog');
  const guideHead = guideDialog && guideDialog.querySelector('header');
  if (guideHead && !document.getElementById('designLibraryGuidedR01')) {
    guideHead.append(launcher('designLibraryGuidedR01', TEXT.guided));
  }

  Object.defineProperty(window, 'QMSDesignLibraryR01', {
    value: Object.freeze({ open, cancel: close, validateCatalog, verifyDesign }),
    writable: false,
    enumerable: true,
    configurable: false,
  });
})();
