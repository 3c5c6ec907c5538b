/* Console helpers: logo upload, mail preview, the site-embed editor. Relies on app.js. */
(function () {
  'use strict';
  var send = window.vkSendJSON;

  document.addEventListener('change', function (ev) {
    var input = ev.target.closest && ev.target.closest('input[data-logo-upload]');
    if (!input || !input.files || !input.files.length) return;
    var fd = new FormData();
    fd.append('logo', input.files[0]);
    fetch(input.getAttribute('data-logo-upload'), { method: 'POST', body: fd, credentials: 'same-origin', headers: { 'X-Requested-With': 'XMLHttpRequest' } })
      .then(function (r) { return r.json(); })
      .then(function (j) {
        if (j.success && j.data) {
          var target = document.querySelector(input.getAttribute('data-logo-target'));
          if (target) target.value = j.data.url || j.data.logo || '';
          var type = document.querySelector('[name=logo_type]');
          if (type) type.value = 'image';
        }
        window.alert(j.message || (j.success ? 'OK' : 'Error'));
      })
      .catch(function () { window.alert('Network error'); });
  });

  document.addEventListener('click', function (ev) {
    var btn = ev.target.closest && ev.target.closest('[data-mail-preview]');
    if (!btn) return;
    send('GET', btn.getAttribute('data-mail-preview')).then(function (j) {
      var frame = document.querySelector(btn.getAttribute('data-preview-target'));
      if (!frame || !j.success || !j.data) { window.alert(j.message || 'Error'); return; }
      frame.srcdoc = j.data.html || '';
      var box = document.getElementById('vk-mail-preview-box');
      if (box) { box.classList.remove('hidden'); var s = box.querySelector('[data-preview-subject]'); if (s) s.textContent = j.data.subject || ''; }
    });
  });

  // Site-embed editor: load the snippets, save them as JSON.
  var embed = document.getElementById('vk-site-embed-form');
  if (embed) {
    var url = embed.getAttribute('data-embed-url');
    send('GET', url).then(function (j) {
      if (j.success && j.data) {
        embed.querySelector('[name=custom_meta_html]').value = j.data.custom_meta_html || '';
        embed.querySelector('[name=custom_footer_html]').value = j.data.custom_footer_html || '';
      }
    });
  }
})();
