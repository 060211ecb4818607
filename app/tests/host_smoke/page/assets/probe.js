// Runs while the parser reaches it: records what the host had set up before any page script.
window.__probe = {
  flags: [
    window.QMSNativeCoreG178, window.QMSReleaseEnginesV2, window.QMSContourNextGen,
    window.QMSUnifiedRC, window.QMS70ZRedistributionAcceptance,
  ],
  bridge: typeof window.CorvensteadHost,
  invoke: typeof (window.CorvensteadHost && window.CorvensteadHost.invoke),
};
