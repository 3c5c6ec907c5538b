/* The console's view of the official hub: the update banner on every console page and the
   hub's notices on the dashboard. Both stay hidden when the hub cannot be reached. Relies on
   app.js (vkSendJSON). */
(function () {
  'use strict';
  var send = window.vkSendJSON;
  if (!send) return;

  // "3.41.9" against "v3.42.0": numeric parts compared in order; a missing part counts as 0.
  function newer(latest, current) {
    var a = String(latest).replace(/^v/i, '').split('.');
    var b = String(current).replace(/^v/i, '').split('.');
    for (var i = 0; i < Math.max(a.length, b.length); i++) {
      var x = parseInt(a[i], 10) || 0, y = parseInt(b[i], 10) || 0;
      if (x !== y) return x > y;
    }
    return false;
  }

  function updateOffer(j, current) {
    var d = j && j.success && j.data;
    if (!d || typeof d !== 'object' || d.suppress_prompt === true) return '';
    var latest = d.latest == null ? '' : String(d.latest).trim();
    if (!latest) return '';
    // The hub's own verdict wins; without one the versions decide.
    if (typeof d.has_update === 'boolean') return d.has_update ? latest : '';
    return newer(latest, current) ? latest : '';
  }

  var banner = document.getElementById('vk-update-banner');
  if (banner) {
    send('GET', banner.getAttribute('data-check-url')).then(function (j) {
      var latest = updateOffer(j, banner.getAttribute('data-current'));
      if (!latest) return;
      banner.querySelector('[data-update-latest]').textContent = latest;
      banner.classList.remove('hidden');
      banner.addEventListener('click', function (ev) {
        var btn = ev.target.closest && ev.target.closest('[data-dismiss]');
        if (!btn) return;
        var type = btn.getAttribute('data-dismiss');
        var url = banner.getAttribute('data-dismiss-url') + '?type=' + encodeURIComponent(type) +
          (type === 'version' ? '&v=' + encodeURIComponent(latest) : '');
        banner.classList.add('hidden');
        send('GET', url).catch(function () {});
      });
    }).catch(function () {});
  }

  function noticeList(j) {
    if (Array.isArray(j)) return j;
    if (!j || j.success === false) return [];
    var d = j.data;
    if (Array.isArray(d)) return d;
    if (d && typeof d === 'object') {
      var keys = ['list', 'items', 'notices'];
      for (var i = 0; i < keys.length; i++) if (Array.isArray(d[keys[i]])) return d[keys[i]];
    }
    return [];
  }
  function firstText(n, keys) {
    for (var i = 0; i < keys.length; i++) {
      var v = n[keys[i]];
      if (typeof v === 'string' && v.trim()) return v.trim();
      if (typeof v === 'number') return v;
    }
    return '';
  }
  function dateText(v) {
    if (typeof v === 'number' && v > 0) return new Date(v * 1000).toLocaleDateString();
    return typeof v === 'string' ? v : '';
  }
  // Only web links leave the console; anything else (javascript:, data:) is dropped.
  function webLink(v) { return typeof v === 'string' && /^https?:\/\//i.test(v.trim()) ? v.trim() : ''; }

  var box = document.getElementById('vk-hub-notices');
  if (box) {
    send('GET', box.getAttribute('data-notices-url')).then(function (j) {
      var list = noticeList(j).filter(function (n) { return n && typeof n === 'object'; });
      var ul = box.querySelector('ul');
      list.forEach(function (n) {
        var title = String(firstText(n, ['title', 'name']));
        var body = String(firstText(n, ['summary', 'content', 'body', 'message']));
        if (!title && !body) return;
        var li = document.createElement('li');
        var head = document.createElement('div');
        head.className = 'hub-notice-head';
        var link = webLink(n.url || n.link);
        var t = document.createElement(link ? 'a' : 'strong');
        t.textContent = title || body;
        if (link) { t.href = link; t.target = '_blank'; t.rel = 'noopener noreferrer'; }
        head.appendChild(t);
        var when = dateText(firstText(n, ['date', 'published_at', 'created_at', 'time']));
        if (when) {
          var s = document.createElement('span');
          s.className = 'muted small';
          s.textContent = when;
          head.appendChild(s);
        }
        li.appendChild(head);
        if (title && body) {
          var p = document.createElement('div');
          p.className = 'muted small hub-notice-body';
          p.textContent = body;
          li.appendChild(p);
        }
        ul.appendChild(li);
      });
      if (ul.children.length) box.classList.remove('hidden');
    }).catch(function () {});
  }
})();
