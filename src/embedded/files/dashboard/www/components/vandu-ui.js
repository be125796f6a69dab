/* vandu-ui.js: web components for pages on this instance. Each element renders plain markup
 * styled with the brand's colours; texts from attributes are set as text, never as markup. */
(function () {
  'use strict';
  var BRAND = '#2e7d9e';
  var SAND = '#d4a76a';

  function h(tag, style, text) {
    var e = document.createElement(tag);
    if (style) e.style.cssText = style;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function json(el, name, fallback) {
    try {
      var v = JSON.parse(el.getAttribute(name) || 'null');
      return v === null ? fallback : v;
    } catch (e) {
      return fallback;
    }
  }
  function define(name, render) {
    if (customElements.get(name)) return;
    customElements.define(name, class extends HTMLElement {
      connectedCallback() {
        if (this._rendered) return;
        this._rendered = true;
        var kids = Array.prototype.slice.call(this.childNodes);
        render(this, kids);
      }
    });
  }
  function append(parent, nodes) { nodes.forEach(function (n) { parent.appendChild(n); }); }

  define('vandu-logo', function (el) {
    var a = h('a', 'display:inline-flex;align-items:center;gap:8px;text-decoration:none;color:' + BRAND + ';font:600 18px "Space Grotesk",sans-serif');
    a.href = el.getAttribute('href') || '/';
    var img = h('img');
    img.src = '/assets/icon.svg'; img.width = 28; img.height = 28; img.alt = '';
    a.appendChild(img);
    a.appendChild(h('span', '', el.getAttribute('text') || 'vandu'));
    el.appendChild(a);
  });

  define('vandu-button', function (el, kids) {
    var secondary = el.getAttribute('variant') === 'secondary';
    var b = h(el.getAttribute('href') ? 'a' : 'button',
      'display:inline-block;padding:10px 18px;border-radius:12px;border:0;cursor:pointer;text-decoration:none;font:500 15px Inter,sans-serif;' +
      (secondary ? 'background:#e5e7eb;color:#111' : 'background:' + BRAND + ';color:#fff'));
    if (el.getAttribute('href')) b.href = el.getAttribute('href');
    el.textContent = '';
    append(b, kids);
    el.appendChild(b);
  });

  define('vandu-badge', function (el, kids) {
    var s = h('span', 'display:inline-block;padding:2px 10px;border-radius:999px;font-size:12px;background:' + SAND + ';color:#fff');
    el.textContent = '';
    append(s, kids);
    el.appendChild(s);
  });

  define('vandu-card', function (el, kids) {
    var c = h('div', 'background:#fff;border-radius:16px;padding:20px;box-shadow:0 4px 16px rgba(0,0,0,.06)');
    if (el.getAttribute('title')) c.appendChild(h('h3', 'margin:0 0 8px;font-family:"Space Grotesk",sans-serif', el.getAttribute('title')));
    el.textContent = '';
    append(c, kids);
    el.appendChild(c);
  });

  define('vandu-input', function (el) {
    var l = h('label', 'display:block;font-size:14px');
    l.appendChild(h('span', 'display:block;margin-bottom:4px', el.getAttribute('label') || ''));
    var i = h('input', 'width:100%;box-sizing:border-box;padding:10px;border:1px solid #ddd;border-radius:12px');
    i.type = el.getAttribute('type') || 'text';
    i.name = el.getAttribute('name') || '';
    i.placeholder = el.getAttribute('placeholder') || '';
    l.appendChild(i);
    el.appendChild(l);
  });

  define('vandu-pricing-table', function (el) {
    var grid = h('div', 'display:grid;grid-template-columns:repeat(auto-fit,minmax(200px,1fr));gap:12px');
    json(el, 'plans', []).forEach(function (p) {
      var c = h('div', 'background:#fff;border-radius:16px;padding:20px');
      c.appendChild(h('h3', 'margin:0', p.name));
      c.appendChild(h('p', 'font-size:28px;margin:8px 0;color:' + BRAND, p.price));
      var ul = h('ul', 'padding-left:18px');
      (p.features || []).forEach(function (f) { ul.appendChild(h('li', '', f)); });
      c.appendChild(ul);
      grid.appendChild(c);
    });
    el.appendChild(grid);
  });

  define('vandu-comparison-table', function (el) {
    var t = h('table', 'border-collapse:collapse;width:100%;background:#fff;border-radius:12px');
    var head = h('tr');
    head.appendChild(h('th', 'padding:8px', ''));
    json(el, 'columns', []).forEach(function (c) { head.appendChild(h('th', 'padding:8px;text-align:left', c)); });
    t.appendChild(head);
    json(el, 'rows', []).forEach(function (r) {
      var tr = h('tr');
      tr.appendChild(h('td', 'padding:8px;font-weight:600', r.label));
      (r.values || []).forEach(function (v) { tr.appendChild(h('td', 'padding:8px', v)); });
      t.appendChild(tr);
    });
    el.appendChild(t);
  });

  define('vandu-testimonials', function (el) {
    var grid = h('div', 'display:grid;grid-template-columns:repeat(auto-fit,minmax(240px,1fr));gap:12px');
    json(el, 'items', []).forEach(function (q) {
      var c = h('blockquote', 'margin:0;background:#fff;border-radius:16px;padding:20px');
      c.appendChild(h('p', 'margin:0 0 8px;font-style:italic', '“' + (q.quote || '') + '”'));
      c.appendChild(h('cite', 'color:#6b7280', q.author || ''));
      grid.appendChild(c);
    });
    el.appendChild(grid);
  });

  define('vandu-faq', function (el) {
    json(el, 'items', []).forEach(function (f) {
      var d = h('details', 'background:#fff;border-radius:12px;padding:12px;margin:8px 0');
      d.appendChild(h('summary', 'cursor:pointer;font-weight:600', f.q));
      d.appendChild(h('p', '', f.a));
      el.appendChild(d);
    });
  });

  define('vandu-feature-grid', function (el) {
    var grid = h('div', 'display:grid;grid-template-columns:repeat(auto-fit,minmax(200px,1fr));gap:12px');
    json(el, 'items', []).forEach(function (f) {
      var c = h('div', 'background:#fff;border-radius:16px;padding:20px');
      c.appendChild(h('div', 'font-size:28px', f.icon || ''));
      c.appendChild(h('h3', 'margin:8px 0 4px', f.title));
      c.appendChild(h('p', 'margin:0;color:#6b7280', f.text));
      grid.appendChild(c);
    });
    el.appendChild(grid);
  });

  function ctaBlock(el, big) {
    var s = h('section', 'text-align:center;padding:' + (big ? '64px' : '40px') + ' 16px;border-radius:16px;background:' + (big ? '#eef6f9' : BRAND) + ';color:' + (big ? '#111' : '#fff'));
    s.appendChild(h(big ? 'h1' : 'h2', 'font-family:"Space Grotesk",sans-serif;margin:0 0 8px', el.getAttribute('title') || ''));
    if (el.getAttribute('subtitle')) s.appendChild(h('p', 'margin:0 0 16px', el.getAttribute('subtitle')));
    if (el.getAttribute('cta')) {
      var a = h('a', 'display:inline-block;padding:12px 20px;border-radius:12px;text-decoration:none;background:' + (big ? BRAND : '#fff') + ';color:' + (big ? '#fff' : BRAND), el.getAttribute('cta'));
      a.href = el.getAttribute('href') || '#';
      s.appendChild(a);
    }
    el.appendChild(s);
  }
  define('vandu-cta-section', function (el) { ctaBlock(el, false); });
  define('vandu-hero', function (el) { ctaBlock(el, true); });

  define('vandu-waitlist-form', function (el) {
    var f = h('form', 'display:flex;gap:8px;flex-wrap:wrap');
    var i = h('input', 'flex:1;min-width:200px;padding:10px;border:1px solid #ddd;border-radius:12px');
    i.type = 'email'; i.name = 'email'; i.required = true; i.placeholder = el.getAttribute('placeholder') || 'you@example.com';
    var b = h('button', 'padding:10px 18px;border:0;border-radius:12px;background:' + BRAND + ';color:#fff;cursor:pointer', el.getAttribute('button') || 'Join the waitlist');
    b.type = 'submit';
    var msg = h('p', 'width:100%;margin:4px 0 0');
    f.appendChild(i); f.appendChild(b); f.appendChild(msg);
    f.addEventListener('submit', function (e) {
      e.preventDefault();
      fetch(el.getAttribute('action') || '', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email: i.value })
      }).then(function (r) {
        msg.textContent = r.ok ? 'Thanks — you are on the list!' : 'Something went wrong, please try again.';
        if (r.ok) i.value = '';
      }).catch(function () { msg.textContent = 'Something went wrong, please try again.'; });
    });
    el.appendChild(f);
  });

  define('vandu-stats-row', function (el) {
    var row = h('div', 'display:flex;gap:24px;flex-wrap:wrap;justify-content:center');
    json(el, 'items', []).forEach(function (s) {
      var c = h('div', 'text-align:center');
      c.appendChild(h('div', 'font:700 28px "Space Grotesk",sans-serif;color:' + BRAND, s.value));
      c.appendChild(h('div', 'color:#6b7280', s.label));
      row.appendChild(c);
    });
    el.appendChild(row);
  });

  define('vandu-footer', function (el) {
    el.appendChild(h('footer', 'text-align:center;color:#6b7280;padding:24px;font-size:14px', el.getAttribute('text') || 'Made with vandu'));
  });

  define('vandu-app-card', function (el) {
    var a = h('a', 'display:block;background:#fff;border-radius:16px;padding:16px;text-decoration:none;color:inherit;border-top:4px solid ' + SAND);
    a.href = el.getAttribute('href') || '#';
    a.appendChild(h('div', 'font-size:28px', el.getAttribute('icon') || '📦'));
    a.appendChild(h('h3', 'margin:8px 0 4px', el.getAttribute('name') || ''));
    a.appendChild(h('p', 'margin:0;color:#6b7280', el.getAttribute('description') || ''));
    el.appendChild(a);
  });
})();
