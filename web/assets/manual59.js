// The editor's single entry to manual preservation (QMSManual59.preserve): the editor's
// regeneration calls it right after the layout engine returns, before anything is shown. This
// script loads before the editor and forwards to the manual bridge; once the page's scripts have
// run, and only when the editor's regeneration exists, the entry is replaced by the full workflow
// (recoloured and protected stones, reviewed colours, lettering and the colour budget).
(() => {
  'use strict';

  const REQUIRED_HERE = 'Native manual preservation is required in this private candidate.';
  const REQUIRED = 'Native manual preservation is required. Existing design retained.';

  const bridge = () => window.QMSNativeManual70Z;
  const bridgeEnabled = () => {
    const b = bridge();
    return Boolean(b) && b.enabled === true;
  };

  const entry = {
    async preserve(result, oldPoints, oldLayers, cfg, o, sameSource, oldCfg = cfg) {
      if (!bridgeEnabled()) throw new Error(REQUIRED_HERE);
      return bridge().preserve(result, oldPoints, oldLayers, cfg, o, sameSource, oldCfg);
    },
  };
  Object.defineProperty(window, 'QMSManual59', { value: entry, writable: true, enumerable: true, configurable: true });

  // The regeneration always runs the whole workflow.
  async function workflowEntry(result, oldPoints, oldLayers, cfg, o, same, oldCfg = cfg) {
    if (!bridgeEnabled()) throw new Error(REQUIRED);
    return bridge().workflow(result, oldPoints, oldLayers, cfg, o, same, oldCfg);
  }

  function installWorkflowEntry() {
    if (typeof window.runRegeneration !== 'function') return false;
    window.QMSManual59.preserve = workflowEntry;
    return true;
  }
  Object.defineProperty(entry, 'installWorkflowEntry', { value: installWorkflowEntry, enumerable: false });

  // Deferred scripts have all run when the document's content is loaded: the editor exists then or
  // not at all.
  if (typeof document !== 'undefined' && document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', installWorkflowEntry, { once: true });
  } else {
    installWorkflowEntry();
  }
})();
