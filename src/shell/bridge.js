// The page bridge of the window, injected before any page script runs:
// window.__velmora.invoke(command, args) gives a promise that resolves with the
// reply or rejects with the error value; listen(event, handler) calls the
// handler with each event's payload and gives a promise of the function that
// stops listening. The back end answers through window.__velmora_deliver.
(function () {
  'use strict';
  if (window.__velmora) return;
  const channel = window.webkit.messageHandlers.velmora;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;

  function call(kind, payload) {
    return new Promise(function (resolve, reject) {
      const id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      const message = Object.assign({ kind: kind, id: id }, payload);
      try {
        channel.postMessage(JSON.stringify(message));
      } catch (err) {
        pending.delete(id);
        reject(String(err));
      }
    });
  }

  const bridge = {
    invoke: function (command, args) {
      return call('invoke', { command: String(command), args: args === undefined ? {} : args });
    },
    listen: function (event, handler) {
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      const entry = { handler: handler };
      set.add(entry);
      return Promise.resolve(function () {
        set.delete(entry);
      });
    },
    // Opens a web address (http, https, mailto, tel) in the system's handler.
    openUrl: function (url) {
      return call('open_url', { url: String(url) });
    },
    // Folder or file chooser: resolves with the chosen path or null.
    // options: { directory, title, defaultPath }
    openDialog: function (options) {
      return call('dialog', { mode: 'open', options: options || {} });
    },
    // Save-path chooser: resolves with the chosen path or null.
    // options: { title, defaultPath, filters: [{ name, extensions }] }
    saveDialog: function (options) {
      return call('dialog', { mode: 'save', options: options || {} });
    },
  };

  function deliver(batch) {
    for (const item of batch) {
      if (item[0] === 0) {
        const waiting = pending.get(item[1]);
        if (!waiting) continue;
        pending.delete(item[1]);
        (item[2] ? waiting.resolve : waiting.reject)(item[3]);
      } else {
        const set = listeners.get(item[1]);
        if (!set) continue;
        for (const entry of Array.from(set)) {
          try {
            entry.handler(item[2]);
          } catch (err) {
            console.error(err);
          }
        }
      }
    }
  }

  Object.defineProperty(window, '__velmora', { value: Object.freeze(bridge) });
  Object.defineProperty(window, '__velmora_deliver', { value: deliver });
})();
