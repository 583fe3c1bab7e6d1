// Run in the migration source window each time a page has loaded: a page that is not the
// service's migration page (no element "identity", for instance a login page) is reported
// as a failure to the control page. Without the command bridge there is nobody to tell.
(function () {
  try {
    if (document.getElementById("identity")) return;
    var internals = window.__TAMBLOR_INTERNALS__;
    if (!internals || typeof internals.invoke !== "function") return;
    internals.invoke("desktop_migration_source_progress", { failed: true }).catch(function () {});
  } catch (e) {}
})();
