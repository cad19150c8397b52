// The minimal page embedded until the front end lands: shows the version the
// back end reports through the page bridge.
(function () {
  const bridge = window.__velmora;
  const version = document.getElementById('version');
  const error = document.getElementById('error');
  if (!bridge) {
    error.hidden = false;
    error.textContent = 'The page bridge is missing';
    return;
  }
  bridge.invoke('app_info', {}).then(
    (info) => {
      version.textContent = 'Version ' + info.version;
    },
    (err) => {
      error.hidden = false;
      error.textContent = typeof err === 'string' ? err : JSON.stringify(err);
    },
  );
})();
