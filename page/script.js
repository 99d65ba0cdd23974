// Placeholder page: shows which view the address asks for and that the backend answers.
(function () {
  const status = document.getElementById("status");
  const view = location.hash.replace(/^#/, "") || "main";
  status.textContent = view;
  if (window.__BRENNOAK__) {
    window.__BRENNOAK__.invoke("app_state", {}).then(function () {
      status.textContent = view + " ready";
    }, function (e) {
      status.textContent = view + ": " + e;
    });
  }
})();
