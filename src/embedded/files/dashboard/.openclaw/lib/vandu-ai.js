/* vandu-ai.js: AI calls for the apps on this instance, through the dashboard's per-app proxy.
 *
 *   <meta name="vandu-ai-app" content="notes">
 *   <meta name="vandu-ai-token" content="…">
 *   <script src="/_/lib/vandu-ai.js"></script>
 *   const reply = await window.vandu.ai.chat({ messages: [{ role: 'user', content: 'Hi' }] });
 *
 * Served by the dashboard server at /_/lib/vandu-ai.js, so every app loads the same copy.
 */
(function (root) {
  'use strict';

  // ---- Errors -----------------------------------------------------------------------------------

  class VanduAIError extends Error {
    constructor(message, status) {
      super(message);
      this.name = 'VanduAIError';
      this.status = status === undefined ? 0 : status;
    }
  }
  class VanduAINotAvailableError extends VanduAIError {
    constructor(app) {
      super('AI is not enabled for this app. The owner can enable it with: vandu app ai generate ' + (app || '<app>'), 0);
      this.name = 'VanduAINotAvailableError';
    }
  }
  class VanduAINotAuthenticatedError extends VanduAIError {
    constructor() {
      super('AI token invalid or revoked.', 401);
      this.name = 'VanduAINotAuthenticatedError';
    }
  }
  class VanduAIBudgetExhaustedError extends VanduAIError {
    constructor() {
      super('AI spending cap reached.', 402);
      this.name = 'VanduAIBudgetExhaustedError';
    }
  }
  class VanduAIRateLimitedError extends VanduAIError {
    constructor(retryAfter) {
      super('Rate limited; try again later.', 429);
      this.name = 'VanduAIRateLimitedError';
      this.retryAfter = retryAfter;
    }
  }

  // ---- Markdown ---------------------------------------------------------------------------------

  function escapeHtml(s) {
    return String(s)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function safeUrl(url) {
    // The URL arrives escaped; only http(s) and mailto addresses are kept.
    const raw = url.replace(/&amp;/g, '&').replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>');
    if (!/^(https?:\/\/|mailto:)/i.test(raw)) return '#';
    return escapeHtml(raw.replace(/"/g, '%22').replace(/'/g, '%27'));
  }

  function renderInline(text) {
    const codes = [];
    let s = String(text).replace(/`([^`\n]+)`/g, function (_, code) {
      codes.push('<code>' + escapeHtml(code) + '</code>');
      return '\u0000' + (codes.length - 1) + '\u0000';
    });
    s = escapeHtml(s);
    s = s.replace(/\[([^\]\n]*)\]\(((?:[^()\s]|\([^()\s]*\))*)\)/g, function (_, label, url) {
      const href = safeUrl(url);
      if (href === '#') return '<a href="#">' + label + '</a>';
      return '<a href="' + href + '" target="_blank" rel="noopener noreferrer">' + label + '</a>';
    });
    s = s.replace(/\*\*([^\n]+?)\*\*/g, '<strong>$1</strong>');
    s = s.replace(/__([^\n]+?)__/g, '<strong>$1</strong>');
    s = s.replace(/\*([^*\n]+?)\*/g, '<em>$1</em>');
    s = s.replace(/(^|[^A-Za-z0-9_])_([^_\n]+?)_(?![A-Za-z0-9_])/g, '$1<em>$2</em>');
    return s.replace(/\u0000(\d+)\u0000/g, function (_, i) {
      return codes[Number(i)];
    });
  }

  const FENCE_RE = /^```/;
  const HEADING_RE = /^(#{1,6}) (.*)$/;
  const UL_RE = /^[-*+] (.*)$/;
  const OL_RE = /^\d+[.)] (.*)$/;
  const RULE_RE = /^(?:-{3,}|\*{3,}|_{3,})\s*$/;

  function renderMarkdown(text) {
    if (typeof text !== 'string' || text === '') return '';
    const lines = text.replace(/\r\n/g, '\n').split('\n');
    const blocks = [];
    let list = null; // { tag, items }
    const closeList = function () {
      if (list) {
        blocks.push('<' + list.tag + '>' + list.items.map(function (i) { return '<li>' + i + '</li>'; }).join('') + '</' + list.tag + '>');
        list = null;
      }
    };
    const startsBlock = function (l) {
      return FENCE_RE.test(l) || HEADING_RE.test(l) || UL_RE.test(l) || OL_RE.test(l) || l.startsWith('>');
    };
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      if (FENCE_RE.test(line)) {
        closeList();
        const body = [];
        i++;
        while (i < lines.length && !FENCE_RE.test(lines[i])) body.push(lines[i++]);
        i++;
        blocks.push('<pre><code>' + escapeHtml(body.join('\n')) + '</code></pre>');
        continue;
      }
      let m = HEADING_RE.exec(line);
      if (m) {
        closeList();
        const level = m[1].length;
        blocks.push('<h' + level + '>' + renderInline(m[2].replace(/\s*#+\s*$/, '')) + '</h' + level + '>');
        i++;
        continue;
      }
      if (line.startsWith('>')) {
        closeList();
        const quote = [];
        while (i < lines.length && lines[i].startsWith('>')) quote.push(lines[i++].replace(/^>\s?/, ''));
        blocks.push('<blockquote>' + renderInline(quote.join(' ')) + '</blockquote>');
        continue;
      }
      m = UL_RE.exec(line);
      const o = m ? null : OL_RE.exec(line);
      if (m || o) {
        const tag = m ? 'ul' : 'ol';
        if (list && list.tag !== tag) closeList();
        if (!list) list = { tag: tag, items: [] };
        list.items.push(renderInline((m || o)[1]));
        i++;
        continue;
      }
      if (RULE_RE.test(line)) {
        closeList();
        blocks.push('<hr>');
        i++;
        continue;
      }
      if (line.trim() === '') {
        closeList();
        i++;
        continue;
      }
      closeList();
      const para = [line];
      i++;
      while (i < lines.length && lines[i].trim() !== '' && !startsBlock(lines[i])) para.push(lines[i++]);
      blocks.push('<p>' + renderInline(para.join(' ')) + '</p>');
    }
    closeList();
    return blocks.join('\n');
  }

  // ---- Calls ------------------------------------------------------------------------------------

  function meta(name) {
    if (typeof document === 'undefined') return '';
    const el = document.querySelector('meta[name="' + name + '"]');
    return el ? el.getAttribute('content') || '' : '';
  }
  const token = meta('vandu-ai-token');
  const appName = meta('vandu-ai-app');

  async function call(path, body, options) {
    if (!token) throw new VanduAINotAvailableError(appName);
    const isForm = typeof FormData !== 'undefined' && body instanceof FormData;
    const headers = { Authorization: 'Bearer ' + token };
    if (!isForm) headers['Content-Type'] = 'application/json';
    const init = Object.assign(
      { method: 'POST', credentials: 'include', headers: headers, body: isForm ? body : JSON.stringify(body || {}) },
      options || {},
    );
    const res = await fetch('/api/_vandu/' + encodeURIComponent(appName) + '/' + path, init);
    if (res.status === 401) throw new VanduAINotAuthenticatedError();
    if (res.status === 402) throw new VanduAIBudgetExhaustedError();
    if (res.status === 429) throw new VanduAIRateLimitedError(parseInt(res.headers.get('Retry-After') || '0', 10) || 0);
    if (!res.ok) throw new VanduAIError('AI call failed: ' + res.status, res.status);
    return res;
  }

  async function transcribeRaw(audioOrForm) {
    let form = audioOrForm;
    if (!(typeof FormData !== 'undefined' && audioOrForm instanceof FormData)) {
      form = new FormData();
      form.append('model', 'vandu-ai-transcribe');
      form.append('file', audioOrForm, 'audio.webm');
    }
    return (await call('transcribe', form)).json();
  }

  const ai = {
    isAvailable: function () { return token !== ''; },
    app: appName,
    renderMarkdown: renderMarkdown,
    chat: async function (body) { return (await call('chat', body)).json(); },
    chatStream: async function (body) { return call('chat', Object.assign({}, body, { stream: true })); },
    tts: async function (body) { return (await call('tts', body)).blob(); },
    transcribe: async function (audioOrForm) {
      const r = await transcribeRaw(audioOrForm);
      return (r && r.text) || '';
    },
    transcribeRaw: transcribeRaw,
    image: async function (body) { return (await call('image', body)).json(); },
    Errors: {
      VanduAIError: VanduAIError,
      VanduAINotAvailableError: VanduAINotAvailableError,
      VanduAINotAuthenticatedError: VanduAINotAuthenticatedError,
      VanduAIBudgetExhaustedError: VanduAIBudgetExhaustedError,
      VanduAIRateLimitedError: VanduAIRateLimitedError,
    },
  };

  root.vandu = Object.assign(root.vandu || {}, { ai: ai });
  if (typeof module !== 'undefined' && module.exports) module.exports = { renderMarkdown: renderMarkdown };
})(typeof window !== 'undefined' ? window : globalThis);
