// The ways into the Text Studio: "Create from Text" on the start screen and in the project toolbar
// opens the guided Text Studio (kept once made; closing pauses its live preview), whose lettering
// goes to the guided importer; and the layer editor that the Text and Effects dialog opens for one
// lettering layer of an open project (made per use and destroyed on close).
//
// Globals published here:
//   QMSTextStudioReceive(image, settings, draft)   the guided start's receiver (a promise)
//   QMSTextStudioOpenForLayer(context, review)     -> promise of true when the lettering was applied,
//                                                    false when the editor was left without applying
//   QMSTextStudioEntry { open(), close(), projectLettering(), dialog(), layerEditor() }
// `context` of a layer: { width, height } (the design frame in mm), `stones` (the other stones as
// [x, y, radius, colour] in mm), `draft` (the layer's saved draft, or null for new lettering),
// `mode` and `size` (the saved lettering settings; "fill" and "SS6" when absent). `review(image,
// settings, draft)` answers (or promises) true when the lettering was applied; any other answer
// reopens the editor, and a failure reopens it with the failure's sentence on its status line.
//
// The lettering goes to the guided design setup's `KVGuided102.importTextStudioArtwork(image,
// settings, draft)` while that setup shows (`KVGuided102.state.visible`). Otherwise it is the
// artwork of the open project, imported through the project's own artwork import
// (`KVSourceFrame.importArtworkBytes`) exactly as a picked image file is, with the draft sealed
// over the image into the new source (`textStudioTS07`), which "Open lettering" reads back from the
// saved project, and the lettering settings then become the project's layout style and stone size,
// and its frame the project's design size, in a change of their own; from the start screen a new
// project is made for it first, and closed again when the import takes nothing; a laid-out
// project, which takes no artwork, gives way to a new design once the replacement is agreed to, as
// New does. Lettering with effects asks first: the project's layout has the lettering's own stones
// only, and the effects stay behind in the studio's draft. A project whose artwork is such
// lettering opens it in the studio again from "Create from Text" (`projectLettering()` says when),
// once per sealed draft, so edits made since stay when the studio is opened again. "Design setup
// is busy." answers while an import, an edit, a generation, a drag or an export runs, while a
// previewed layout waits to be applied or discarded, or when neither way in exists on the page.
(() => {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, 'QMSTextStudioOpenForLayer')) return;
  const shell = window.KVEditorShell;
  if (!shell || typeof window.QMSTextStudioMount !== 'function' || !window.QMSTextDraft) return;

  const TEXT = Object.freeze({
    start: 'Create from Text',
    title: 'Text Studio',
    back: 'Back to design setup',
    busy: 'Design setup is busy.',
    replaceTitle: 'Replace current artwork?',
    replaceText: 'Replace the artwork or preview with this lettering? Your editable lettering stays in Text Studio.',
    replaceButton: 'Replace artwork',
    retained: 'Existing artwork retained.',
    noConfirm: 'Replacement confirmation is unavailable. Existing artwork retained.',
    projectChanged: 'The project changed while the lettering was on its way. The lettering stays in Text Studio.',
    effectsTitle: 'Hand over without effects?',
    effectsText: 'This lettering has Scatter effects, which are not carried into the project: its layout will have the lettering\'s stones only. The effects stay in the lettering\'s editable draft; Save text keeps them.',
    effectsButton: 'Hand over without effects',
    effectsKept: 'The lettering stays in Text Studio with its effects.',
    noEffectsConfirm: 'Confirmation is unavailable. The lettering stays in Text Studio with its effects.',
    activeEditor: 'Finish the active lettering editor first.',
    reviewBusy: 'Lettering review is busy.',
    editTitle: 'Edit lettering',
    addTitle: 'Add lettering to artwork',
    backToDesign: 'Back to design',
    discardTitle: 'Discard lettering changes?',
    discardText: 'The changes made to this lettering have not been applied to the design. Keep editing, or discard them; the design stays as it was.',
    discardButton: 'Discard changes',
    artworkName: 'Text Studio lettering',
    unreadableImage: 'The lettering image could not be read.',
    noProject: 'No project was created; the lettering stays in Text Studio.',
    settingsRefused: 'The lettering\'s layout style, stone size and design size could not be applied: ',
    // While the host writes them after the import: it sends the whole project back.
    settingsApplying: 'Applying the lettering\'s layout style, stone size and design size…',
  });

  const { element, isObject } = shell;

  // A modal dialog with a title, a shadow host for the studio and a closing button.
  function studioDialog(id, title, closeLabel) {
    const dialog = element('dialog', { id, className: 'kv-dialog ts-dialog', 'aria-labelledby': `${id}-title` });
    const heading = element('h2', { id: `${id}-title`, className: 'kv-dialog-title' }, title);
    const host = element('div', { className: 'ts-host' });
    const buttons = element('div', { className: 'kv-dialog-buttons' });
    const close = element('button', { type: 'button', id: `${id}-close` }, closeLabel);
    buttons.append(close);
    dialog.append(heading, host, buttons);
    document.body.append(dialog);
    return { dialog, host, close, heading, shadow: host.attachShadow({ mode: 'open' }) };
  }

  // The studio's controls live in the dialog's shadow root: the focus goes to its first one itself.
  function show({ dialog, shadow }) {
    if (dialog.open) return;
    if (typeof dialog.showModal === 'function') dialog.showModal();
    else dialog.setAttribute('open', '');
    shell.focusFirstIn(shadow);
  }

  function hide(dialog) {
    if (!dialog.open) return;
    if (typeof dialog.close === 'function') dialog.close();
    else dialog.removeAttribute('open');
  }

  // ---- The guided Text Studio ----------------------------------------------------------------------

  let guided = null;  // { parts, studio }
  let receiving = false;

  function open() {
    if (guided === null) {
      const parts = studioDialog('ts04-dialog', TEXT.title, TEXT.back);
      const studio = window.QMSTextStudioMount(parts.shadow, window.QMSTextStudioReceive);
      guided = { parts, studio };
      parts.close.addEventListener('click', close);
      parts.dialog.addEventListener('cancel', (event) => {
        event.preventDefault();
        close();
      });
    }
    show(guided.parts);
    guided.studio.resume();
    return guided.studio;
  }

  function close() {
    if (guided === null) return;
    guided.studio.pause();
    hide(guided.parts.dialog);
  }

  function guidedImporter() {
    const guide = window.KVGuided102;
    if (!guide || typeof guide.importTextStudioArtwork !== 'function') return null;
    const state = guide.state || {};
    if (state.visible !== true) return null;
    return guide;
  }

  // The open project's artwork import and the session it imports into; null where the page has none.
  function projectImporter() {
    const frame = window.KVSourceFrame;
    const session = window.QMSProjectAuthorityG139;
    if (!frame || !session || typeof session.newProject !== 'function') return null;
    const offered = ['importArtworkBytes', 'importIntoNewProject', 'handOverBusy', 'applySettings', 'effectiveOptions'];
    if (offered.some((name) => typeof frame[name] !== 'function')) return null;
    return { frame, session };
  }

  const shellBusy = () => typeof shell.isBusy === 'function' && shell.isBusy();

  // Asks before artwork the design already has is replaced; resolves when the user agrees.
  async function confirmReplace() {
    if (typeof window.confirmAction !== 'function') throw new Error(TEXT.noConfirm);
    const replace = await window.confirmAction(TEXT.replaceTitle, TEXT.replaceText, TEXT.replaceButton);
    if (replace !== true) throw new Error(TEXT.retained);
  }

  // A project's generation lays out only the lettering's own stones (effects are composed for the
  // studio's detached preview alone), so lettering with effects is handed over only once the user
  // knows they stay behind. Answers whether the question was asked.
  async function confirmEffectsLeft(draft) {
    const effects = draft && Array.isArray(draft.effects) ? draft.effects : [];
    if (effects.length === 0) return false;
    if (typeof window.confirmAction !== 'function') throw new Error(TEXT.noEffectsConfirm);
    const agreed = await window.confirmAction(TEXT.effectsTitle, TEXT.effectsText, TEXT.effectsButton);
    if (agreed !== true) throw new Error(TEXT.effectsKept);
    return true;
  }

  // Hands the lettering to `take`, with the dialog closed meanwhile and open again when it fails.
  async function handOver(take) {
    close();
    try {
      await take();
    } catch (failure) {
      open();
      throw failure;
    }
  }

  async function receiveGuided(guide, image, settings, draft) {
    if (guide.state && guide.state.importing === true) throw new Error(TEXT.busy);
    if (guide.state && guide.state.hasArtworkPreview === true) await confirmReplace();
    await handOver(() => guide.importTextStudioArtwork(image, settings, draft));
  }

  // The PNG data URL's bytes, and the URL written as the host writes an imported PNG's data (plain
  // base64 with padding), which the sealed draft's digest is taken of; null when it is no PNG.
  function imageBytes(image) {
    const match = typeof image === 'string' ? /^data:image\/png;base64,(.*)$/s.exec(image) : null;
    if (match === null) return null;
    try {
      const binary = atob(match[1]);
      const bytes = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
      return { bytes, data: `data:image/png;base64,${btoa(binary)}` };
    } catch (_) {
      return null;
    }
  }

  // The lettering's settings become the project's layout style and stone size, and its frame the
  // project's design size (what the studio's preview and its size readout were made in: a design of
  // another size would lay the lettering at another physical size), as one change right after the
  // import's (as a design's recommended settings do): one Undo takes them back and leaves the
  // lettering. What the project already has is not sent again. The lettering is in by then, so a
  // refusal is only a warning.
  async function applyLetteringSettings({ frame, session }, settings, draft) {
    const project = session.project;
    const options = frame.effectiveOptions(project ? project.options : null);
    const { mm } = window.QMSTextStudioLive;
    const wanted = { mode: settings.mode, size: settings.size, width: mm(draft.frameWidthIn),
      height: mm(draft.frameHeightIn) };
    const changes = {};
    for (const [key, value] of Object.entries(wanted)) if (options[key] !== value) changes[key] = value;
    if (Object.keys(changes).length === 0) return;
    try {
      await frame.applySettings(changes, { working: TEXT.settingsApplying });
    } catch (failure) {
      window.status(TEXT.settingsRefused + shell.failureText(failure), 'warning');
    }
  }

  // Which project the page shows and at which revision, or null on the start screen.
  const projectShown = (session) => (session.active && session.status
    ? `${session.status.session}:${session.status.revision}` : null);

  async function receiveProject({ frame, session }, image, settings, draft) {
    if (frame.handOverBusy()) throw new Error(TEXT.busy);
    const png = imageBytes(image);
    if (png === null) throw new Error(TEXT.unreadableImage);
    const { bytes } = png;
    // Lettering larger than the import takes is refused before anything is asked or a project begun.
    const tooLarge = typeof frame.artworkBytesRefusal === 'function' ? frame.artworkBytesRefusal(bytes) : null;
    if (tooLarge !== null) throw new Error(tooLarge);
    // Sealed with the artwork it belongs to, the draft goes into the project with the lettering.
    const sealed = await window.QMSTextDraft.seal({ data: png.data }, draft, settings);
    // The questions are about the project as shown when the hand-over began (or about none, on the
    // start screen); one opened, made, closed or given artwork meanwhile was never asked about.
    const shown = projectShown(session);
    // A laid-out project takes no artwork: replacing its design with the lettering begins a new
    // design in its place, as New does, once the user has agreed to the replacement (and to leaving
    // its unsaved changes, when it has some).
    const newDesign = session.active && typeof frame.laidOut === 'function' && frame.laidOut() &&
      typeof session.resetToNewWorkspace === 'function';
    if (session.active) {
      // The import's own refusals (work under way; a laid-out design where no new one can be begun)
      // are said before anything is asked: agreeing to a replacement that cannot happen would only
      // lose time.
      const refusal = !newDesign && typeof frame.importRefusal === 'function' ? frame.importRefusal() : null;
      if (refusal !== null) throw new Error(refusal);
      const project = session.project;
      if (newDesign || (project && project.source !== null && project.source !== undefined)) await confirmReplace();
    }
    const askedAboutEffects = await confirmEffectsLeft(draft);
    if (projectShown(session) !== shown) throw new Error(TEXT.projectChanged);
    // The questions leave time for other work to begin.
    if ((session.active || askedAboutEffects) && frame.handOverBusy()) throw new Error(TEXT.busy);
    if (newDesign && !(await session.resetToNewWorkspace())) throw new Error(TEXT.retained);
    await handOver(async () => {
      const take = () => frame.importArtworkBytes(bytes, TEXT.artworkName, sealed);
      if (session.active) {
        const imported = await take();
        if (imported === null || imported === undefined) throw new Error(TEXT.retained);
        return;
      }
      // From the start screen the lettering begins a new project of its own, which goes again when
      // the lettering does not get into it.
      const made = await frame.importIntoNewProject(take);
      if (!made.created || made.imported === null || made.imported === undefined) throw new Error(TEXT.noProject);
    });
    // What the studio was last brought back to is spent once its lettering is in the project: should
    // the project go back to lettering it had before (an Undo), Create from Text opens on that
    // lettering, not on the one handed over, which would stand there as though it were the project's.
    broughtBack = null;
    await applyLetteringSettings({ frame, session }, sealed.settings, sealed.composition);
  }

  async function receive(image, settings, draft) {
    const guide = guidedImporter();
    const project = guide === null ? projectImporter() : null;
    if (receiving || (guide === null && project === null) || shellBusy()) throw new Error(TEXT.busy);
    receiving = true;
    try {
      if (guide !== null) await receiveGuided(guide, image, settings, draft);
      else await receiveProject(project, image, settings, draft);
      return true;
    } finally {
      receiving = false;
    }
  }

  // ---- The layer editor ------------------------------------------------------------------------------

  let layerEditor = null;

  function openForLayer(context, review) {
    if (layerEditor !== null) return Promise.reject(new Error(TEXT.activeEditor));
    let checked;
    try {
      checked = window.QMSTextStudioMount.checkLayerContext(context);
    } catch (failure) {
      return Promise.reject(failure);
    }
    return new Promise((resolve, reject) => {
      const title = checked.draft !== null ? TEXT.editTitle : TEXT.addTitle;
      const parts = studioDialog('ts04-layer-dialog', title, TEXT.backToDesign);
      let reviewing = false;
      let finished = false;
      const editor = { parts, studio: null };
      layerEditor = editor;

      function finish(applied) {
        if (finished) return;
        finished = true;
        if (editor.studio) editor.studio.destroy();
        hide(parts.dialog);
        parts.dialog.remove();
        layerEditor = null;
        resolve(applied);
      }

      // A review that refuses the lettering brings the editor back with the reason on its status
      // line: the page's own line is behind the editor, and the lettering was never reviewed.
      async function receiver(image, settings, draft) {
        if (reviewing) throw new Error(TEXT.reviewBusy);
        reviewing = true;
        hide(parts.dialog);
        let answer = false;
        let refusal = null;
        try {
          answer = await (typeof review === 'function' ? review(image, settings, draft) : false);
        } catch (failure) {
          refusal = failure;
        } finally {
          reviewing = false;
        }
        if (answer === true) {
          finish(true);
          return true;
        }
        if (!finished) {
          show(parts);
          editor.studio.resume();
        }
        if (refusal !== null) throw refusal;
        return false;
      }

      try {
        editor.studio = window.QMSTextStudioMount(parts.shadow, receiver);
        editor.studio.loadLayerContext(context);
      } catch (failure) {
        finished = true;
        if (editor.studio) editor.studio.destroy();
        parts.dialog.remove();
        layerEditor = null;
        reject(failure);
        return;
      }
      // What the editor opened with: leaving with anything else asks first, since the changes exist
      // nowhere but here.
      const opened = JSON.stringify([editor.studio.getDraft(), editor.studio.getSettings()]);
      const changed = () => editor.studio.typing === true ||
        JSON.stringify([editor.studio.getDraft(), editor.studio.getSettings()]) !== opened;
      let asking = false;
      async function leave() {
        if (reviewing || asking || finished) return;
        if (changed() && typeof window.confirmAction === 'function') {
          asking = true;
          let discard;
          try {
            discard = await window.confirmAction(TEXT.discardTitle, TEXT.discardText, TEXT.discardButton);
          } finally {
            asking = false;
          }
          if (discard !== true) return;
        }
        finish(false);
      }
      parts.close.addEventListener('click', () => { leave(); });
      parts.dialog.addEventListener('cancel', (event) => {
        event.preventDefault();
        leave();
      });
      show(parts);
      editor.studio.resume();
    });
  }

  // ---- The start buttons ------------------------------------------------------------------------------

  // The open project's source, when its artwork is lettering of this studio (it carries the sealed
  // draft) that edited lettering could still replace; null otherwise. A project laid out in stones
  // takes no new artwork, so its lettering is not brought back: lettering goes in as a layer then.
  function projectLetteringSource() {
    const session = window.QMSProjectAuthorityG139;
    if (!session || session.active !== true || !isObject(session.project)) return null;
    const { source, stones } = session.project;
    if (Array.isArray(stones) && stones.length > 0) return null;
    return isObject(source) && isObject(source.textStudioTS07) ? source : null;
  }

  // The project and sealed draft last brought into the guided studio: opened again on the same, the
  // studio keeps the edits made since.
  let broughtBack = null;

  // A project whose artwork is this studio's lettering opens that lettering for editing; its
  // hand-over then replaces the artwork, as any lettering does.
  async function openOnProjectLettering(source) {
    const studio = open();
    const session = window.QMSProjectAuthorityG139;
    const key = JSON.stringify([session.status ? session.status.session : null, source.textStudioTS07.artworkSha256]);
    if (key === broughtBack) return;
    broughtBack = key;
    // Marked before the wait so a second click meanwhile does not start another recovery; a
    // recovery that gave nothing back (refused, or the studio closed while its fonts loaded) is
    // tried again on the next click, with its failure shown again, instead of an empty studio.
    let recovered = false;
    try {
      recovered = await studio.openSourceLettering(source);
    } finally {
      if (recovered !== true && broughtBack === key) broughtBack = null;
    }
  }

  function openFromButton() {
    try {
      const source = projectLetteringSource();
      if (source !== null) {
        openOnProjectLettering(source).catch((failure) => window.status(shell.failureText(failure), 'error'));
      } else {
        open();
      }
    } catch (failure) {
      window.status(shell.failureText(failure), 'error');
    }
  }

  function installStart() {
    const actions = document.querySelector('#kv-start .kv-start-actions');
    if (actions && !document.getElementById('ts04-start')) {
      const start = element('button', { type: 'button', id: 'ts04-start' }, TEXT.start);
      const upload = document.getElementById('kv102-upload');
      if (upload && upload.parentNode) upload.parentNode.insertBefore(start, upload);
      else actions.append(start);
      start.addEventListener('click', openFromButton);
    }
    const toolbar = document.querySelector('.kv-toolbar');
    if (toolbar && !document.getElementById('ts04-toolbar')) {
      const entry = element('button', { type: 'button', id: 'ts04-toolbar' }, TEXT.start);
      toolbar.append(entry);
      entry.addEventListener('click', openFromButton);
    }
  }

  const hostPresent = Boolean(window.CorvensteadHost && typeof window.CorvensteadHost.invoke === 'function');
  if (hostPresent) installStart();

  Object.defineProperty(window, 'QMSTextStudioReceive', { value: receive, enumerable: true });
  Object.defineProperty(window, 'QMSTextStudioOpenForLayer', { value: openForLayer, enumerable: true });
  Object.defineProperty(window, 'QMSTextStudioEntry', {
    value: Object.freeze({ open, close, projectLettering: () => projectLetteringSource() !== null,
      dialog: () => (guided ? guided.parts.dialog : null),
      studio: () => (guided ? guided.studio : null), layerEditor: () => layerEditor, TEXT }),
    enumerable: true,
  });
})();
