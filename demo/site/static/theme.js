// Runs before the page is drawn, so a night page never flashes light. The theme is the
// site's own choice, kept in this browser: "night" or "cozy".
(function () {
  'use strict';
  var theme = 'cozy';
  try {
    if (localStorage.getItem('cvl-demo-theme') === 'night') theme = 'night';
  } catch (e) {
    // Storage refused (private mode): the light theme.
  }
  document.documentElement.setAttribute('data-theme', theme);
})();
