/* The shared page header: <vandu-logo> and <vandu-header page-title="…" active="…">. */
(function () {
  'use strict';
  var COLORS = ['#2e7d9e', '#d4a76a', '#8b5cf6', '#10b981', '#f59e0b', '#ec4899', '#06b6d4', '#64748b'];
  var DEFAULT_ORIGIN = '@VANDU_SERVICE_ORIGIN@';

  function avatarColor(name) {
    var sum = 0;
    for (var i = 0; i < name.length; i++) sum += name.charCodeAt(i);
    return COLORS[sum % 8];
  }

  if (!customElements.get('vandu-logo')) {
    customElements.define('vandu-logo', class extends HTMLElement {
      connectedCallback() {
        this.innerHTML = '<a href="/" style="display:inline-flex;align-items:center;gap:8px;text-decoration:none;color:#2e7d9e;font:600 18px \'Space Grotesk\',sans-serif">' +
          '<img src="/assets/icon.svg" alt="" width="28" height="28"><span>vandu</span></a>';
      }
    });
  }

  if (!customElements.get('vandu-header')) {
    customElements.define('vandu-header', class extends HTMLElement {
      connectedCallback() {
        var title = this.getAttribute('page-title') || 'vandu';
        var active = this.getAttribute('active') || 'myvandu';
        var self = this;
        this.style.cssText = 'display:block;position:sticky;top:0;z-index:50;height:var(--vandu-nav-height,52px);background:#fff;border-bottom:1px solid #eee';
        this.innerHTML = '<nav style="display:flex;align-items:center;gap:16px;height:100%;padding:0 16px;font-family:Inter,system-ui,sans-serif">' +
          '<vandu-logo></vandu-logo><span class="vh-title" style="color:#6b7280"></span><span style="flex:1"></span>' +
          '<a data-nav="chat">Chat</a><a data-nav="prompts">Prompts</a><a data-nav="account">Account</a>' +
          '<span class="vh-user" style="position:relative"></span></nav>';
        this.querySelector('.vh-title').textContent = title;
        this.render(DEFAULT_ORIGIN, null, false, active);
        fetch('/api/auth/check', { credentials: 'same-origin' }).then(function (r) { return r.json(); })
          .then(function (s) { self.render(s.idpBaseUrl || DEFAULT_ORIGIN, s.authenticated ? s.username : null, s.ssoEnabled, active); })
          .catch(function () {});
      }

      render(origin, username, sso, active) {
        var base = String(origin).replace(/\/+$/, '');
        var paths = { chat: '/home', prompts: '/prompts', account: '/settings' };
        this.querySelectorAll('a[data-nav]').forEach(function (a) {
          var key = a.getAttribute('data-nav');
          a.href = base + paths[key];
          a.style.cssText = 'text-decoration:none;color:' + (key === active ? '#2e7d9e' : '#374151');
        });
        var slot = this.querySelector('.vh-user');
        slot.textContent = '';
        if (!username) return;
        var avatar = document.createElement('button');
        avatar.textContent = username.slice(0, 2).toUpperCase();
        avatar.style.cssText = 'width:32px;height:32px;border-radius:50%;border:0;color:#fff;cursor:pointer;background:' + avatarColor(username);
        var menu = document.createElement('div');
        menu.hidden = true;
        menu.style.cssText = 'position:absolute;right:0;top:40px;background:#fff;border-radius:12px;box-shadow:0 8px 24px rgba(0,0,0,.12);padding:8px;min-width:200px';
        var items = [];
        if (!sso) items.push(['my vandu settings', '/profile/']);
        items.push(['Public Profile', base + '/creators/edit'], ['Send Feedback', base + '/feedback'], ['Logout', null]);
        items.forEach(function (it) {
          var a = document.createElement('a');
          a.textContent = it[0];
          a.href = it[1] || '#';
          a.style.cssText = 'display:block;padding:8px;color:#111;text-decoration:none';
          if (!it[1]) {
            a.addEventListener('click', function (e) {
              e.preventDefault();
              fetch('/api/auth/logout', { method: 'POST', credentials: 'same-origin' }).catch(function () {})
                .then(function () { location.href = '/login/'; });
            });
          }
          menu.appendChild(a);
        });
        avatar.addEventListener('click', function () { menu.hidden = !menu.hidden; });
        slot.appendChild(avatar);
        slot.appendChild(menu);
      }
    });
  }
})();
