/* Page behaviour: menus, dialogs, cookie notice, captcha, privacy masks and forms that talk
   to the JSON endpoints. No libraries; works in every current browser. */
(function () {
  'use strict';

  function $all(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }
  function closest(el, sel) { while (el && el.nodeType === 1) { if (el.matches(sel)) return el; el = el.parentNode; } return null; }

  function openModal(id) { var m = document.getElementById(id); if (m) { m.classList.add('open'); var f = m.querySelector('[autofocus],button'); if (f) f.focus(); } }
  function closeModals() { $all('.modal.open').forEach(function (m) { m.classList.remove('open'); }); }

  function showMessage(box, ok, text) {
    if (!box) { if (text) window.alert(text); return; }
    box.className = 'alert ' + (ok ? 'alert-success' : 'alert-danger');
    box.textContent = text || (ok ? 'OK' : 'Error');
    box.classList.remove('hidden');
  }

  function sendJSON(method, url, body) {
    var opts = { method: method, credentials: 'same-origin', headers: { 'Accept': 'application/json', 'X-Requested-With': 'XMLHttpRequest' } };
    if (body !== undefined) {
      if (typeof body === 'string' || body instanceof URLSearchParams) {
        opts.headers['Content-Type'] = 'application/x-www-form-urlencoded';
        opts.body = body.toString();
      } else {
        opts.headers['Content-Type'] = 'application/json';
        opts.body = JSON.stringify(body);
      }
    }
    return fetch(url, opts).then(function (r) {
      return r.text().then(function (t) {
        var j = null;
        try { j = JSON.parse(t); } catch (e) { j = { success: r.ok, message: t }; }
        return j || { success: r.ok };
      });
    });
  }
  window.vkSendJSON = sendJSON;

  // A form's fields as a JSON object: data-type="int" fields become numbers, check boxes
  // booleans (or 1/0 with data-type="int"), fields named with [] lists.
  function formObject(form) {
    var out = {};
    $all('input,select,textarea', form).forEach(function (el) {
      if (!el.name || el.disabled) return;
      var v;
      if (el.type === 'checkbox') {
        if (el.name.slice(-2) === '[]') { if (!el.checked) return; v = el.value; }
        else v = el.dataset.type === 'int' ? (el.checked ? 1 : 0) : el.checked;
      } else if (el.type === 'radio') {
        if (!el.checked) return; v = el.value;
      } else {
        v = el.value;
        if (el.dataset.type === 'int') v = parseInt(v, 10) || 0;
      }
      if (el.name.slice(-2) === '[]') { var k = el.name.slice(0, -2); (out[k] = out[k] || []).push(v); }
      else out[el.name] = v;
    });
    return out;
  }

  document.addEventListener('click', function (ev) {
    var t = ev.target;
    var toggle = closest(t, '[data-nav-toggle]');
    if (toggle) { var nav = closest(toggle, '.navbar'); if (nav) toggle.setAttribute('aria-expanded', String(nav.classList.toggle('open'))); return; }

    var dd = closest(t, '[data-dropdown-toggle]');
    $all('.dropdown.open').forEach(function (d) { if (!dd || d !== closest(dd, '.dropdown')) d.classList.remove('open'); });
    if (dd) { ev.preventDefault(); closest(dd, '.dropdown').classList.toggle('open'); return; }

    var opener = closest(t, '[data-modal-open]');
    if (opener) { ev.preventDefault(); openModal(opener.getAttribute('data-modal-open')); return; }
    if (closest(t, '[data-modal-close]') || (t.classList && t.classList.contains('modal'))) { ev.preventDefault(); closeModals(); return; }

    var logout = closest(t, '[data-logout]');
    if (logout && document.getElementById('vk-logout-modal')) { ev.preventDefault(); openModal('vk-logout-modal'); return; }

    var cap = closest(t, 'img[data-captcha]');
    if (cap) { cap.src = cap.src.split('?')[0] + '?reload=' + Date.now(); return; }

    var priv = closest(t, '.vk-privacy');
    if (priv) { priv.classList.toggle('vk-privacy--open'); return; }

    var act = closest(t, '[data-api-action]');
    if (act) {
      ev.preventDefault();
      var msg = act.getAttribute('data-confirm');
      if (msg && !window.confirm(msg)) return;
      var body = act.getAttribute('data-body');
      act.disabled = true;
      sendJSON(act.getAttribute('data-method') || 'POST', act.getAttribute('data-api-action'), body === null ? undefined : body)
        .then(function (j) {
          act.disabled = false;
          var box = document.querySelector(act.getAttribute('data-result') || '#vk-page-msg');
          showMessage(box, !!j.success, j.message);
          if (j.success && act.hasAttribute('data-reload')) window.setTimeout(function () { window.location.reload(); }, 600);
          if (j.success && j.data && j.data.redirect) window.location.href = j.data.redirect;
        })
        .catch(function () { act.disabled = false; showMessage(null, false, 'Network error'); });
      return;
    }

    var copy = closest(t, '[data-copy]');
    if (copy && navigator.clipboard) { ev.preventDefault(); navigator.clipboard.writeText(copy.getAttribute('data-copy')); }
  });

  document.addEventListener('keydown', function (ev) { if (ev.key === 'Escape') { closeModals(); $all('.dropdown.open').forEach(function (d) { d.classList.remove('open'); }); } });

  document.addEventListener('submit', function (ev) {
    var form = ev.target;
    var msg = form.getAttribute('data-confirm');
    if (msg && !window.confirm(msg)) { ev.preventDefault(); return; }
    var mode = form.getAttribute('data-submit');
    if (!mode) return;
    ev.preventDefault();
    var box = form.querySelector('[data-form-msg]') || document.querySelector('#vk-page-msg');
    var method = (form.getAttribute('data-method') || form.getAttribute('method') || 'POST').toUpperCase();
    var body = mode === 'json' ? formObject(form) : new URLSearchParams(new FormData(form));
    if (mode === 'ajax') body.set('_ajax', '1');
    var btn = form.querySelector('[type=submit]');
    if (btn) btn.disabled = true;
    sendJSON(method, form.getAttribute('action') || window.location.pathname, body).then(function (j) {
      if (btn) btn.disabled = false;
      showMessage(box, !!j.success, j.message);
      var target = j.redirect || (j.data && j.data.redirect);
      if (j.success && target) window.setTimeout(function () { window.location.href = target; }, 400);
      else if (j.success && form.hasAttribute('data-reload')) window.setTimeout(function () { window.location.reload(); }, 600);
    }).catch(function () { if (btn) btn.disabled = false; showMessage(box, false, 'Network error'); });
  });

  // Status boxes that poll a JSON endpoint and show its data.
  $all('[data-poll-url]').forEach(function (box) {
    var url = box.getAttribute('data-poll-url');
    var every = parseInt(box.getAttribute('data-poll-ms'), 10) || 3000;
    function tick() {
      sendJSON('GET', url).then(function (j) {
        var d = j && (j.data !== undefined ? j.data : j);
        box.textContent = typeof d === 'string' ? d : JSON.stringify(d, null, 2);
      }).catch(function () {}).then(function () { window.setTimeout(tick, every); });
    }
    tick();
  });

  // Cookie notice: shown until the visitor picks "all" or "necessary" in this browser. The
  // choice is published on <html data-cookie-consent> and as a "vk:cookie-consent" event, so
  // optional scripts of the site's footer snippet can honour it. An older "1" meant accepted.
  var consent = document.getElementById('vk-cookie-consent');
  if (consent) {
    var key = 'vk_cookie_consent';
    var choice = null;
    try { choice = window.localStorage.getItem(key); } catch (e) {}
    if (choice === '1') choice = 'all';
    var publish = function (c) {
      document.documentElement.setAttribute('data-cookie-consent', c);
      try { document.dispatchEvent(new CustomEvent('vk:cookie-consent', { detail: c })); } catch (e) {}
    };
    if (choice === 'all' || choice === 'necessary') publish(choice);
    else consent.classList.remove('hidden');
    $all('[data-cookie-choice]', consent).forEach(function (b) {
      b.addEventListener('click', function () {
        var c = b.getAttribute('data-cookie-choice');
        try { window.localStorage.setItem(key, c); } catch (e) {}
        consent.classList.add('hidden');
        publish(c);
      });
    });
  }
})();
