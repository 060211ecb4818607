// The drop hint of the ordinary editor's stone view: while the user places stones (a touch move or
// add, a mouse drag of a move, or the add tool) it announces the verdict of the current drop preview
// (kept by the drop bridge in `dropPreview`) and draws it on the stage in design millimetres under
// the current pan and zoom: the nearest blockers of a refused spot in red, the spots a release
// would take as dashed teal rings. With the add tool and a mouse it also asks for the preview of a
// new stone under the pointer.
//
// Of the ordinary editor it reads the page globals `canvas`, `zoom`, `pan` ({x, y}: the screen
// position of the design origin in CSS pixels), `options`, `tool`, `viewMode`, `stonesHidden`,
// `loading`, `drag`, `touchEdit`, `activeColor`, and wraps `draw`. Where that editor does not exist
// (its stone list, `snapshot` and `restore`), the script only publishes its helpers.
(() => {
  'use strict';

  if (!window.CorvensteadHost || typeof window.CorvensteadHost.invoke !== 'function') return;

  const BLOCKER_COLOR = '#c44724';
  const PLACEMENT_COLOR = '#087f8c';
  const MAX_BLOCKERS = 6;

  const TEXT = Object.freeze({
    checking: 'Checking placement\u2026',
    valid: 'Placement ready',
    home: 'Original slot \u00b7 release to restore',
    pattern: 'Pattern vacancy \u00b7 release to snap',
    nearby: 'Nearby placement \u00b7 release to snap',
    none: 'No nearby placement \u00b7 returns on release',
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const finite = (value) => typeof value === 'number' && Number.isFinite(value);

  function hintText(preview) {
    const kind = isObject(preview) ? preview.kind : undefined;
    const reason = isObject(preview) && typeof preview.reason === 'string' && preview.reason !== '' ? preview.reason : null;
    switch (kind) {
      case 'pending': return reason ?? TEXT.checking;
      case 'valid': return TEXT.valid;
      case 'home': return TEXT.home;
      case 'snap': return preview.search === 'pattern vacancy' ? TEXT.pattern : TEXT.nearby;
      default: return reason ?? TEXT.none;
    }
  }

  // Whether the user is placing stones right now.
  function placing() {
    const drag = window.drag;
    return isObject(window.touchEdit) || (isObject(drag) && drag.moved === true) || window.tool === 'add';
  }

  const shown = (preview) => isObject(preview) && placing() && window.stonesHidden !== true;

  function circle(ctx, x, y, radius) {
    ctx.beginPath();
    ctx.arc(x, y, radius, 0, Math.PI * 2);
    ctx.stroke();
  }

  // Draws the preview on a context already in design millimetres. `holeOf` (blocker or change, its
  // kind 'blocker' or 'change', its place in the list), where given, is the hole radius of that
  // stone in a design of several sizes, which rings it on its own hole; where it gives none, or is
  // not given, the hole of `options` stands.
  function drawPreview(ctx, preview, options, zoom, holeOf = null) {
    if (!isObject(preview) || !finite(zoom) || zoom <= 0) return;
    const hole = ((Number(options?.diameter) || 0) + (Number(options?.holeExtra) || 0)) / 2;
    const holeFor = (item, kind, index) => {
      const own = typeof holeOf === 'function' ? holeOf(item, kind, index) : null;
      return finite(own) && own > 0 ? own : hole;
    };
    ctx.save();
    ctx.lineWidth = 2 / zoom;
    if (preview.kind === 'invalid') {
      ctx.strokeStyle = BLOCKER_COLOR;
      const blockers = Array.isArray(preview.blockers) ? preview.blockers.slice(0, MAX_BLOCKERS) : [];
      blockers.forEach((blocker, index) => {
        if (isObject(blocker) && finite(blocker.x) && finite(blocker.y)) {
          circle(ctx, blocker.x, blocker.y, holeFor(blocker, 'blocker', index) + 2 / zoom);
        }
      });
    } else if (['valid', 'snap', 'home'].includes(preview.kind)) {
      ctx.strokeStyle = PLACEMENT_COLOR;
      ctx.setLineDash([4 / zoom, 3 / zoom]);
      (Array.isArray(preview.changes) ? preview.changes : []).forEach((change, index) => {
        if (isObject(change) && finite(change.x) && finite(change.y)) {
          circle(ctx, change.x, change.y, holeFor(change, 'change', index) + 1 / zoom);
        }
      });
    }
    ctx.restore();
  }

  // ---- On the ordinary editor's stage -----------------------------------------------------------

  let hint = null;

  function refresh() {
    if (!hint) return;
    const preview = window.dropPreview;
    if (!shown(preview)) {
      hint.hidden = true;
      return;
    }
    hint.hidden = false;
    hint.dataset.state = String(preview.kind);
    hint.textContent = hintText(preview);
  }

  function drawOnStage() {
    const canvas = window.canvas;
    const preview = window.dropPreview;
    if (!canvas || typeof canvas.getContext !== 'function' || !shown(preview)) return;
    const ctx = canvas.getContext('2d');
    const zoom = window.zoom;
    const pan = isObject(window.pan) ? window.pan : { x: 0, y: 0 };
    const ratio = Number(window.devicePixelRatio) || 1;
    ctx.save();
    ctx.setTransform(ratio * zoom, 0, 0, ratio * zoom, ratio * pan.x, ratio * pan.y);
    drawPreview(ctx, preview, window.options, zoom);
    ctx.restore();
  }

  function designPoint(event) {
    const rect = window.canvas.getBoundingClientRect();
    const pan = isObject(window.pan) ? window.pan : { x: 0, y: 0 };
    return { x: (event.clientX - rect.left - pan.x) / window.zoom, y: (event.clientY - rect.top - pan.y) / window.zoom };
  }

  function install() {
    const ordinary = Array.isArray(window.stones) && typeof window.snapshot === 'function' &&
      typeof window.restore === 'function';
    const canvas = window.canvas;
    if (!ordinary || typeof document !== 'object' || !document || !canvas || !canvas.parentNode) return false;

    hint = document.createElement('div');
    hint.className = 'touch-drop-hint';
    hint.setAttribute('role', 'status');
    hint.setAttribute('aria-live', 'polite');
    hint.hidden = true;
    canvas.parentNode.append(hint);

    if (typeof window.draw === 'function') {
      const draw = window.draw;
      window.draw = function drawWithHint(...args) {
        const result = draw.apply(this, args);
        drawOnStage();
        refresh();
        return result;
      };
    }

    canvas.addEventListener('pointermove', (event) => {
      const drop = window.QMSNativeDrop70Z;
      if (event.pointerType !== 'mouse' || window.tool !== 'add' || isObject(window.drag) || window.loading === true ||
          (window.viewMode !== undefined && window.viewMode !== 'stones') || !drop || !drop.enabled) return;
      const { x, y } = designPoint(event);
      try {
        drop.previewAddStone(x, y);
      } catch (failure) {
        // A layout the drop bridge does not preview (mixed sizes) shows no hint.
      }
      refresh();
    });
    canvas.addEventListener('pointerleave', () => {
      if (window.tool !== 'add') return;
      window.dropPreview = null;
      refresh();
      if (typeof window.draw === 'function') window.draw();
    });
    return true;
  }

  const installed = install();

  Object.defineProperty(window, 'KVDropHint', {
    value: Object.freeze({ hintText, drawPreview, refresh, get installed() { return installed; }, get element() { return hint; } }),
    writable: true, enumerable: true, configurable: true,
  });
})();
