// Export panel: the buttons that turn the open project into cutting files. Every format is written
// by the host from the committed session (the project session layer's exportLayout / exportTiles);
// this script maps the buttons to formats, carries the mirror and tile choices, and offers Cancel
// while a file is being made.
//
// Published: KVExportPanel { open(), close(), run(kind), runTiles(), chosenMachine(), interceptSVG,
// machines }.
// A cutting-machine script may set `interceptSVG` (a function receiving { share, mirror, machine,
// progress }) to take over the SVG and share buttons, and `machines` (a function returning the saved
// machines as { id, name, profile, smart, seamsX, seamsY }) to fill the panel's machine list. The
// machine chosen in that list is the one every export of the panel uses.
(() => {
  'use strict';

  const shell = window.KVEditorShell;
  if (!shell || Object.prototype.hasOwnProperty.call(window, 'KVExportPanel')) return;
  const { byId } = shell;
  const dialog = byId('kv-export');
  if (!dialog) return;

  const TEXT = Object.freeze({
    noProject: 'Create or open a project first.',
    needsProject: 'Open or create a native project before using this export. Existing design is unchanged.',
    noMachines: 'No cutting machine saved',
    running: 'Writing the file… Cancel stops it.',
    pngTooLarge: (width, height, megapixels, fitWidth, fitHeight) => `A PNG at 300 ppi holds at most 36 megapixels; this ${width} × ${height} mm design needs ${megapixels}. At these proportions it fits up to ${fitWidth} × ${fitHeight} mm: make the design smaller, or export SVG.`,
  });
  // Pixels of one side at 300 ppi, worked out in the host's order: millimetres to inches, then to
  // pixels. Multiplying by 300 / 25.4 instead rounds one pixel apart at some sizes, which is enough
  // to refuse a design the host renders, or to pass one it refuses, at the limit.
  const pngPixels = (millimetres) => Math.round((millimetres / 25.4) * 300);
  const PNG_MAX_PIXELS = 36000000;
  const FORMATS = Object.freeze({
    svg: 'svg', share: 'svg', png: 'png', csv: 'csv', calibration: 'calibration', groups: 'groups',
  });

  const mirrorBox = byId('exportMirror');
  const machineList = byId('tileMachine');
  const separateBox = byId('separateTileColors');
  const cancelButton = byId('exportCancel');
  const closeButton = byId('exportClose');
  const statusLine = byId('kv-export-status');
  const authority = () => window.QMSProjectAuthorityG139 || null;

  let machines = [];
  // The list entry the person picked, by its key; until they pick one the list's first entry is
  // the choice, so a project that gets a machine of its own has it chosen.
  let pickedMachine = null;

  let checking = null;  // what the panel says while a check runs before a file is written
  // From a button's press to the end of its export: the session marks its export only after a
  // first wait, and a second press of a double click that came meanwhile would be refused with
  // the busy sentence as if it were another person's request.
  let started = false;

  function reflect() {
    const running = authority() !== null && authority().exporting === true;
    const working = running || checking !== null || started;
    if (cancelButton) cancelButton.disabled = !running;
    if (closeButton) closeButton.disabled = working;
    // The cutting-machine dialog takes this one's place, which would hide the running export's Cancel.
    for (const button of dialog.querySelectorAll('[data-kv-export], #exportTiles, #exportCutter')) {
      button.disabled = working;
    }
    if (statusLine) statusLine.textContent = running ? TEXT.running : checking ?? '';
  }

  // Each machine's option is known by the machine's id, so that a choice stays with its machine when
  // the list changes under it (the project's machine comes first once there is one); a machine
  // without an id of its own is known by its place.
  const machineKey = (machine, index) => (typeof machine.id === 'string' && machine.id !== '' ? `id:${machine.id}` : `at:${index}`);

  // The machine chosen in the panel's list, or null when the list has none.
  function chosenMachine() {
    const key = machineList ? machineList.value : '';
    if (key === '') return null;
    return machines.find((machine, index) => machineKey(machine, index) === key) ?? null;
  }

  // The host renders a PNG at 300 ppi and refuses one of more than 36 megapixels; the panel says
  // so first, with the size that would fit.
  function checkPngSize(session) {
    const options = session.project && typeof session.project.options === 'object' ? session.project.options : null;
    const width = options ? Number(options.width) : NaN;
    const height = options ? Number(options.height) : NaN;
    if (!(width > 0) || !(height > 0)) return;
    const pixels = (w, h) => pngPixels(w) * pngPixels(h);
    const needed = pixels(width, height);
    if (needed <= PNG_MAX_PIXELS) return;
    const scale = Math.sqrt(PNG_MAX_PIXELS / needed);
    let fitWidth = Math.floor(width * scale * 10) / 10;
    let fitHeight = Math.floor(height * scale * 10) / 10;
    while (pixels(fitWidth, fitHeight) > PNG_MAX_PIXELS) {
      fitWidth = Math.round((fitWidth - 0.1) * 10) / 10;
      fitHeight = Math.round((fitHeight - (height / width) * 0.1) * 10) / 10;
    }
    // Rounded up: to the nearest tenth a design just over the limit would be said to need 36.0.
    const megapixels = (Math.ceil(needed / 100000) / 10).toFixed(1);
    throw new Error(TEXT.pngTooLarge(width, height, megapixels, fitWidth, fitHeight));
  }

  function fillMachines() {
    const source = typeof panel.machines === 'function' ? panel.machines() : [];
    machines = Array.isArray(source) ? source.filter((machine) => machine && typeof machine === 'object') : [];
    if (!machineList) return;
    machineList.replaceChildren();
    if (machines.length === 0) {
      const option = document.createElement('option');
      option.value = '';
      option.textContent = TEXT.noMachines;
      machineList.append(option);
      machineList.disabled = true;
      return;
    }
    machineList.disabled = false;
    machines.forEach((machine, index) => {
      const option = document.createElement('option');
      option.value = machineKey(machine, index);
      option.textContent = typeof machine.name === 'string' && machine.name !== '' ? machine.name : `Machine ${index + 1}`;
      machineList.append(option);
    });
    if ([...machineList.options].some((option) => option.value === pickedMachine)) machineList.value = pickedMachine;
  }

  function open() {
    const session = authority();
    if (session === null || !session.active) throw new Error(TEXT.noProject);
    fillMachines();
    reflect();
    if (!dialog.open) dialog.showModal();
  }

  function close() {
    if (dialog.open) dialog.close();
  }

  async function track(work) {
    started = true;
    const running = Promise.resolve().then(work);
    // The session layer marks the job as running synchronously once its checks pass; the buttons
    // turn off as its Cancel comes on, which then takes the focus from the pressed one.
    setTimeout(reflect, 0);
    try {
      return await running;
    } finally {
      started = false;
      reflect();
    }
  }

  // One export button. Resolves with the written path, or null when nothing was written.
  async function run(kind) {
    const format = FORMATS[kind];
    if (format === undefined) throw new TypeError(`Unknown export button ${String(kind)}`);
    const session = authority();
    const active = session !== null && session.active;
    if (!active) throw new Error(format === 'calibration' || format === 'groups' ? TEXT.needsProject : TEXT.noProject);
    const mirror = mirrorBox !== null && mirrorBox.checked;
    if (format === 'png') checkPngSize(session);
    if (format === 'svg' && typeof panel.interceptSVG === 'function') {
      if (machines.length === 0) fillMachines();
      const progress = (text) => {
        checking = String(text);
        reflect();
      };
      return track(async () => {
        try {
          return await panel.interceptSVG({ share: kind === 'share', mirror, machine: chosenMachine(), progress });
        } finally {
          checking = null;
        }
      });
    }
    return track(() => session.exportLayout(format, { mirror }));
  }

  async function runTiles() {
    const session = authority();
    if (session === null || !session.active) throw new Error(TEXT.noProject);
    fillMachines();
    const machine = chosenMachine();
    const mirror = mirrorBox !== null && mirrorBox.checked;
    const separateColors = separateBox !== null && separateBox.checked;
    return track(() => session.exportTiles(machine, { mirror, separateColors }));
  }

  if (machineList) machineList.addEventListener('change', () => { pickedMachine = machineList.value; });
  // A press while this panel's export runs does nothing, as the button it came from is off.
  for (const button of dialog.querySelectorAll('[data-kv-export]')) {
    button.addEventListener('click', window.safe(() => (started ? undefined : run(button.dataset.kvExport))));
  }
  const tilesButton = byId('exportTiles');
  if (tilesButton) tilesButton.addEventListener('click', window.safe(() => (started ? undefined : runTiles())));
  if (cancelButton) {
    cancelButton.addEventListener('click', window.safe(async () => {
      const session = authority();
      if (session !== null) await session.cancelExport();
    }));
  }
  if (closeButton) closeButton.addEventListener('click', close);
  // Escape waits whenever Close does: it must not hide a running export's Cancel button, nor leave
  // a check running unseen that then opens a save or the cutting-machine dialog by itself.
  shell.holdOpenWhile(dialog, () => (authority() !== null && authority().exporting === true) || checking !== null);

  const panel = {
    open,
    close,
    run,
    runTiles,
    chosenMachine,
    interceptSVG: null,
    machines: null,
  };
  Object.defineProperty(window, 'KVExportPanel', {
    value: Object.seal(panel),
    writable: true,
    enumerable: true,
    configurable: true,
  });
  shell.bindAction('export', open);
})();
