'use strict';
// renderMarkdown of the browser AI library as a pure function (the file also loads under Node).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { renderMarkdown } = require(process.env.VANDU_AI_JS);

test('renderMarkdown', () => {
  const cases = [
    ['', ''],
    [null, ''],
    ['[x](javascript:alert(1))', '<p><a href="#">x</a></p>'],
    ['[x](JAVASCRIPT:alert(1))', '<p><a href="#">x</a></p>'],
    ['[site](https://example.com/a?b=1&c=2)', '<p><a href="https://example.com/a?b=1&amp;c=2" target="_blank" rel="noopener noreferrer">site</a></p>'],
    ['[mail](MAILTO:a@b.c?subject="hi\')', '<p><a href="MAILTO:a@b.c?subject=%22hi%27" target="_blank" rel="noopener noreferrer">mail</a></p>'],
    ['snake_case_word', '<p>snake_case_word</p>'],
    ['an _em_ word', '<p>an <em>em</em> word</p>'],
    ['**bold** and __bold__ and *it*', '<p><strong>bold</strong> and <strong>bold</strong> and <em>it</em></p>'],
    ['```\n<script>alert(1)</script>\n```', '<pre><code>&lt;script&gt;alert(1)&lt;/script&gt;</code></pre>'],
    ['`<b>` & "q" \'s\'', '<p><code>&lt;b&gt;</code> &amp; &quot;q&quot; &#39;s&#39;</p>'],
    ['<img src=x onerror=alert(1)>', '<p>&lt;img src=x onerror=alert(1)&gt;</p>'],
    ['## Title ##', '<h2>Title</h2>'],
    ['> a\n> b', '<blockquote>a b</blockquote>'],
    ['- a\n* b\n1. c\n2) d', '<ul><li>a</li><li>b</li></ul>\n<ol><li>c</li><li>d</li></ol>'],
    ['one\ntwo\n---\nthree', '<p>one two --- three</p>'],
    ['---', '<hr>'],
    ['para\r\n- item', '<p>para</p>\n<ul><li>item</li></ul>'],
    ['```\nunclosed', '<pre><code>unclosed</code></pre>'],
  ];
  for (const [input, want] of cases) assert.equal(renderMarkdown(input), want, JSON.stringify(input));
});
