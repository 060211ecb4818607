// Deferred: exercises the policy, the bridge, workers and the context-menu guard, and leaves the
// results in window.__checks for the harness.
(async () => {
  const r = {};
  window.__checks = r;
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
  const host = window.CorvensteadHost;
  try {
    try { eval('1'); r.eval = 'allowed'; } catch (e) { r.eval = e.name; }
    try { new Function('return 1')(); r.newFunction = 'allowed'; } catch (e) { r.newFunction = e.name; }
    try {
      await fetch('http://127.0.0.1:9/elsewhere');
      r.crossFetch = 'allowed';
    } catch (e) {
      r.crossFetch = 'refused';
    }
    r.echo = await host.invoke('echo', { a: 1, b: 'x' });
    r.echoNoArgs = await host.invoke('echo');
    try { await host.invoke('nope'); r.nope = 'resolved'; } catch (e) { r.nope = e; }
    r.raw = await host.invoke('echo_raw', new Uint8Array([1, 2, 3]), { headers: { 'X-QMS-Test': '7' } });
    // A call without the bridge's token (as any other document would make it) is refused.
    const bare = await fetch('/ipc/echo', { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
    r.bareStatus = bare.status;
    r.worker = await new Promise((resolve) => {
      const worker = new Worker('assets/worker.js');
      worker.onmessage = (e) => resolve(e.data);
      worker.onerror = (e) => resolve({ error: String(e.message) });
      worker.postMessage('go');
      setTimeout(() => resolve({ error: 'timeout' }), 5000);
    });
    const menu = (id) => document.getElementById(id).dispatchEvent(
      new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    r.menuOpens = { plain: menu('plain'), field: menu('field'), area: menu('area'), inner: menu('inner') };
    localStorage.setItem('kv-smoke', 'kept');
    r.storage = localStorage.getItem('kv-smoke');
    r.opened = window.open('https://example.com/') === null ? 'refused' : 'opened';
    r.events = [];
    await host.listen('kv-smoke-event', (e) => r.events.push(e.payload));
    r.frozen = Object.isFrozen(host);
  } catch (e) {
    r.failure = String(e && e.stack || e);
  }
  r.violations = violations;
  window.__checks = r;
  window.__checksDone = true;
})();
