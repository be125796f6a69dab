// A small hash router: Router.route('/items/:id', handler), Router.fallback = fn,
// Router.navigate('/items/3'), Router.current(), Router.start().
(function () {
  'use strict';

  const routes = [];

  function compile(pattern) {
    const names = [];
    const parts = pattern.split('/').map((segment) => {
      const m = /^:([A-Za-z][A-Za-z0-9_]*)$/.exec(segment);
      if (m) {
        names.push(m[1]);
        return '([^/]+)';
      }
      return segment.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    });
    return { regex: new RegExp('^' + parts.join('/') + '$'), names };
  }

  function current() {
    let p = window.location.hash.replace(/^#/, '');
    if (!p.startsWith('/')) p = '/' + p;
    return p;
  }

  function resolve() {
    const p = current();
    for (const r of routes) {
      const m = r.regex.exec(p);
      if (!m) continue;
      const params = {};
      r.names.forEach((name, i) => {
        try {
          params[name] = decodeURIComponent(m[i + 1]);
        } catch (err) {
          params[name] = m[i + 1];
        }
      });
      try {
        r.handler(params, p);
      } catch (err) {
        console.error('route handler failed:', err);
      }
      return;
    }
    if (typeof Router.fallback === 'function') {
      try {
        Router.fallback(p);
      } catch (err) {
        console.error('fallback route failed:', err);
      }
    }
  }

  const Router = {
    fallback: null,
    route(pattern, handler) {
      routes.push(Object.assign(compile(pattern), { handler }));
      return Router;
    },
    navigate(p) {
      const target = '#' + (p.startsWith('/') ? p : '/' + p);
      if (window.location.hash === target) {
        resolve();
      } else {
        window.location.hash = target;
      }
    },
    current,
    start() {
      window.addEventListener('hashchange', resolve);
      if (document.readyState === 'loading') {
        document.addEventListener('DOMContentLoaded', resolve, { once: true });
      } else {
        resolve();
      }
    },
  };

  window.Router = Router;
})();
