// The page's side of the command bridge. The program injects this script before any page
// script runs and calls it with its transport settings:
//   { transport: "webkit", handler: "<message handler name>" }   in the window
//   { transport: "http", token: "<token>" }                       in the browser test server
//
// It gives the page window.__VELLANO_BRIDGE__ with
//   invoke(cmd, args, options)   -> Promise of the command's JSON value; a failure rejects
//                                   with the plain error text (a string)
//   transformCallback(fn, once)  -> a callback id for plugin:event|listen
//   unregisterCallback(id)
//   unlisten(event, id)          removes a listener made by plugin:event|listen
//   localFileUrl(path, scheme)   the URL of a local file under the photo scheme
// and window.__vellanoEmit(name, payload), which the native side calls to deliver an event.
// Event listening lives here, in the page: listeners belong to the page that made them, so
// after a reload nothing is registered until the new page listens again.
(function (config) {
  'use strict';
  if (window.__VELLANO_BRIDGE__) return;

  var transport = (config && config.transport) || 'webkit';
  var handlerName = (config && config.handler) || 'vellano';
  var token = (config && config.token) || '';

  var callbacks = new Map();
  var nextCallbackId = 1;
  var listeners = new Map();
  var nextListenerId = 1;

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string' && e.message !== '') return e.message;
    return String(e);
  }

  function transformCallback(fn, once) {
    if (typeof fn !== 'function') throw new TypeError('callback must be a function');
    var id = nextCallbackId++;
    callbacks.set(id, once ? function (value) {
      callbacks.delete(id);
      return fn(value);
    } : fn);
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function checkEventName(name) {
    if (typeof name !== 'string' || !/^[A-Za-z0-9\-\/:_]+$/.test(name)) {
      throw 'Geçersiz olay adı: ' + String(name);
    }
    return name;
  }

  // Each listener runs on its own; one that throws does not keep the others from the
  // event, and its error still reaches the page's error handler.
  function deliver(name, payload) {
    listeners.forEach(function (listener, id) {
      if (listener.event !== name) return;
      var fn = callbacks.get(listener.callbackId);
      if (!fn) return;
      try {
        fn({ event: name, id: id, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; }, 0);
      }
    });
  }

  function unlisten(name, id) {
    var listener = listeners.get(id);
    if (listener && listener.event === name) listeners.delete(id);
  }

  // Only the one window exists; an event sent to it (or to any target) comes back here.
  function targetIsThisWindow(target) {
    if (target === undefined || target === null) return true;
    if (typeof target === 'string') return target === 'main';
    if (target.kind === 'Any') return true;
    return target.label === 'main';
  }

  var localCommands = {
    'plugin:event|listen': function (args) {
      var name = checkEventName(args.event);
      if (!callbacks.has(args.handler)) throw 'Olay dinleyicisi bulunamadı';
      var id = nextListenerId++;
      listeners.set(id, { event: name, callbackId: args.handler });
      return id;
    },
    'plugin:event|unlisten': function (args) {
      unlisten(checkEventName(args.event), args.eventId);
      return null;
    },
    'plugin:event|emit': function (args) {
      deliver(checkEventName(args.event), args.payload === undefined ? null : args.payload);
      return null;
    },
    'plugin:event|emit_to': function (args) {
      var name = checkEventName(args.event);
      if (targetIsThisWindow(args.target)) {
        deliver(name, args.payload === undefined ? null : args.payload);
      }
      return null;
    }
  };

  function settle(reply) {
    var envelope = reply;
    if (typeof envelope === 'string') {
      try {
        envelope = JSON.parse(envelope);
      } catch (e) {
        throw 'Geçersiz köprü yanıtı';
      }
    }
    if (!envelope || typeof envelope !== 'object' || typeof envelope.ok !== 'boolean') {
      throw 'Geçersiz köprü yanıtı';
    }
    if (envelope.ok) return envelope.value === undefined ? null : envelope.value;
    throw typeof envelope.error === 'string' ? envelope.error : String(envelope.error);
  }

  function sendWebkit(text) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    var handler = handlers && handlers[handlerName];
    if (!handler) return Promise.reject('Komut köprüsü bulunamadı');
    return Promise.resolve(handler.postMessage(text));
  }

  function sendHttp(text) {
    return fetch('/__bridge?token=' + encodeURIComponent(token), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: text,
      cache: 'no-store'
    }).then(function (response) {
      return response.text();
    });
  }

  var send = transport === 'http' ? sendHttp : sendWebkit;

  // options are accepted for the shape of the call; nothing in them reaches the core.
  function invoke(cmd, args, options) {
    void options;
    if (typeof cmd !== 'string' || cmd === '') return Promise.reject('Komut adı eksik');
    var callArgs = args === undefined || args === null ? {} : args;
    var local = Object.prototype.hasOwnProperty.call(localCommands, cmd) ? localCommands[cmd] : null;
    if (local) {
      try {
        return Promise.resolve(local(callArgs));
      } catch (e) {
        return Promise.reject(errorText(e));
      }
    }
    var text;
    try {
      text = JSON.stringify({ cmd: cmd, args: callArgs });
    } catch (e) {
      return Promise.reject('Komut bağımsız değişkenleri yazılamadı: ' + errorText(e));
    }
    var sent;
    try {
      sent = send(text);
    } catch (e) {
      sent = Promise.reject(e);
    }
    return sent.then(settle, function (e) {
      throw 'Komut köprüsü hatası: ' + errorText(e);
    });
  }

  // Every character outside A-Z a-z 0-9 - _ . ! ~ * ' ( ) is escaped, "/" included, so a
  // path with spaces, Turkish letters, "#", "%" or "?" survives as one URL path segment.
  function localFileUrl(path, scheme) {
    return (scheme || 'asset') + '://localhost/' + encodeURIComponent(String(path));
  }

  function fixed(target, name, value) {
    Object.defineProperty(target, name, { value: value, writable: false, configurable: false });
  }

  var bridge = {};
  fixed(bridge, 'invoke', invoke);
  fixed(bridge, 'transformCallback', transformCallback);
  fixed(bridge, 'unregisterCallback', unregisterCallback);
  fixed(bridge, 'unlisten', unlisten);
  fixed(bridge, 'localFileUrl', localFileUrl);
  Object.freeze(bridge);
  fixed(window, '__VELLANO_BRIDGE__', bridge);
  fixed(window, '__vellanoEmit', function (name, payload) {
    deliver(String(name), payload === undefined ? null : payload);
  });

  if (transport === 'http' && typeof EventSource === 'function') {
    var events = new EventSource('/__events?token=' + encodeURIComponent(token));
    events.onmessage = function (message) {
      var event;
      try {
        event = JSON.parse(message.data);
      } catch (e) {
        return;
      }
      if (event && typeof event.event === 'string') deliver(event.event, event.payload);
    };
  }
})
