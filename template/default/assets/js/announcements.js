// Announcement editor: the colour picker and the text field name one colour; the preview
// shows the title in it.
(function () {
  var picker = document.getElementById('an-color-picker');
  var text = document.getElementById('an-color');
  var clear = document.getElementById('an-color-clear');
  var preview = document.getElementById('an-color-preview');
  var title = document.getElementById('an-title');
  if (!picker || !text) return;
  var full = /^#[0-9a-f]{6}$/i, short = /^#[0-9a-f]{3}$/i;

  function normalised(v) {
    v = v.trim();
    if (full.test(v)) return v.toLowerCase();
    if (short.test(v)) return ('#' + v[1] + v[1] + v[2] + v[2] + v[3] + v[3]).toLowerCase();
    return '';
  }
  function showPreview() {
    if (!preview) return;
    var c = normalised(text.value);
    preview.style.color = c;
    if (title) preview.textContent = title.value.trim() || preview.getAttribute('data-empty');
  }
  picker.addEventListener('input', function () { text.value = picker.value; showPreview(); });
  text.addEventListener('input', function () {
    var c = normalised(text.value);
    if (c) picker.value = c;
    showPreview();
  });
  if (clear) clear.addEventListener('click', function () { text.value = ''; showPreview(); text.focus(); });
  if (title) title.addEventListener('input', showPreview);
})();
