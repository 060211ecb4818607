// A worker of the page's own files: it runs, has no bridge, and cannot reach the command channel.
self.onmessage = async () => {
  let ipc;
  try {
    const response = await fetch('/ipc/echo', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}',
    });
    ipc = response.status;
  } catch (error) {
    ipc = 'refused';
  }
  self.postMessage({ ran: true, bridge: typeof self.CorvensteadHost, ipc });
};
