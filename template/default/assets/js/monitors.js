/* The monitor dialog: "Add" resets it, "Edit" fills it from the button's data attributes
   and sends a PUT to the monitor's address instead of the POST. */
(function () {
  'use strict';
  var form = document.getElementById('vk-monitor-form');
  if (!form) return;
  var title = document.getElementById('vk-monitor-title');
  function field(name) { return form.querySelector('[name="' + name + '"]'); }
  document.addEventListener('click', function (ev) {
    var add = ev.target.closest('[data-monitor-add]');
    var edit = ev.target.closest('[data-monitor-edit]');
    if (!add && !edit) return;
    form.reset();
    var msg = form.querySelector('[data-form-msg]');
    if (msg) msg.classList.add('hidden');
    if (add) {
      form.setAttribute('action', form.getAttribute('data-action-add'));
      form.setAttribute('data-method', 'POST');
      title.textContent = title.getAttribute('data-title-add');
    } else {
      var d = edit.dataset;
      form.setAttribute('action', d.monitorEdit);
      form.setAttribute('data-method', 'PUT');
      title.textContent = title.getAttribute('data-title-edit');
      field('name').value = d.name || '';
      field('url').value = d.url || '';
      field('method').value = d.method || 'GET';
      field('interval_sec').value = d.interval || field('interval_sec').value;
      field('timeout_sec').value = d.timeout || field('timeout_sec').value;
      field('expected_status').value = d.expected || 200;
      field('follow_redirects').checked = d.follow === '1';
    }
    document.getElementById('vk-monitor-modal').classList.add('open');
  });
})();
