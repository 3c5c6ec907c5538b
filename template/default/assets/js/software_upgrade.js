/* The software-upgrade page: the package download with its progress (polled), the package
   files with verify and delete, and the schema migrations. Relies on app.js. */
(function () {
  'use strict';
  var root = document.getElementById('vk-ota');
  if (!root) return;
  var send = window.vkSendJSON;
  var t = function (k) { return root.getAttribute('data-t-' + k) || ''; };
  var $ = function (sel) { return root.querySelector(sel); };
  var lang = document.documentElement.lang || undefined;
  var pollTimer = null;
  var lastState = '';
  var lastSpeed = 0;

  function show(box, ok, text) {
    if (!box) return;
    if (!text) { box.className = 'hidden'; box.textContent = ''; return; }
    box.className = 'alert ' + (ok ? 'alert-success' : 'alert-danger');
    box.textContent = text;
  }
  function failed(box) { return function () { show(box, false, t('network')); }; }

  function bytes(n) {
    n = Number(n) || 0;
    var units = ['B', 'KB', 'MB', 'GB'], i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? String(n) : n.toFixed(1)) + ' ' + units[i];
  }

  // Download status ------------------------------------------------------------------------
  var badgeKind = { idle: 'secondary', running: 'primary', paused: 'secondary', error: 'danger', done: 'success' };

  function renderStatus(s) {
    s = s || {};
    var state = s.state || 'idle';
    var badge = $('[data-ota-state]');
    badge.className = 'badge ' + (badgeKind[state] || 'secondary');
    badge.textContent = t(state) || state;
    badge.setAttribute('data-state', state);
    $('[data-ota-file]').textContent = s.filename || '';
    var pct = Math.max(0, Math.min(100, Number(s.percent) || 0));
    $('[data-ota-bar]').style.width = pct + '%';
    $('[data-ota-bar-wrap]').setAttribute('aria-valuenow', String(pct));
    var active = state !== 'idle';
    $('[data-ota-bytes]').textContent = active ? bytes(s.received) + (s.total > 0 ? ' / ' + bytes(s.total) : '') : '';
    $('[data-ota-percent]').textContent = active && s.total > 0 ? pct + '%' : '';
    // Reports made early in a speed window carry 0: keep showing the last measured speed.
    if (state !== 'running') lastSpeed = 0; else if (s.speed_bps > 0) lastSpeed = s.speed_bps;
    $('[data-ota-speed]').textContent = lastSpeed > 0 ? t('speed') + ' ' + bytes(lastSpeed) + '/s' : '';
    var notice = $('[data-ota-notice]');
    notice.textContent = s.no_range_notice || '';
    notice.classList.toggle('hidden', !s.no_range_notice);
    var err = $('[data-ota-error]');
    err.textContent = s.error || '';
    err.classList.toggle('hidden', !s.error);
    err.className = 'alert ' + (state === 'paused' ? 'alert-warning' : 'alert-danger') + (s.error ? '' : ' hidden');
    $('[data-ota-cancel]').disabled = state !== 'running';
    $('[data-ota-start]').disabled = state === 'running';
    if (lastState === 'running' && state !== 'running') loadFiles();
    lastState = state;
    schedule(state === 'running' ? 1000 : 5000);
  }

  function schedule(ms) {
    if (pollTimer) clearTimeout(pollTimer);
    pollTimer = setTimeout(poll, ms);
  }
  function poll() {
    send('GET', '/admin/ota-download-status').then(function (j) {
      if (j && j.success && j.data) renderStatus(j.data.status); else schedule(5000);
    }, function () { schedule(5000); });
  }

  function start(overwrite) {
    var msg = document.getElementById('vk-ota-msg');
    var body = new URLSearchParams();
    if (overwrite) body.set('overwrite', '1');
    send('POST', '/admin/ota-download', body).then(function (j) {
      if (j.success) { show(msg, true, j.message); renderStatus(j.data && j.data.status); return; }
      if (j.data && j.data.need_overwrite) {
        if (window.confirm((j.message || '') + '\n' + t('overwrite'))) { start(true); return; }
      }
      show(msg, false, j.message);
    }, failed(msg));
  }

  root.addEventListener('click', function (ev) {
    var el = ev.target.closest ? ev.target.closest('button') : null;
    if (!el || !root.contains(el)) return;
    var msg = document.getElementById('vk-ota-msg');
    if (el.hasAttribute('data-ota-start')) { start(false); }
    else if (el.hasAttribute('data-ota-cancel') || el.hasAttribute('data-ota-dismiss')) {
      var url = el.hasAttribute('data-ota-cancel') ? '/admin/ota-download-cancel' : '/admin/ota-download-dismiss';
      send('POST', url, '').then(function (j) {
        if (j.success) { show(msg, true, ''); renderStatus(j.data && j.data.status); } else show(msg, false, j.message);
      }, failed(msg));
    } else if (el.hasAttribute('data-ota-check')) {
      checkVersion(true);
    } else if (el.hasAttribute('data-file-verify')) { verify(el); }
    else if (el.hasAttribute('data-file-delete')) { remove(el); }
    else if (el.hasAttribute('data-schema-migrate')) { migrate(el); }
  });

  // The day's cached answer on load; a click asks the hub again and says what it found.
  function checkVersion(fresh) {
    var msg = document.getElementById('vk-ota-msg');
    send('GET', '/admin/version-check' + (fresh ? '?fresh=1' : '')).then(function (j) {
      var d = (j && j.data) || {};
      if (d.latest) $('[data-ota-latest]').textContent = d.latest;
      if (!fresh) return;
      if (!j.success) show(msg, false, j.message);
      else if (d.latest && !d.has_update) show(msg, true, t('latest-same'));
      else show(msg, true, '');
    }, fresh ? failed(msg) : function () {});
  }

  // Package files --------------------------------------------------------------------------
  function cell(text, cls) {
    var td = document.createElement('td');
    if (cls) td.className = cls;
    td.textContent = text;
    return td;
  }
  function button(label, attr, name, cls) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-sm' + (cls ? ' ' + cls : '');
    b.textContent = label;
    b.setAttribute(attr, name);
    return b;
  }

  function loadFiles() {
    var box = document.getElementById('vk-ota-files-msg');
    send('GET', '/admin/ota-list').then(function (j) {
      if (!j.success || !j.data) { show(box, false, j.message); return; }
      $('[data-ota-root]').textContent = j.data.root || '';
      var body = $('[data-ota-files]');
      body.textContent = '';
      (j.data.files || []).forEach(function (f) {
        var tr = document.createElement('tr');
        tr.setAttribute('data-file', f.filename);
        var name = cell(f.filename, 'ota-name');
        if (f.is_partial) {
          var tag = document.createElement('span');
          tag.className = 'badge secondary';
          tag.textContent = t('partial');
          name.appendChild(document.createTextNode(' '));
          name.appendChild(tag);
        }
        var digest = document.createElement('span');
        digest.className = 'ota-digest';
        digest.setAttribute('data-file-digest', '');
        name.appendChild(digest);
        tr.appendChild(name);
        tr.appendChild(cell(f.version));
        tr.appendChild(cell(bytes(f.size_bytes)));
        tr.appendChild(cell(new Date(f.modified_at * 1000).toLocaleString(lang)));
        var actions = document.createElement('td');
        var wrap = document.createElement('div');
        wrap.className = 'ota-row-actions';
        if (!f.is_partial) wrap.appendChild(button(t('verify'), 'data-file-verify', f.filename));
        wrap.appendChild(button(t('delete'), 'data-file-delete', f.filename, 'btn-danger'));
        actions.appendChild(wrap);
        tr.appendChild(actions);
        body.appendChild(tr);
      });
      var empty = (j.data.files || []).length === 0;
      $('[data-ota-no-files]').classList.toggle('hidden', !empty);
      $('.ota-files-wrap').classList.toggle('hidden', empty);
    }, failed(box));
  }

  function verify(el) {
    var box = document.getElementById('vk-ota-files-msg');
    var body = new URLSearchParams();
    body.set('filename', el.getAttribute('data-file-verify'));
    body.set('sha256', document.getElementById('vk-ota-sha').value.trim());
    send('POST', '/admin/ota-verify', body).then(function (j) {
      var row = el.closest('tr');
      var digest = row && row.querySelector('[data-file-digest]');
      if (digest) digest.textContent = j.data && j.data.sha256 ? 'SHA-256 ' + j.data.sha256 : '';
      show(box, j.success, j.message || (j.success ? 'SHA-256 ' + ((j.data && j.data.sha256) || '') : ''));
    }, failed(box));
  }

  function remove(el) {
    var name = el.getAttribute('data-file-delete');
    if (!window.confirm(t('delete-confirm') + '\n' + name)) return;
    var box = document.getElementById('vk-ota-files-msg');
    var body = new URLSearchParams();
    body.set('filename', name);
    send('POST', '/admin/ota-delete', body).then(function (j) {
      show(box, j.success, j.message);
      loadFiles();
    }, failed(box));
  }

  // Schema ---------------------------------------------------------------------------------
  function renderSchema(s) {
    if (!s) return;
    $('[data-schema-current]').textContent = String(s.schema_current);
    $('[data-schema-target]').textContent = String(s.schema_target);
    var pending = (s.pending || []).map(function (m) { return ('000' + m.version).slice(-4) + ' ' + m.name; });
    $('[data-schema-pending]').textContent = pending.length ? pending.join(', ') : t('none');
    root.querySelector('[data-schema-migrate]').disabled = pending.length === 0;
  }
  function loadSchema() {
    var box = document.getElementById('vk-schema-msg');
    send('GET', '/admin/schema-status').then(function (j) {
      if (j.success && j.data) renderSchema(j.data.schema); else show(box, false, j.message);
    }, failed(box));
  }
  function migrate(el) {
    if (!window.confirm(el.getAttribute('data-confirm-text'))) return;
    var box = document.getElementById('vk-schema-msg');
    el.disabled = true;
    send('POST', '/admin/schema-migrate', '').then(function (j) {
      var applied = (j.data && j.data.applied) || [];
      var text = j.message || '';
      if (applied.length) text += ' ' + t('applied') + ' ' + applied.join(', ');
      show(box, j.success, text);
      if (j.data && j.data.schema) renderSchema(j.data.schema); else loadSchema();
    }, failed(box)).then(function () { el.disabled = false; loadSchema(); });
  }

  poll();
  checkVersion(false);
  loadFiles();
  loadSchema();
})();
