// The page's client script: tabs, routes and a toast. Call the app's API with relative paths
// (fetch('api/items')), so requests stay under /apps/<name>/.
(function () {
  'use strict';

  const toastEl = document.getElementById('toast');
  let toastTimer = null;

  function toast(message, ms) {
    if (!toastEl) return;
    toastEl.textContent = message;
    toastEl.classList.remove('hidden');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => toastEl.classList.add('hidden'), ms || 2000);
  }
  window.toast = toast;

  function setActiveTab(tab) {
    document.querySelectorAll('[data-tab]').forEach((el) => {
      const active = el.getAttribute('data-tab') === tab;
      el.classList.toggle('text-sky-700', active);
      el.classList.toggle('text-slate-400', !active);
      el.setAttribute('aria-current', active ? 'page' : 'false');
    });
  }

  function renderHome() {
    // Load and show the app's data here, e.g. fetch('api/items').then((r) => r.json()).
  }

  function renderAdd() {
    // Show the form for a new entry here.
  }

  function renderSettings() {
    // Show settings and information here.
  }

  Router.route('/', () => {
    setActiveTab('home');
    renderHome();
  });
  Router.route('/add', () => {
    setActiveTab('add');
    renderAdd();
  });
  Router.route('/settings', () => {
    setActiveTab('settings');
    renderSettings();
  });
  Router.fallback = () => Router.navigate('/');

  document.querySelectorAll('nav [data-tab]').forEach((btn) => {
    btn.addEventListener('click', () => {
      const tab = btn.getAttribute('data-tab');
      Router.navigate(tab === 'home' ? '/' : '/' + tab);
    });
  });

  const cta = document.querySelector('[data-test="empty-cta"]');
  if (cta) cta.addEventListener('click', () => Router.navigate('/add'));

  window.addEventListener('load', () => {
    if (window.lucide) window.lucide.createIcons();
    Router.start();
  });
})();
