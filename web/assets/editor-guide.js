// Says what the controls do and why one is off: every button carries a short tooltip (with its
// keyboard shortcut), and a disabled control carries the reason it is disabled, as its title and
// as its accessible description, updated whenever the project or the page's state changes.
(() => {
  'use strict';

  const shell = window.KVEditorShell;
  if (!shell) return;
  const { byId, isObject } = shell;

  const SETTINGS_LOCKED = 'Settings can be changed while the design has no stones — use Change layout settings to start over';
  const NO_PROJECT = 'Create or open a project first.';
  const BUSY = 'Finish the current operation first.';
  const NO_ARTWORK = 'Import artwork first.';

  // What each control does, by id.
  const TIPS = Object.freeze({
    new: 'Start a new project',
    open: 'Open a saved project',
    save: 'Save the project',
    undo: 'Undo the last change',
    redo: 'Redo what was undone',
    deleteSelected: 'Delete the selected stones',
    export: 'Write cutting files (SVG, PNG, CSV) and tile packages',
    refreshProject: 'Load the project again as the program holds it',
    inspectProject: 'Open a project to find and clean up overlapping stones',
    artworkImport: 'Choose a PNG, JPG or WebP picture for this design',
    artworkImportCancel: 'Stop the running import',
    artworkFit: 'Scale and centre the artwork to fill the design area',
    artworkBounds: 'Find where the artwork lies in the picture and frame the design around it',
    artworkPrepare: 'Remove the generated stones so the settings can be changed (Undo brings them back)',
    generationPreview: 'Lay out stones with the settings above, Colours included, and show them before applying',
    generationApply: 'Keep the previewed layout (Undo restores the previous one)',
    generationCancel: 'Discard the previewed layout',
    imagePreview: 'Lay the image out again with the chosen stone size, and show it before applying; the text stays as it is',
    'kv-start-new': 'Start a new project',
    'kv-start-open': 'Open a saved project',
    exportCancel: 'Stop the running export',
    cutterApply: 'Use the fitted layout in the project',
    cutterPackage: 'Write the cutting package of the split design (splits it first when no split preview is shown)',
    'kv-stage-layer': 'The colour a new stone gets',
    'kv-stage-select-layer': 'Select every stone of the chosen colour, to recolour them together',
    'kv-stage-layer-visibility': 'Hide the chosen colour, or show it again; hidden colours are left out of the exports',
    'kv-stage-remove-unused': 'Remove the colours no stone uses, so the design can take new ones (Undo brings them back)',
    'kv-stage-recolor-color': 'The colour Recolor selected stones gives',
    'kv-stage-recolor': 'Give the selected stones the chosen colour (Undo restores their colours)',
    'kv-stage-protect': 'Keep the selected stones where they are when Smart Repair runs, or let it move them again',
    smartRepair: 'Find crowded, overlapping and missing stones and preview a repair before applying it',
    protectRepair: 'Keep the selected stones where they are when Smart Repair runs, or let it move them again',
  });
  const TOOL_TIPS = Object.freeze({
    select: 'Select stones: click one, or drag a box; Shift or Ctrl adds to the selection',
    pan: 'Move the view: drag; double-click fits the design',
    add: 'Add a stone where you click',
    erase: 'Delete the stone you click, or every stone in a box you drag; protected stones stay',
  });

  // The shortcut of an action, as its menu entry shows it.
  const shortcutText = new Map();
  for (const entry of shell.shortcuts || []) {
    if (entry.text && !shortcutText.has(entry.action)) shortcutText.set(entry.action, entry.text);
  }
  const ACTION_OF = Object.freeze({ new: 'new', open: 'open', save: 'save', undo: 'undo', redo: 'redo',
    deleteSelected: 'delete', export: 'export', 'kv-start-new': 'new', 'kv-start-open': 'open' });

  // Menu entries with no button of their own, by the first word of their action: the reason they are off.
  const MENU_REASONS = Object.freeze({ duplicate: 'duplicate', align: 'align' });

  function state() {
    const session = window.QMSProjectAuthorityG139;
    const active = isObject(session) && session.active === true;
    const project = active && isObject(session.project) ? session.project : null;
    const stones = project && Array.isArray(project.stones) ? project.stones.length : 0;
    const colours = project && Array.isArray(project.layers) ? project.layers.length : 0;
    const unusedColours = active && typeof session.unusedColourCount === 'number' ? session.unusedColourCount : 0;
    const stage = window.KVEditorStage;
    const chosen = colours > 0 && isObject(stage) ? project.layers[stage.activeLayer] : null;
    const source = project && isObject(project.source) ? project.source : null;
    const frame = window.KVSourceFrame;
    return {
      active,
      stones,
      colours,
      unusedColours,
      chosenHidden: window.KVStoneRules.layerHidden(chosen),
      artwork: source !== null && (source.type === 'image' || source.type === 'sample'),
      importing: isObject(frame) && frame.importing === true,
      busy: shell.isBusy() || (isObject(session) && session.busy === true),
      canUndo: active && session.canUndo === true,
      canRedo: active && session.canRedo === true,
      preview: active && session.generationPreview !== null && session.generationPreview !== undefined,
      repair: active && session.repairInspection !== null && session.repairInspection !== undefined,
      selected: active && Array.isArray(session.selection) ? session.selection.length : 0,
    };
  }

  // Why a control is off, by id; null when no particular reason applies.
  function reasonFor(id, s) {
    switch (id) {
      case 'new':
      case 'open':
      case 'kv-start-new':
      case 'kv-start-open':
        return BUSY;
      case 'undo': return s.active ? 'Nothing to undo' : NO_PROJECT;
      case 'redo': return s.active ? 'Nothing to redo' : NO_PROJECT;
      case 'save':
      case 'deleteSelected':
      case 'export':
      case 'refreshProject':
        return s.active ? (s.repair ? 'Not available while the project is open for repair inspection.' : BUSY) : NO_PROJECT;
      case 'artworkImport':
        if (!s.active) return NO_PROJECT;
        if (s.importing) return 'An import is running.';
        return s.stones > 0 ? 'Import artwork is available while the design has no stones — use Change layout settings to start over' : BUSY;
      case 'artworkFit':
      case 'artworkBounds':
        if (!s.active) return NO_PROJECT;
        if (s.stones > 0) return SETTINGS_LOCKED;
        return s.artwork ? BUSY : NO_ARTWORK;
      case 'artworkPrepare':
        if (!s.active) return NO_PROJECT;
        return s.stones === 0 ? 'Generate a layout first — there are no stones to clear.' : BUSY;
      case 'generationPreview':
        if (!s.active) return NO_PROJECT;
        return s.importing ? 'An import is running.' : 'A generation is running.';
      case 'generationApply': return s.active ? 'Preview a layout first.' : NO_PROJECT;
      case 'generationCancel': return 'No layout preview to cancel.';
      case 'imagePreview': {
        if (!s.active) return NO_PROJECT;
        const size = byId('imageTarget');
        return size && size.value === 'default' ? 'Choose a stone size for the image first.' : BUSY;
      }
      case 'exportCancel': return 'No export is running.';
      case 'cutterApply': return 'Preview a fitted layout first (Make my design fit).';
      case 'cutterPackage': return 'Choose a cutting machine first (Use these measurements for project).';
      case 'kv-stage-layer': return s.active ? 'The design has no colours yet.' : NO_PROJECT;
      case 'kv-stage-select-layer':
        if (!s.active) return NO_PROJECT;
        if (s.colours === 0) return 'The design has no colours yet.';
        return s.chosenHidden ? 'The chosen colour is hidden.' : 'The chosen colour has no stones.';
      case 'kv-stage-layer-visibility':
        if (!s.active) return NO_PROJECT;
        if (s.repair) return 'Not available while the project is open for repair inspection.';
        if (s.preview) return 'Apply or cancel the layout preview first.';
        return s.colours === 0 ? 'The design has no colours yet.' : BUSY;
      case 'kv-stage-remove-unused':
        if (!s.active) return NO_PROJECT;
        if (s.repair) return 'Not available while the project is open for repair inspection.';
        if (s.preview) return 'Apply or cancel the layout preview first.';
        return s.unusedColours === 0 ? 'Every colour of the design holds stones.' : BUSY;
      case 'kv-stage-recolor-color':
      case 'kv-stage-recolor':
      case 'kv-stage-protect':
      case 'duplicate':
      case 'align':
        if (!s.active) return NO_PROJECT;
        if (s.repair) return 'Not available while the project is open for repair inspection.';
        if (s.preview) return 'Apply or cancel the layout preview first.';
        if (id === 'align' && s.selected === 1 && !s.busy) return 'Select at least two stones to align or distribute.';
        return id !== 'kv-stage-recolor-color' && s.selected === 0 && !s.busy ? 'Select stones first.' : BUSY;
      case 'smartRepair':
      case 'protectRepair': {
        // The panel's entries answer for the stones and selection the panel itself reads.
        if (s.repair) return 'Not available while the project is open for repair inspection.';
        const entries = typeof window.repairEntryState === 'function' ? window.repairEntryState() : null;
        if (!isObject(entries)) return null;
        if (entries.busy) return BUSY;
        return id === 'smartRepair' ? 'The design has no stones yet.' : 'Select stones first.';
      }
      default: return null;
    }
  }

  function settingReason(control, s) {
    if (!s.active) return NO_PROJECT;
    if (s.stones > 0) return SETTINGS_LOCKED;
    if (s.importing) return 'An import is running.';
    const key = control.dataset.kvSetting;
    const colour = ['color_mode', 'color_limit', 'single_color', 'foreground', 'outline_color'].includes(key) ||
      control.id === 'artwork-single_color-picker';
    if (colour && !s.artwork) return NO_ARTWORK;
    // A colour control the chosen colours or layout style make idle says which choice it waits for.
    if (control.dataset.kvIdle) return control.dataset.kvIdle;
    return BUSY;
  }

  // A disabled control gets no pointer events in some engines, so its row carries the same
  // tooltip: hovering the label or the control shows why it is off.
  function describeRow(control) {
    const row = control.closest('.kv-artwork-row, .kv-artwork-check');
    if (!row || row.contains(control) === false) return;
    const title = control.disabled ? control.getAttribute('title') : null;
    if (title) {
      if (row.title !== title) row.title = title;
    } else if (row.hasAttribute('title')) {
      row.removeAttribute('title');
    }
  }

  // The title is noted as a reason while it is one, so that a control without a tip of its own
  // loses it when it comes on again rather than keep saying why it was off.
  function describe(control, tip, reason) {
    const shows = control.disabled && reason ? 'reason' : 'tip';
    if (shows === 'reason') {
      if (control.title !== reason) control.title = reason;
      if (control.getAttribute('aria-description') !== reason) control.setAttribute('aria-description', reason);
    } else {
      if (control.hasAttribute('aria-description')) control.removeAttribute('aria-description');
      if (tip) {
        if (control.title !== tip) control.title = tip;
      } else if (control.dataset.kvGuideTitle === 'reason') {
        control.removeAttribute('title');
      }
    }
    if (control.dataset.kvGuideTitle !== shows) control.dataset.kvGuideTitle = shows;
  }

  function withShortcut(tip, action) {
    const text = action ? shortcutText.get(action) : undefined;
    return text ? `${tip} (${text})` : tip;
  }

  // Undo and Redo name the step each takes next, as their report names it once taken.
  function stepTip(id) {
    const session = window.QMSProjectAuthorityG139;
    const name = isObject(session) ? (id === 'undo' ? session.undoName : id === 'redo' ? session.redoName : '') : '';
    if (typeof name !== 'string' || name === '') return TIPS[id];
    return `${id === 'undo' ? 'Undo' : 'Redo'} ${name}`;
  }

  function refresh() {
    const s = state();
    for (const [id, tip] of Object.entries(TIPS)) {
      const control = byId(id);
      const named = id === 'undo' || id === 'redo' ? stepTip(id) : tip;
      if (control) describe(control, withShortcut(named, ACTION_OF[id]), reasonFor(id, s));
    }
    // Menu entries share their action's reason.
    for (const item of document.querySelectorAll('.kv-menu-items [data-kv-action]')) {
      const action = item.dataset.kvAction;
      const id = Object.keys(ACTION_OF).find((key) => ACTION_OF[key] === action) ?? MENU_REASONS[action.replace(/-.*/, '')];
      describe(item, null, id ? reasonFor(id, s) : null);
    }
    for (const control of document.querySelectorAll('#kv-artwork [data-kv-setting], #artwork-single_color-picker, #kv-artwork [data-kv-spacing]')) {
      // The control's own title (its range) is its tooltip; captured before a reason replaces it.
      if (control.dataset.kvTip === undefined) control.dataset.kvTip = control.getAttribute('title') || '';
      describe(control, control.dataset.kvTip || null, settingReason(control, s));
      describeRow(control);
    }
    for (const button of document.querySelectorAll('.kv-stage-tools [data-tool]')) {
      describe(button, TOOL_TIPS[button.dataset.tool] || null, null);
    }
    // Any other button named only for assistive technology shows that name as its tooltip.
    for (const button of document.querySelectorAll('button[aria-label]:not([title])')) {
      button.title = button.getAttribute('aria-label');
    }
  }

  refresh();
  // One edit sends several of these in one turn (the click, the new mirror, the project's state,
  // the unsaved mark), and every control of the page is described again after each: it is done
  // once after them instead, before the page draws or takes the next event.
  let refreshQueued = false;
  const refreshAfterTurn = () => {
    if (refreshQueued) return;
    refreshQueued = true;
    queueMicrotask(() => {
      refreshQueued = false;
      refresh();
    });
  };
  for (const name of ['kv:project-mirror', 'kv:project-state', 'kv:dirty', 'click', 'change']) {
    document.addEventListener(name, refreshAfterTurn);
  }
  window.setInterval(refresh, 300);

  Object.defineProperty(window, 'KVEditorGuide', {
    value: Object.freeze({ refresh, reasonFor: (id) => reasonFor(id, state()) }),
    writable: true,
    enumerable: true,
    configurable: true,
  });
})();
