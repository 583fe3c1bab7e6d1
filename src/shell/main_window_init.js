// Marks the main page as running in the desktop application and stamps the running version
// into it. The placeholder string below is replaced with the version, reduced to [0-9A-Za-z+-.].
(function () {
  var version = "__DESKTOP_VERSION__";
  function mark() {
    var root = document.documentElement;
    if (!root) return;
    root.setAttribute("data-desktop", "");
    root.setAttribute("data-desktop-version", version);
  }
  mark();
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", mark, { once: true });
  }
})();
