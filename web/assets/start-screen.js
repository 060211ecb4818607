// Start screen: what a person does first (a new project or a saved one), and a plain warning when
// the page runs without the program around it. Its two buttons run the shell's new and open actions;
// once the project they open shows, the focus goes on to where that project begins.
(() => {
  'use strict';
  const status = document.getElementById('kv-start-status');
  if (!status) return;
  const host = window.CorvensteadHost;
  const present = Boolean(host) && typeof host.invoke === 'function';
  status.hidden = present;
  status.classList.toggle('kv-error', !present);
  status.textContent = present ? '' : 'The desktop host is not available: this page runs outside the program.';
  for (const id of ['kv-start-new', 'kv-start-open']) {
    const button = document.getElementById(id);
    if (button) button.disabled = !present;
  }

  // The screen hides as soon as a project is open, and with it the button a keyboard user pressed:
  // the focus would fall to the page body and the next Tab start again from the top. It goes on to
  // where the project begins instead: "Import artwork…" for a project without stones (the only time
  // it is on), else the design itself. A focus the person has put anywhere else stays where it is.
  const screen = document.getElementById('kv-start');
  const opened = () => document.body.hasAttribute('data-kv-project');
  let showing = !opened();
  document.addEventListener('kv:project-mirror', () => {
    const was = showing;
    showing = !opened();
    if (!was || showing || !screen) return;
    const focused = document.activeElement;
    if (focused !== null && focused !== document.body && !screen.contains(focused)) return;
    const begin = [document.getElementById('artworkImport'), document.getElementById('kv-stage-canvas')]
      .find((control) => control !== null && !control.disabled);
    if (begin) begin.focus({ preventScroll: true });
  });
})();
