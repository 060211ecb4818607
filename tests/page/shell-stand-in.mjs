// The editor shell's chain helper for page windows run in a vm, as editor-shell.js publishes it on
// KVEditorShell: the shell runs first on the page, and editor-shell.test.mjs checks the real one
// there. A window that leaves KVEditorShell out on purpose stands for a page without the shell and
// keeps it out.
export function lendShell(window) {
  if (Object.prototype.hasOwnProperty.call(window, 'KVEditorShell') && !window.KVEditorShell) return window;
  window.KVEditorShell = {
    runFirst(name, step) {
      const wrapped = window[name];
      if (typeof wrapped !== 'function') return false;
      window[name] = function (...args) {
        step();
        return wrapped.apply(this, args);
      };
      return true;
    },
    ...window.KVEditorShell,
  };
  return window;
}
