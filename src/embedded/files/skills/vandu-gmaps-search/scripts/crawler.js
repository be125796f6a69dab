// The browser side of the Maps search: open the results list for a query, scroll it until
// enough places are listed, read each card, and optionally open each place for its phone and
// website. The browser comes from `vandu browser ensure -q`.
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const MAX_PLACES = 60;

// The vandu executable: $VANDU_BIN, else ~/.local/bin/vandu when present, else the search path.
function vanduBin() {
  if (process.env.VANDU_BIN) return process.env.VANDU_BIN;
  const local = path.join(os.homedir(), '.local', 'bin', 'vandu');
  return fs.existsSync(local) ? local : 'vandu';
}

function chromiumPath() {
  const out = execFileSync(vanduBin(), ['browser', 'ensure', '-q'], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'inherit'],
    timeout: 6 * 60 * 1000,
  });
  const bin = out.trim().split('\n').pop();
  if (!bin) throw new Error('vandu browser ensure printed no browser path');
  return bin;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// "…/@52.5200,13.4050,15z…" or "…!3d52.52!4d13.405…" in a place URL.
function coordsFromURL(url) {
  let m = /!3d(-?\d+(?:\.\d+)?)!4d(-?\d+(?:\.\d+)?)/.exec(url);
  if (!m) m = /@(-?\d+(?:\.\d+)?),(-?\d+(?:\.\d+)?)/.exec(url);
  return m ? { lat: Number(m[1]), lng: Number(m[2]) } : { lat: null, lng: null };
}

// Accepts the consent page some regions show before Maps.
async function acceptConsent(page) {
  try {
    const button = await page.$('form[action*="consent"] button, button[aria-label*="Accept"]');
    if (button) {
      await button.click();
      await page.waitForNavigation({ waitUntil: 'networkidle2', timeout: 15000 }).catch(() => {});
    }
  } catch (e) {
    // no consent page
  }
}

async function readCards(page) {
  return page.$$eval('div[role="feed"] > div', (nodes) => {
    const out = [];
    for (const node of nodes) {
      const link = node.querySelector('a[href*="/maps/place/"]');
      if (!link) continue;
      const name = link.getAttribute('aria-label') || '';
      const ratingEl = node.querySelector('span[role="img"][aria-label]');
      const label = ratingEl ? ratingEl.getAttribute('aria-label') : '';
      const nums = (label.match(/[\d.,]+/g) || []).map((s) => s.replace(/[.,](?=\d{3}\b)/g, '').replace(',', '.'));
      const lines = Array.from(node.querySelectorAll('div.W4Efsd span'))
        .map((s) => s.innerText.trim())
        .filter((s) => s && s !== '·');
      out.push({
        name,
        rating: nums.length > 0 ? Number(nums[0]) : null,
        reviews: nums.length > 1 ? Number(nums[1]) : null,
        category: lines[0] || '',
        address: lines.find((s, i) => i > 0 && /\d/.test(s)) || '',
        url: link.href,
      });
    }
    return out;
  });
}

async function readDetails(page, url) {
  await page.goto(url, { waitUntil: 'networkidle2', timeout: 30000 });
  await sleep(800);
  return page.evaluate(() => {
    const phone = document.querySelector('button[data-item-id^="phone"]');
    const site = document.querySelector('a[data-item-id="authority"]');
    return {
      phone: phone ? (phone.getAttribute('aria-label') || '').replace(/^[^:]*:\s*/, '') : '',
      website: site ? site.href : '',
    };
  });
}

// Runs one search; returns at most `max` places.
async function searchPlaces(query, { max = 20, lang = 'en', details = false } = {}) {
  let puppeteer;
  try {
    puppeteer = require('puppeteer-core');
  } catch (e) {
    throw new Error('puppeteer-core is not installed: run `npm install` in ' + path.dirname(__dirname));
  }
  const limit = Math.max(1, Math.min(MAX_PLACES, Number(max) || 20));
  const browser = await puppeteer.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--no-sandbox', '--disable-setuid-sandbox', '--disable-dev-shm-usage', '--disable-gpu', `--lang=${lang}`],
  });
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1366, height: 900 });
    const url = `https://www.google.com/maps/search/${encodeURIComponent(query)}?hl=${encodeURIComponent(lang)}`;
    await page.goto(url, { waitUntil: 'networkidle2', timeout: 45000 });
    await acceptConsent(page);
    await page.waitForSelector('div[role="feed"]', { timeout: 20000 }).catch(() => {});

    let places = await readCards(page);
    for (let round = 0; places.length < limit && round < 15; round++) {
      const before = places.length;
      await page.evaluate(() => {
        const feed = document.querySelector('div[role="feed"]');
        if (feed) feed.scrollBy(0, feed.scrollHeight);
      });
      await sleep(1500);
      places = await readCards(page);
      if (places.length === before && round > 2) break;
    }
    places = places.slice(0, limit).map((p) => Object.assign(p, coordsFromURL(p.url)));
    if (details) {
      for (const p of places) {
        try {
          Object.assign(p, await readDetails(page, p.url));
        } catch (e) {
          Object.assign(p, { phone: '', website: '' });
        }
      }
    }
    return places;
  } finally {
    await browser.close();
  }
}

module.exports = { searchPlaces, coordsFromURL };
