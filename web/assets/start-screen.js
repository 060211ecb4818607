// Start screen: what a person does first (a new project or a saved one), and a plain warning when
// the page runs without the program around it. Its two buttons run the shell's new and open actions.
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
})();
