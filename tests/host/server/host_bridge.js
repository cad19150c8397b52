// The test host's page bridge, in place of the window's: the same
// window.__velmora, carried over HTTP. Calls go to POST /invoke/<command> with
// the token header; events come from /events (server-sent events).
(function () {
  'use strict';
  if (window.__velmora) return;
  const token = __HOST_TOKEN__;

  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Token': token },
      body: JSON.stringify(body === undefined ? null : body),
    }).then(
      function (response) {
        return response.json().then(function (envelope) {
          if (envelope && Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok;
          return Promise.reject(envelope ? envelope.err : 'No reply');
        });
      },
      function (err) {
        return Promise.reject(String(err));
      },
    );
  }

  const listeners = new Map();
  let source = null;
  let opened = null;

  function connect() {
    if (opened) return opened;
    opened = new Promise(function (resolve) {
      source = new EventSource('/events');
      source.onopen = function () {
        resolve();
      };
      source.onmessage = function (message) {
        let data;
        try {
          data = JSON.parse(message.data);
        } catch (err) {
          return;
        }
        const set = listeners.get(data.event);
        if (!set) return;
        for (const entry of Array.from(set)) {
          try {
            entry.handler(data.payload);
          } catch (err) {
            console.error(err);
          }
        }
      };
    });
    return opened;
  }

  const bridge = {
    invoke: function (command, args) {
      return post('/invoke/' + encodeURIComponent(String(command)), args === undefined ? {} : args);
    },
    listen: function (event, handler) {
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      const entry = { handler: handler };
      set.add(entry);
      return connect().then(function () {
        return function () {
          set.delete(entry);
        };
      });
    },
    openUrl: function (url) {
      return post('/_page/open_url', { url: String(url) });
    },
    openDialog: function (options) {
      return post('/_page/dialog', { mode: 'open', options: options || {} });
    },
    saveDialog: function (options) {
      return post('/_page/dialog', { mode: 'save', options: options || {} });
    },
  };

  Object.defineProperty(window, '__velmora', { value: Object.freeze(bridge) });
})();
