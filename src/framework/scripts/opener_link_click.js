// The URL-opening plug-in's link-click script, added to the top-level page of every web view.
// A qualifying click on a link (a new-window link, or any link with Ctrl or Shift held) to a
// web, mail or telephone address is handed to the system's handler instead of the web view;
// every other click goes on as the page made it. The call is not awaited: the plug-in's
// answer (or its refusal by the capability grants) changes nothing on the page.
(function () {
  if (window.top !== window.self) return;  // embedded frames keep their own clicks
  var OPENED = ["http:", "https:", "mailto:", "tel:"];

  function nearestLink(event) {
    var path = typeof event.composedPath === "function" ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && typeof node.nodeName === "string" && node.nodeName.toUpperCase() === "A") return node;
    }
    return null;
  }

  function invoke(cmd, args) {
    var bridge = window.__TAMBLOR_INTERNALS__;
    if (!bridge || typeof bridge.invoke !== "function") return;
    try {
      var pending = bridge.invoke(cmd, args);
      if (pending && typeof pending.catch === "function") pending.catch(function () {});
    } catch (e) {
      // nothing to do: the click is cancelled either way
    }
  }

  window.addEventListener("click", function (event) {
    if (event.defaultPrevented) return;
    if (event.button !== 0 || event.metaKey || event.altKey) return;
    var link = nearestLink(event);
    if (!link || !link.href) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try {
      url = new URL(link.href);
    } catch (e) {
      return;
    }
    if (OPENED.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href });
  });
})();
