// Start screen: says whether the host bridge is present and answering.
(() => {
  'use strict';
  const status = document.getElementById('kv-start-status');
  const show = (text, isError) => {
    status.textContent = text;
    status.classList.toggle('kv-error', Boolean(isError));
  };
  const host = window.CorvensteadHost;
  if (!host || typeof host.invoke !== 'function') {
    show('The desktop host is not available: this page runs outside the program.', true);
    return;
  }
  // An unknown command proves the whole road to the dispatcher and back without changing anything.
  const probe = 'kv_start_probe';
  host.invoke(probe, {}).then(
    () => show('Connected to the desktop host.', false),
    (failure) => {
      if (failure === 'Command ' + probe + ' not found') show('Connected to the desktop host.', false);
      else show('The desktop host did not answer: ' + String(failure), true);
    },
  );
})();
