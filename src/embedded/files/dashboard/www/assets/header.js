/* Makes the element with id "app-header" the sticky app toolbar once the page has loaded. */
window.addEventListener('load', function () {
  var el = document.getElementById('app-header');
  if (el) el.classList.add('vandu-app-toolbar');
});
