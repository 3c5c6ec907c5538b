/* Account forms: the sign-in form posts in the background and follows the answer's target,
   the captcha gets a new picture or is read aloud on request. Without script the forms post
   as usual and every link still works. */
(function () {
  'use strict';

  function field(form, sel) { return form.querySelector(sel); }

  function captchaParts(root) {
    return {
      id: root.querySelector('[data-captcha-id]'),
      img: root.querySelector('img[data-captcha]'),
      input: root.querySelector('input[name=captcha]'),
      reload: root.querySelector('[data-captcha-reload]'),
      audio: root.querySelector('[data-captcha-audio]')
    };
  }

  // Points the picture, the links and the hidden field at challenge `id`.
  function useChallenge(root, id) {
    var c = captchaParts(root);
    if (!c.id || !id) return;
    c.id.value = id;
    if (c.img) c.img.src = '/captcha/' + encodeURIComponent(id) + '.png';
    if (c.reload) c.reload.href = '/captcha/' + encodeURIComponent(id) + '.png?reload=1';
    if (c.audio) c.audio.href = '/captcha/' + encodeURIComponent(id) + '.wav';
    if (c.input) c.input.value = '';
  }

  function newPicture(root) {
    var c = captchaParts(root);
    if (!c.img) return;
    c.img.src = c.img.src.split('?')[0] + '?reload=' + Date.now();
    if (c.input) { c.input.value = ''; c.input.focus(); }
  }

  document.addEventListener('click', function (ev) {
    var reload = ev.target.closest && ev.target.closest('[data-captcha-reload]');
    if (reload) { ev.preventDefault(); newPicture(reload.closest('form') || document); return; }
    var audio = ev.target.closest && ev.target.closest('[data-captcha-audio]');
    if (audio && window.Audio) {
      ev.preventDefault();
      var player = new window.Audio(audio.href.split('?')[0] + '?t=' + Date.now());
      player.play().catch(function () { window.open(audio.href, '_blank', 'noopener'); });
    }
  });

  // Every try uses up its challenge; a fresh sign-in page carries the next one.
  function freshChallenge(form) {
    return fetch('/login', { credentials: 'same-origin', headers: { 'Accept': 'text/html' } })
      .then(function (r) { return r.text(); })
      .then(function (html) {
        var doc = new DOMParser().parseFromString(html, 'text/html');
        var id = doc.querySelector('[data-captcha-id]');
        if (!id || !id.value) throw new Error('no captcha');
        useChallenge(form, id.value);
      });
  }

  // Asks the provider's session page, in a hidden frame, whether the visitor is signed in
  // there, and then starts the provider flow. Only messages from the provider's own origin
  // and from that frame count.
  (function probeSession() {
    var probe = document.querySelector('[data-oauth-probe]');
    if (!probe || !window.URL) return;
    var base = probe.getAttribute('data-oauth-probe');
    var origin = probe.getAttribute('data-oauth-origin');
    var start = probe.getAttribute('data-oauth-start') || '';
    if (!base || !origin || start.charAt(0) !== '/' || start.charAt(1) === '/' || start.charAt(1) === '\\') return;
    var frame = document.createElement('iframe');
    frame.hidden = true;
    frame.setAttribute('aria-hidden', 'true');
    frame.tabIndex = -1;
    window.addEventListener('message', function (ev) {
      if (ev.origin !== origin || ev.source !== frame.contentWindow) return;
      var d = ev.data;
      if (typeof d === 'string') { try { d = JSON.parse(d); } catch (e) { return; } }
      if (d && (d.authenticated === true || d.logged_in === true)) window.location.assign(start);
    });
    var src = new URL(base, window.location.href);
    src.searchParams.set('origin', window.location.origin);
    frame.src = src.toString();
    document.body.appendChild(frame);
  })();

  var form = document.querySelector('form[data-login-form]');
  if (!form || !window.fetch || !window.URLSearchParams) return;
  var box = document.querySelector('[data-form-msg]');
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var button = field(form, '[type=submit]');
    var body = new URLSearchParams(new FormData(form));
    body.set('_ajax', '1');
    if (button) button.disabled = true;
    fetch(form.getAttribute('action') || '/login', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Accept': 'application/json', 'X-Requested-With': 'XMLHttpRequest',
                 'Content-Type': 'application/x-www-form-urlencoded' },
      body: body.toString()
    }).then(function (r) { return r.json(); }).then(function (j) {
      if (j && j.success) { window.location.assign(j.redirect || '/user/monitors'); return; }
      if (box) { box.textContent = (j && j.message) || ''; box.classList.remove('hidden'); }
      freshChallenge(form).then(function () {
        if (button) button.disabled = false;
        var c = captchaParts(form);
        if (c.input) c.input.focus();
      }).catch(function () { window.location.reload(); });
    }, function () {
      // The background post failed: the plain post still works.
      form.submit();
    });
  });
})();
