// Sends qualifying link clicks of the top-level page to the system's handler instead of a new
// web view: primary button, no Meta/Alt, an <a> with an address on the click's composed path,
// and either target="_blank" or Ctrl/Shift held. Only http:, https:, mailto: and tel: are sent.
(function () {
  if (window.top !== window) return;
  var protocols = { "http:": true, "https:": true, "mailto:": true, "tel:": true };
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = typeof e.composedPath === "function" ? e.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (n && typeof n.nodeName === "string" && n.nodeName.toUpperCase() === "A") {
        link = n;
        break;
      }
    }
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    var url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (_) {
      return;
    }
    if (!protocols[url.protocol]) return;
    e.preventDefault();
    var bridge = window.__TAMBLOR_INTERNALS__;
    if (bridge && typeof bridge.invoke === "function") {
      Promise.resolve(bridge.invoke("plugin:opener|open_url", { url: url.href })).catch(function () {});
    }
  });
})();
