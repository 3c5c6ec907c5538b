/* The IP-database upgrade page: shows both installed databases, compares them with the hub on
   request, starts a download per kind and follows it until it ends. Relies on app.js
   (vkSendJSON). */
(function () {
  'use strict';
  var send = window.vkSendJSON;
  var root = document.getElementById('vk-ipgeo');
  if (!send || !root) return;

  function t(name) { return root.getAttribute('data-t-' + name) || ''; }
  function field(card, name) { return card.querySelector('[data-field="' + name + '"]'); }
  function cards() { return Array.prototype.slice.call(root.querySelectorAll('.ipgeo-db')); }
  function cardOf(kind) { return root.querySelector('.ipgeo-db[data-kind="' + kind + '"]'); }

  function size(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KiB';
    return (n / 1048576).toFixed(1) + ' MiB';
  }
  function pad(n) { return (n < 10 ? '0' : '') + n; }
  function date(sec) {
    sec = Number(sec) || 0;
    if (sec <= 0) return '';
    var d = new Date(sec * 1000);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
      pad(d.getHours()) + ':' + pad(d.getMinutes());
  }
  function setBadge(card, kind, text) {
    var b = field(card, 'status');
    b.className = 'badge ' + kind;
    b.textContent = text;
  }
  function message(ok, text) {
    var box = document.getElementById('vk-ipgeo-msg');
    box.className = 'alert ' + (ok ? 'alert-success' : 'alert-danger');
    box.textContent = text;
    if (!text) box.className = 'hidden';
  }

  var checked = {};  // kind -> the last check's object

  function showFile(kind, info) {
    var card = cardOf(kind);
    if (!card || !info) return;
    field(card, 'path').textContent = info.abs_path || info.path || '';
    field(card, 'size').textContent = info.exists ? size(info.size_bytes) : t('not-installed');
    field(card, 'date').textContent = info.exists ? date(info.modified_at) : '—';
    field(card, 'version').textContent = info.meta_published_at ? date(info.meta_published_at) : t('unknown');
    card.setAttribute('data-exists', info.exists ? '1' : '0');
    var c = checked[kind];
    if (c && c.status) {
      setBadge(card, c.status === 'latest' ? 'success' : (c.status === 'missing' ? 'danger' : 'warning'), t(c.status));
    } else if (!info.exists) {
      setBadge(card, 'danger', t('missing'));
    } else {
      setBadge(card, 'secondary', t('installed'));
    }
  }

  function showCheck(kind, c) {
    var card = cardOf(kind);
    if (!card || !c) return;
    checked[kind] = c;
    var hub = field(card, 'hub');
    if (c.error) hub.textContent = c.error;
    else if (!c.available) hub.textContent = t('unavailable');
    else hub.textContent = t('hub') + ' ' + (c.hub.release_date || date(c.hub.published_at)) +
      ' · ' + size(c.hub.size_bytes) + (c.hub.title ? ' · ' + c.hub.title : '');
  }

  var polling = null;
  function showDownload(d) {
    if (!d) return;
    var state = d.state || 'idle';
    cards().forEach(function (card) {
      var mine = state === 'running' && d.kind === card.getAttribute('data-kind');
      var box = field(card, 'progress');
      box.classList.toggle('hidden', !mine);
      card.querySelector('[data-download]').disabled = state === 'running';
      if (!mine) return;
      var pct = Math.max(0, Math.min(100, Number(d.percent) || 0));
      field(card, 'bar').style.width = pct + '%';
      var text = t('running') + ' ' + pct + '% · ' + size(d.received) +
        (d.total > 0 ? ' / ' + size(d.total) : '');
      if (d.speed_bps > 0) text += ' · ' + size(d.speed_bps) + '/s';
      field(card, 'progress-text').textContent = text;
    });
    var outcome = document.getElementById('vk-ipgeo-outcome');
    if (state === 'done' || state === 'error') {
      message(true, '');
      if (state === 'done') delete checked[d.kind];  // the check described the old file
      var name = d.kind === 'v6' ? 'IPv6' : 'IPv4';
      outcome.className = 'alert ' + (state === 'done' ? 'alert-success' : 'alert-danger');
      outcome.setAttribute('data-state', state);
      outcome.querySelector('[data-outcome-text]').textContent =
        name + ': ' + (state === 'done' ? t('done') : t('error') + ': ' + (d.error || ''));
    } else {
      outcome.className = 'alert hidden';
      outcome.removeAttribute('data-state');
    }
    if (state === 'running') {
      if (!polling) polling = setInterval(pollDownload, 1000);
    } else if (polling) {
      clearInterval(polling);
      polling = null;
      loadStatus();  // the job ended: the file details changed
    }
  }

  function loadStatus() {
    return send('GET', '/admin/ipgeo-status').then(function (j) {
      if (!j || !j.success || !j.data) return;
      showFile('v4', j.data.v4);
      showFile('v6', j.data.v6);
      showDownload(j.data.download);
    }).catch(function () {});
  }
  function pollDownload() {
    send('GET', '/admin/ipgeo-download-status').then(function (j) {
      if (j && j.success && j.data) showDownload(j.data.download);
    }).catch(function () {});
  }

  document.getElementById('vk-ipgeo-check').addEventListener('click', function () {
    var btn = this;
    btn.disabled = true;
    send('GET', '/admin/ipgeo-check').then(function (j) {
      if (!j || !j.success || !j.data) { message(false, (j && j.message) || t('request-failed')); return; }
      message(true, '');
      showCheck('v4', j.data.v4);
      showCheck('v6', j.data.v6);
      document.getElementById('vk-ipgeo-check-note').textContent = date(Date.now() / 1000);
      return loadStatus();
    }).catch(function () { message(false, t('request-failed')); })
      .then(function () { btn.disabled = false; });
  });

  root.addEventListener('click', function (ev) {
    var btn = ev.target.closest && ev.target.closest('[data-download]');
    if (!btn) return;
    btn.disabled = true;
    var body = new URLSearchParams({ kind: btn.getAttribute('data-download') });
    send('POST', '/admin/ipgeo-download', body).then(function (j) {
      if (!j || !j.success) { message(false, (j && j.message) || t('request-failed')); btn.disabled = false; return; }
      message(true, j.message || '');
      showDownload(j.data && j.data.download);
    }).catch(function () { message(false, t('request-failed')); btn.disabled = false; });
  });

  document.getElementById('vk-ipgeo-dismiss').addEventListener('click', function () {
    send('POST', '/admin/ipgeo-download-dismiss').then(function (j) {
      if (j && j.success && j.data) showDownload(j.data.download);
    }).catch(function () {});
  });

  loadStatus();
})();
