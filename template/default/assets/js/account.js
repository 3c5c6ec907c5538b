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
