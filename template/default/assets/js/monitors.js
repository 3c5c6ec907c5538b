/* The monitor pages: the add / edit dialog (JSON to the monitor API, refusals shown beside
   their field), pause, resume and delete without a reload, the list's refresh from the
   list API every 30 s while the tab is visible, and the detail page's response-time chart,
   drawn as SVG with at most one point per pixel column. No libraries. */
(function () {
  'use strict';

  var REFRESH_MS = 30000;
  var SVG = 'http://www.w3.org/2000/svg';

  function $(sel, root) { return (root || document).querySelector(sel); }
  function $all(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }

  function api(method, url, body) {
    var opts = { method: method, credentials: 'same-origin',
      headers: { 'Accept': 'application/json', 'X-Requested-With': 'XMLHttpRequest' } };
    if (body !== undefined) { opts.headers['Content-Type'] = 'application/json'; opts.body = JSON.stringify(body); }
    return fetch(url, opts).then(function (r) {
      return r.text().then(function (t) {
        try { return JSON.parse(t); } catch (e) { return { success: false, message: t || r.statusText }; }
      });
    });
  }

  function pageMessage(ok, text) {
    var box = document.getElementById('vk-page-msg');
    if (!box) { if (!ok && text) window.alert(text); return; }
    box.className = 'alert ' + (ok ? 'alert-success' : 'alert-danger');
    box.textContent = text;
    window.clearTimeout(pageMessage.timer);
    if (ok) pageMessage.timer = window.setTimeout(function () { box.className = 'hidden'; }, 3000);
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  /* ---- Intervals in the page's language ---- */
  var table = document.getElementById('vk-mon-table');
  var detail = document.getElementById('vk-mon-detail');
  function unitText(name, n) {
    var src = table || document.body;
    var fmt = (src.getAttribute('data-unit-' + name) || ('%d ' + name));
    return fmt.replace('%d', String(n));
  }
  function intervalText(sec) {
    if (sec >= 3600 && sec % 3600 === 0) return unitText('hour', sec / 3600);
    if (sec >= 60 && sec % 60 === 0) return unitText('min', sec / 60);
    return unitText('sec', sec);
  }

  /* ---- The add / edit dialog ---- */
  var modal = document.getElementById('vk-monitor-modal');
  var form = document.getElementById('vk-monitor-form');
  var title = document.getElementById('vk-monitor-title');

  function field(name) { return form.querySelector('[name="' + name + '"]'); }

  function clearErrors() {
    $all('.field-error', form).forEach(function (e) { e.textContent = ''; e.classList.add('hidden'); });
    $all('.has-error', form).forEach(function (e) { e.classList.remove('has-error'); });
    var msg = $('[data-form-msg]', form);
    msg.textContent = '';
    msg.classList.add('hidden');
  }

  // Puts a refusal beside the field it concerns; anything else goes on top of the form.
  function showError(text) {
    var map = { name: ['data-err-name'], url: ['data-err-address', 'data-err-private'], interval_sec: ['data-err-interval'] };
    var target = null;
    Object.keys(map).forEach(function (name) {
      map[name].forEach(function (attr) { if (form.getAttribute(attr) === text) target = name; });
    });
    if (target) {
      var group = $('[data-field="' + target + '"]', form);
      var box = $('.field-error', group);
      group.classList.add('has-error');
      box.textContent = text;
      box.classList.remove('hidden');
      var input = $('input,select', group);
      if (input) input.focus();
      return;
    }
    var msg = $('[data-form-msg]', form);
    msg.textContent = text || form.getAttribute('data-err-network');
    msg.classList.remove('hidden');
  }

  function openDialog(editButton) {
    form.reset();
    clearErrors();
    if (editButton) {
      var d = editButton.dataset;
      form.setAttribute('action', d.monitorEdit);
      form.setAttribute('data-method', 'PUT');
      title.textContent = title.getAttribute('data-title-edit');
      field('name').value = d.name || '';
      field('url').value = d.url || '';
      field('method').value = d.method === 'HEAD' ? 'HEAD' : 'GET';
      var interval = field('interval_sec');
      if (d.interval && !interval.querySelector('option[value="' + d.interval + '"]')) {
        // An interval saved under an older minimum stays selectable.
        var opt = el('option', '', intervalText(parseInt(d.interval, 10)));
        opt.value = d.interval;
        interval.appendChild(opt);
      }
      if (d.interval) interval.value = d.interval;
      field('timeout_sec').value = d.timeout || field('timeout_sec').getAttribute('data-default');
      field('expected_status').value = d.expected || 200;
      field('follow_redirects').checked = d.follow === '1' || d.follow === 'true';
    } else {
      form.setAttribute('action', form.getAttribute('data-action-add'));
      form.setAttribute('data-method', 'POST');
      title.textContent = title.getAttribute('data-title-add');
    }
    modal.classList.add('open');
    field('name').focus();
  }

  function closeDialog() { modal.classList.remove('open'); }

  function formBody() {
    var int = function (name) { return parseInt(field(name).value, 10) || 0; };
    var body = {
      name: field('name').value,
      url: field('url').value.trim(),
      method: field('method').value,
      interval_sec: int('interval_sec'),
      timeout_sec: int('timeout_sec'),
      expected_status: int('expected_status'),
      follow_redirects: field('follow_redirects').checked
    };
    var node = field('probe_node_id');
    if (node) body.probe_node_id = node.value;
    return body;
  }

  if (form) {
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      clearErrors();
      var method = form.getAttribute('data-method') || 'POST';
      var btn = $('[type=submit]', form);
      btn.disabled = true;
      api(method, form.getAttribute('action'), formBody()).then(function (j) {
        btn.disabled = false;
        if (!j.success) { showError(j.message); return; }
        closeDialog();
        if (method === 'POST' && j.data && j.data.redirect && j.data.redirect !== '#') {
          window.location.href = j.data.redirect;
        } else {
          window.location.reload();
        }
      }).catch(function () { btn.disabled = false; showError(''); });
    });
  }

  /* ---- Pause, resume, delete ---- */
  function setPausedLook(status) {
    if (!detail) return;
    detail.setAttribute('data-status', String(status));
    var badge = $('[data-paused-badge]', detail);
    if (badge) badge.classList.toggle('hidden', status !== 2);
    var btn = $('[data-monitor-pause]', detail);
    if (btn) btn.textContent = detail.getAttribute(status === 2 ? 'data-text-resume' : 'data-text-pause');
  }

  function bumpSum(key, delta) {
    $all('[data-sum="' + key + '"]').forEach(function (e) {
      e.textContent = String(Math.max(0, (parseInt(e.textContent, 10) || 0) + delta));
    });
  }

  document.addEventListener('click', function (ev) {
    var t = ev.target;
    if (!t.closest) return;
    var add = t.closest('[data-monitor-add]');
    var edit = t.closest('[data-monitor-edit]');
    if ((add || edit) && form) { ev.preventDefault(); openDialog(edit); return; }

    var pause = t.closest('[data-monitor-pause]');
    if (pause) {
      ev.preventDefault();
      pause.disabled = true;
      api('POST', pause.getAttribute('data-monitor-pause')).then(function (j) {
        pause.disabled = false;
        if (!j.success) { pageMessage(false, j.message); return; }
        var status = j.data && j.data.status;
        bumpSum('paused', status === 2 ? 1 : -1);
        if (detail) { setPausedLook(status); return; }
        var row = pause.closest('tr');
        if (row) setRowStatus(row, status);
        refreshList();
      }).catch(function () { pause.disabled = false; pageMessage(false, form ? form.getAttribute('data-err-network') : 'Network error'); });
      return;
    }

    var del = t.closest('[data-monitor-delete]');
    if (del) {
      ev.preventDefault();
      var confirmText = (table || detail).getAttribute('data-text-confirm');
      if (confirmText && !window.confirm(confirmText)) return;
      del.disabled = true;
      api('DELETE', del.getAttribute('data-monitor-delete')).then(function (j) {
        del.disabled = false;
        if (!j.success) { pageMessage(false, j.message); return; }
        var after = del.getAttribute('data-after-delete');
        if (after) { window.location.href = after; return; }
        var row = del.closest('tr');
        if (row && row.getAttribute('data-status') === '2') bumpSum('paused', -1);
        if (row) row.parentNode.removeChild(row);
        refreshList();
      }).catch(function () { del.disabled = false; pageMessage(false, form ? form.getAttribute('data-err-network') : 'Network error'); });
    }
  });

  /* ---- The list's rows from the list API ---- */
  function text(name) { return table.getAttribute('data-text-' + name) || ''; }

  function setRowStatus(tr, status) {
    var paused = status === 2;
    tr.setAttribute('data-status', String(status));
    tr.classList.toggle('is-paused', paused);
    var badge = $('[data-paused-badge]', tr);
    if (badge) badge.classList.toggle('hidden', !paused);
    var pauseBtn = $('[data-monitor-pause]', tr);
    if (pauseBtn) pauseBtn.textContent = text(paused ? 'resume' : 'pause');
  }

  // Brings one server-rendered row up to date with its API item.
  function updateRow(tr, m) {
    setRowStatus(tr, m.status);
    var state = $('[data-cell="state"] .badge', tr);
    if (state) { state.className = 'badge ' + (m.node_state_badge || 'secondary'); state.textContent = m.node_state_label || ''; }
    var cell = function (name, value) { var c = $('[data-cell="' + name + '"]', tr); if (c) c.textContent = value; };
    cell('checked', m.last_checked_label || '-');
    cell('code', m.last_status_code ? String(m.last_status_code) : '-');
    cell('ms', m.last_checked_at > 0 ? m.last_response_ms + ' ms' : '-');
  }

  function dialogOpen() { return modal && modal.classList.contains('open'); }

  var refreshing = false;
  // `quiet`: a periodic refresh, which may reload the page when the set of monitors on it
  // changed elsewhere; after the user's own delete the removed row is simply gone.
  function refreshList(quiet) {
    if (!table || refreshing) return;
    refreshing = true;
    api('GET', table.getAttribute('data-list-api')).then(function (j) {
      refreshing = false;
      if (!j.success || !j.data) return;
      var byRef = {};
      (j.data.monitors || []).forEach(function (m) { byRef[m.ref] = m; });
      var rows = $all('tbody tr[data-ref]', table);
      var missing = rows.some(function (tr) { return !byRef[tr.getAttribute('data-ref')]; });
      var added = (j.data.monitors || []).length !== rows.length;
      if ((missing || added) && (quiet || !rows.length) && !dialogOpen()) { window.location.reload(); return; }
      rows.forEach(function (tr) { var m = byRef[tr.getAttribute('data-ref')]; if (m) updateRow(tr, m); });
      var s = j.data.summary || {};
      ['total', 'up', 'down', 'unknown'].forEach(function (k) {
        $all('[data-sum="' + k + '"]').forEach(function (e) { e.textContent = String(s[k] || 0); });
      });
      var bar = $('.mon-quota-bar');
      var max = j.data.max_monitors || 0;
      if (bar && max > 0) $('span', bar).style.width = Math.min(100, Math.round((s.total || 0) * 100 / max)) + '%';
    }).catch(function () { refreshing = false; });
  }

  if (table) {
    window.setInterval(function () { if (document.visibilityState === 'visible') refreshList(true); }, REFRESH_MS);
    document.addEventListener('visibilitychange', function () { if (document.visibilityState === 'visible') refreshList(true); });
  }

  /* ---- The response-time chart ---- */
  var chart = document.getElementById('vk-mon-chart');
  if (!chart) return;

  // One column per pixel: the mean response time, and whether any check in it failed.
  function reduce(ms, up, columns) {
    var n = ms.length;
    var out = [];
    if (!n) return out;
    columns = Math.max(1, Math.min(columns, n));
    for (var c = 0; c < columns; c++) out.push({ sum: 0, count: 0, down: 0, first: -1 });
    for (var i = 0; i < n; i++) {
      var col = Math.min(columns - 1, Math.floor(i * columns / n));
      var b = out[col];
      if (b.first < 0) b.first = i;
      b.sum += ms[i];
      b.count++;
      if (up[i] < 100) b.down++;
    }
    return out.filter(function (b) { return b.count > 0; }).map(function (b) {
      return { ms: b.sum / b.count, down: b.down, count: b.count, first: b.first };
    });
  }

  function niceMax(v) {
    if (v <= 0) return 100;
    var p = Math.pow(10, Math.floor(Math.log(v) / Math.LN10));
    var steps = [1, 2, 4, 5, 8, 10];
    for (var i = 0; i < steps.length; i++) if (steps[i] * p >= v) return steps[i] * p;
    return 10 * p;
  }

  function svgEl(tag, attrs) {
    var e = document.createElementNS(SVG, tag);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    return e;
  }

  var lastStats = null;
  function draw(stats) {
    lastStats = stats;
    chart.innerHTML = '';
    var ms = stats.response_ms || [];
    if (!ms.length) { chart.appendChild(el('div', 'mon-chart-msg muted', chart.getAttribute('data-text-empty'))); return; }
    var width = Math.max(240, Math.floor(chart.clientWidth));
    var height = 220, left = 58, right = 8, top = 10, strip = 8, bottom = 26;
    var plotW = width - left - right, plotH = height - top - bottom - strip - 6;
    var cols = reduce(ms, stats.uptime_series || [], plotW);
    var max = niceMax(cols.reduce(function (m, b) { return Math.max(m, b.ms); }, 0));
    var svg = svgEl('svg', { viewBox: '0 0 ' + width + ' ' + height, width: width, height: height, 'class': 'mon-chart-svg', role: 'img' });
    for (var g = 0; g <= 4; g++) {
      var y = top + plotH - plotH * g / 4;
      svg.appendChild(svgEl('line', { x1: left, x2: width - right, y1: y, y2: y, 'class': 'grid' }));
      var lbl = svgEl('text', { x: left - 6, y: y + 4, 'class': 'axis', 'text-anchor': 'end' });
      lbl.textContent = Math.round(max * g / 4) + (g === 4 ? ' ms' : '');
      svg.appendChild(lbl);
    }
    var step = plotW / cols.length;
    var pts = cols.map(function (b, i) {
      return (left + (i + 0.5) * step).toFixed(1) + ',' + (top + plotH - plotH * Math.min(b.ms, max) / max).toFixed(1);
    });
    var area = 'M' + (left + 0.5 * step).toFixed(1) + ',' + (top + plotH) + ' L' + pts.join(' L') + ' L' + (left + (cols.length - 0.5) * step).toFixed(1) + ',' + (top + plotH) + ' Z';
    svg.appendChild(svgEl('path', { d: area, 'class': 'area' }));
    svg.appendChild(svgEl('polyline', { points: pts.join(' '), 'class': 'line' }));
    // The up/down strip under the plot: red where a check in the column failed.
    var stripY = top + plotH + 6;
    var runStart = 0;
    for (var i = 1; i <= cols.length; i++) {
      if (i === cols.length || (cols[i].down > 0) !== (cols[runStart].down > 0)) {
        svg.appendChild(svgEl('rect', { x: (left + runStart * step).toFixed(1), y: stripY, width: Math.max(1, (i - runStart) * step).toFixed(1), height: strip, 'class': cols[runStart].down ? 'down' : 'up' }));
        runStart = i;
      }
    }
    var labels = stats.labels || [];
    [0, Math.floor(cols.length / 2), cols.length - 1].forEach(function (ci, k) {
      if (k === 1 && (cols.length < 3 || plotW < 420)) return;
      var t = svgEl('text', { x: (left + (ci + 0.5) * step).toFixed(1), y: height - 6, 'class': 'axis', 'text-anchor': k === 0 ? 'start' : (k === 2 ? 'end' : 'middle') });
      t.textContent = labels[cols[ci].first] || '';
      svg.appendChild(t);
    });
    var cursor = svgEl('line', { x1: 0, x2: 0, y1: top, y2: top + plotH, 'class': 'cursor hidden' });
    svg.appendChild(cursor);
    chart.appendChild(svg);
    var tip = el('div', 'mon-chart-tip hidden');
    chart.appendChild(tip);
    svg.addEventListener('mousemove', function (ev) {
      var rect = svg.getBoundingClientRect();
      var x = (ev.clientX - rect.left) * width / rect.width;
      var ci = Math.floor((x - left) / step);
      if (ci < 0 || ci >= cols.length) { tip.classList.add('hidden'); cursor.classList.add('hidden'); return; }
      var b = cols[ci];
      var cx = left + (ci + 0.5) * step;
      cursor.setAttribute('x1', cx); cursor.setAttribute('x2', cx); cursor.classList.remove('hidden');
      tip.textContent = (labels[b.first] || '') + ' · ' + Math.round(b.ms) + ' ms' +
        (b.down ? ' · ' + chart.getAttribute('data-text-down') + ' ' + b.down + '/' + b.count : '');
      tip.classList.remove('hidden');
      var px = (cx * rect.width / width);
      tip.style.left = Math.max(0, Math.min(rect.width - tip.offsetWidth, px - tip.offsetWidth / 2)) + 'px';
    });
    svg.addEventListener('mouseleave', function () { tip.classList.add('hidden'); cursor.classList.add('hidden'); });
  }

  function loadStats(range) {
    $all('[data-range]').forEach(function (b) { b.classList.toggle('active', b.getAttribute('data-range') === range); });
    api('GET', chart.getAttribute('data-stats-api') + '?range=' + encodeURIComponent(range)).then(function (j) {
      if (!j.success || !j.data) return;
      draw(j.data);
      var d = j.data;
      var up = $('[data-stat="uptime"]');
      if (up) up.textContent = d.total_checks ? (Math.round(d.uptime_pct * 100) / 100) + '%' : '-';
      var foot = $('[data-chart-foot]');
      if (foot) foot.textContent = d.total_checks ? chart.getAttribute('data-text-avg') + ' ' + d.avg_ms + ' ms · ' + d.total_checks + ' ' + chart.getAttribute('data-text-checks') : '';
    });
  }

  $all('[data-range]').forEach(function (b) {
    b.addEventListener('click', function () { loadStats(b.getAttribute('data-range')); });
  });
  var resizeTimer = 0;
  window.addEventListener('resize', function () {
    window.clearTimeout(resizeTimer);
    resizeTimer = window.setTimeout(function () { if (lastStats) draw(lastStats); }, 150);
  });
  loadStats('24h');
})();
