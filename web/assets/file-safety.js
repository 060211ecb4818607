// The file-safety policy of the page: inside the program every check of a layout before it is
// saved, exported or opened is the host's. At start the script switches the native checks on (the
// mixed-size validation, sizing and lifecycle switches, the uniform validation and the manual
// workflow) and shows the policy in the export dialog, whose only choice is the native one.
// QMSFileSafety70Z.choose(policy) is how another policy would be asked for; it is refused.
(() => {
  'use strict';

  if (!window.CorvensteadHost || typeof window.CorvensteadHost.invoke !== 'function') return;

  const NATIVE = 'native';
  const LABEL = 'File safety: Native checks';
  const REFERENCE = 'Reference file checks are unavailable in this private native-only candidate.';
  const BUSY = 'Finish or cancel the current operation before changing file checks.';
  const FLAGS = [
    'QMS70ZMixedValidationAcceptance',
    'QMS70ZMixedSizingAcceptance',
    'QMS70ZMixedLifecycleAcceptance',
    'QMS70ZValidationAcceptance',
    'QMS70ZManualAcceptance',
  ];

  for (const flag of FLAGS) {
    Object.defineProperty(window, flag, { value: true, writable: true, enumerable: true, configurable: true });
  }

  const isObject = (value) => value !== null && typeof value === 'object';

  // An editing job, the drop bridge or the radius bridge at work.
  function busy() {
    const session = window.QMSProjectAuthorityG139;
    const drop = window.QMSNativeDrop70Z;
    const radius = window.QMSNativeRadius70Z;
    return (isObject(session) && session.busy === true) ||
      (isObject(drop) && (drop.active === true || drop.busy === true || drop.busy > 0)) ||
      (isObject(radius) && (radius.active === true || radius.enabling === true || radius.sizingRunning === true));
  }

  function choose(policy) {
    if (policy === NATIVE) return NATIVE;
    if (busy()) throw new Error(BUSY);
    throw new Error(REFERENCE);
  }

  function showSelector() {
    if (typeof document !== 'object' || !document) return;
    const status = document.getElementById('kv-export-status');
    if (!status || document.getElementById('fileSafety70z')) return;
    const row = document.createElement('div');
    row.className = 'kv-export-row';
    const label = document.createElement('label');
    label.htmlFor = 'fileSafety70z';
    label.className = 'kv-visually-hidden';
    label.textContent = 'File safety';
    const select = document.createElement('select');
    select.id = 'fileSafety70z';
    const option = document.createElement('option');
    option.value = NATIVE;
    option.textContent = LABEL;
    select.append(option);
    select.addEventListener('change', () => {
      try {
        choose(select.value);
      } catch (failure) {
        select.value = NATIVE;
        if (typeof window.status === 'function') window.status(failure.message, 'error');
      }
    });
    row.append(label, select);
    status.before(row);
  }

  showSelector();

  Object.defineProperty(window, 'QMSFileSafety70Z', {
    value: Object.freeze({ policy: NATIVE, choose, get busy() { return busy(); } }),
    writable: true, enumerable: true, configurable: true,
  });
})();
