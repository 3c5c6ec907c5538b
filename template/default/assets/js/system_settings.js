/* System settings: preview a chosen logo image, upload it, and put its address into the
   logo field; switching the logo type swaps the field between the text and the address. */
(function () {
  'use strict';
  var box = document.getElementById('vk-logo-upload');
  if (!box) return;
  var file = document.getElementById('ss-logo-file');
  var btn = document.getElementById('vk-logo-upload-btn');
  var preview = document.getElementById('vk-logo-preview');
  var noFile = box.querySelector('[data-no-file]');
  var msg = box.querySelector('[data-upload-msg]');
  var logo = document.getElementById('ss-logo');
  var type = document.getElementById('ss-logo-type');
  var maxBytes = parseInt(box.getAttribute('data-max-bytes'), 10) || 2097152;
  var allowed = /\.(png|jpe?g|gif|webp)$/i;
  var objectURL = null;
  var values = { text: logo.getAttribute('data-text-value') || '', image: logo.getAttribute('data-image-value') || '' };
  var shown = type.value === 'image' ? 'image' : 'text';

  function say(ok, text) {
    if (!text) { msg.className = 'hidden'; return; }
    msg.className = 'alert ' + (ok ? 'alert-success' : 'alert-danger') + ' sys-upload-msg';
    msg.textContent = text;
  }
  function show(src) {
    if (objectURL && src !== objectURL) { URL.revokeObjectURL(objectURL); objectURL = null; }
    if (src) { preview.src = src; preview.classList.remove('hidden'); noFile.classList.add('hidden'); }
    else { preview.removeAttribute('src'); preview.classList.add('hidden'); noFile.classList.remove('hidden'); }
  }

  type.addEventListener('change', function () {
    values[shown] = logo.value;
    shown = type.value === 'image' ? 'image' : 'text';
    logo.value = values[shown];
  });

  file.addEventListener('change', function () {
    say(true, '');
    btn.disabled = true;
    var f = file.files && file.files[0];
    if (!f) { show(values.image); return; }
    if (!allowed.test(f.name)) { say(false, box.getAttribute('data-msg-ext')); show(values.image); return; }
    if (f.size > maxBytes) { say(false, box.getAttribute('data-msg-too-large')); show(values.image); return; }
    objectURL = URL.createObjectURL(f);
    show(objectURL);
    btn.disabled = false;
  });

  btn.addEventListener('click', function () {
    var f = file.files && file.files[0];
    if (!f) { say(false, box.getAttribute('data-msg-select')); return; }
    var fd = new FormData();
    fd.append('logo', f);
    btn.disabled = true;
    say(true, box.getAttribute('data-msg-uploading'));
    fetch(box.getAttribute('data-url'), { method: 'POST', body: fd, credentials: 'same-origin', headers: { 'Accept': 'application/json', 'X-Requested-With': 'XMLHttpRequest' } })
      .then(function (r) {
        return r.text().then(function (t) {
          try { return JSON.parse(t); } catch (e) { return { success: false, message: r.status === 413 ? box.getAttribute('data-msg-too-large') : t }; }
        });
      })
      .then(function (j) {
        if (j.success && j.data && j.data.url) {
          values.image = j.data.url;
          type.value = 'image';
          if (shown === 'text') values.text = logo.value;
          shown = 'image';
          logo.value = j.data.url;
          show(j.data.url + '?v=' + Date.now());
          file.value = '';
        } else {
          btn.disabled = false;
        }
        say(!!j.success, j.message);
      })
      .catch(function () { btn.disabled = false; say(false, 'Network error'); });
  });
})();
