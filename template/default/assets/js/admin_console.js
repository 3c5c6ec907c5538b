/* Console settings pages: saving a settings form in place, the test mail with the values
   typed into the mail form, and the alert-mail preview. Relies on app.js (vkSendJSON);
   without scripts the forms post and redirect as usual. */
(function () {
  'use strict';
  var send = window.vkSendJSON;
  if (!send) return;

  function show(box, ok, text) {
    if (!box) return;
    box.className = 'alert ' + (ok ? 'alert-success' : 'alert-danger');
    box.textContent = text || (ok ? 'OK' : 'Error');
    box.classList.remove('hidden');
  }
  function messageOf(j) { return (j && j.data && j.data.message) || (j && j.message) || ''; }
  function busy(form, on) { var b = form.querySelector('[type=submit]'); if (b) b.disabled = on; }

  document.addEventListener('submit', function (ev) {
    var form = ev.target;
    if (form.hasAttribute('data-admin-settings')) {
      ev.preventDefault();
      var body = new URLSearchParams(new FormData(form));
      body.set('_ajax', '1');
      busy(form, true);
      send('POST', form.getAttribute('action'), body).then(function (j) {
        busy(form, false);
        show(form.querySelector('[data-form-msg]'), !!j.success, messageOf(j));
      }).catch(function () { busy(form, false); show(form.querySelector('[data-form-msg]'), false, 'Network error'); });
      return;
    }
    if (form.hasAttribute('data-mail-test')) {
      ev.preventDefault();
      var src = document.querySelector(form.getAttribute('data-mail-source'));
      function field(name) { var el = src && src.querySelector('[name=' + name + ']'); return el ? el.value : ''; }
      var payload = {
        to: form.querySelector('[name=to]').value,
        template: form.querySelector('[name=template]').value,
        mail: {
          smtp_host: field('mail_smtp_host'), smtp_port: parseInt(field('mail_smtp_port'), 10) || 0,
          smtp_user: field('mail_smtp_user'), smtp_pass: field('mail_smtp_pass'),
          from_email: field('mail_from_email'), from_name: field('mail_from_name')
        }
      };
      var box = form.querySelector('[data-form-msg]');
      busy(form, true);
      show(box, true, '…');
      send('POST', form.getAttribute('action'), payload).then(function (j) {
        busy(form, false);
        var text = messageOf(j);
        if (j.success && j.data && j.data.to) text += ' (' + j.data.to + ')';
        show(box, !!j.success, text);
      }).catch(function () { busy(form, false); show(box, false, 'Network error'); });
    }
  });

  document.addEventListener('click', function (ev) {
    var btn = ev.target.closest && ev.target.closest('[data-admin-preview]');
    if (!btn) return;
    var select = document.querySelector(btn.getAttribute('data-preview-select'));
    var url = btn.getAttribute('data-admin-preview') + '?template=' + encodeURIComponent(select ? select.value : '');
    send('GET', url).then(function (j) {
      var box = document.getElementById('vk-mail-preview-box');
      if (!j.success || !j.data || !box) { show(btn.form && btn.form.querySelector('[data-form-msg]'), false, messageOf(j)); return; }
      box.querySelector('iframe').srcdoc = j.data.html || '';
      box.querySelector('[data-preview-subject]').textContent = j.data.subject || '';
      box.classList.remove('hidden');
    });
  });
})();
