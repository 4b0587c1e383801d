// Shown when the application cannot start: an uncaught script error replaces the boot
// block (or, once the application has rendered, the whole root) with the error, and a
// boot block still present after 10 s says the interface did not load. A classic script of
// its own, because the page's security policy runs no inline script.
(function () {
  'use strict';

  function bootBlock(title, lines, colour) {
    var block = document.createElement('div');
    block.id = 'boot-failed';
    block.className = 'boot';
    var strong = document.createElement('strong');
    strong.textContent = title;
    block.appendChild(strong);
    lines.forEach(function (line) {
      var span = document.createElement('span');
      span.textContent = line;
      if (colour) span.style.color = colour;
      block.appendChild(span);
    });
    return block;
  }

  function replace(block) {
    var boot = document.getElementById('boot');
    var root = document.getElementById('root');
    var host = boot || root;
    if (!host) return;
    if (host === boot) {
      boot.replaceWith(block);
    } else {
      root.replaceChildren(block);
    }
  }

  // The browser reports a resize observer that could not deliver every notice in one frame
  // as an error event without an error object; nothing failed, the layout catches up in
  // the next frame (the windowed job grid measures its rows this way).
  function isResizeObserverNotice(event) {
    return !(event && event.error) && typeof (event && event.message) === 'string' &&
      event.message.indexOf('ResizeObserver loop') === 0;
  }

  window.addEventListener('error', function (event) {
    if (isResizeObserverNotice(event)) return;
    var message = event && event.error && event.error.message ? event.error.message : event && event.message;
    replace(bootBlock('Vellano açılamadı', [message ? String(message) : 'Bilinmeyen hata'], '#b91c1c'));
  });

  setTimeout(function () {
    if (!document.getElementById('boot')) return;
    replace(bootBlock('Arayüz yüklenemedi', ['Uygulamayı kapatın. DMG içindeki Kurulum.command ile yeniden kurun.']));
  }, 10000);
})();
