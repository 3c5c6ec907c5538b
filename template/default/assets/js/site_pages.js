/* The site-pages editor: a live preview of the page body, cleaned by the same rules the
   public page applies, shown in a frame where nothing can run; confirmation of reset and
   delete; the tab of the edited page kept in view; a warning before leaving unsaved edits. */
(function () {
  "use strict";

  var TAGS = "script|iframe|object|embed|form|link|meta|base";
  var OPENING = new RegExp("<\\s*(" + TAGS + ")\\b[^>]*>", "gi");
  var CLOSING = new RegExp("</\\s*(" + TAGS + ")\\s*>", "gi");
  var HANDLER = /(?:[\s\/]+|(["']))on[a-z]+\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+)/gi;
  var SCRIPT_URL = /(href|src)\s*=\s*(?:"[^"]*javascript:[^"]*"|'[^']*javascript:[^']*')/gi;

  function clean(html) {
    return html.replace(OPENING, "").replace(CLOSING, "").replace(HANDLER, "$1")
      .replace(SCRIPT_URL, '$1="#"').trim();
  }

  function escapeHTML(s) {
    return s.replace(/[&<>"']/g, function (c) {
      return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
    });
  }

  function setUpPreview(form) {
    var title = form.querySelector("[name=field_page_title]");
    var body = form.querySelector("[name=field_page_body]");
    var frame = form.querySelector("[data-sp-preview]");
    if (!title || !body || !frame) return;
    var timer = 0;
    // The frame runs no script (sandbox without allow-scripts); this page fills it.
    function paint() {
      var doc = frame.contentDocument;
      var article = doc && doc.getElementById("sp-article");
      if (!article) return;
      article.innerHTML = "<h1>" + escapeHTML(title.value.trim() || title.placeholder) + "</h1>" +
        clean(body.value);
    }
    frame.addEventListener("load", paint);
    var sheets = (frame.getAttribute("data-css") || "").split(/\s+/).filter(Boolean)
      .map(function (href) { return '<link rel="stylesheet" href="' + escapeHTML(href) + '">'; });
    frame.srcdoc = '<!DOCTYPE html><html><head><meta charset="utf-8">' + sheets.join("") +
      "<style>body{display:block;min-height:0;background:#fff;padding:16px 18px}" +
      ".site-page{max-width:none}</style></head><body>" +
      '<article class="prose site-page" id="sp-article"></article></body></html>';
    function later() {
      clearTimeout(timer);
      timer = setTimeout(paint, 150);
    }
    title.addEventListener("input", later);
    body.addEventListener("input", later);
  }

  function guardUnsaved(form) {
    var dirty = false;
    form.addEventListener("input", function () { dirty = true; });
    form.addEventListener("submit", function () { dirty = false; });
    window.addEventListener("beforeunload", function (e) {
      if (!dirty) return;
      e.preventDefault();
      e.returnValue = "";
    });
  }

  // On a narrow screen the tab of the page being edited may sit beyond the visible strip.
  document.querySelectorAll("[data-sp-tabs]").forEach(function (tabs) {
    var active = tabs.querySelector("a.active");
    if (active && tabs.scrollWidth > tabs.clientWidth) {
      tabs.scrollLeft = active.offsetLeft - (tabs.clientWidth - active.offsetWidth) / 2;
    }
  });
  document.querySelectorAll("[data-sp-editor]").forEach(function (form) {
    setUpPreview(form);
    guardUnsaved(form);
  });
  document.querySelectorAll("button[data-confirm]").forEach(function (button) {
    button.addEventListener("click", function (e) {
      if (!window.confirm(button.getAttribute("data-confirm"))) e.preventDefault();
    });
  });
})();
