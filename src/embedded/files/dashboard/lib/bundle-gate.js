'use strict';
// Starter-kit gate: which kits count as activated, and the pinned-apps document cut down to them.
// A kit is activated when its slug follows the kit rule and its activation marker
// <bundlesDir>/<slug>/.install-mode.json exists (the service's kit activation writes it).

const fs = require('fs');
const path = require('path');

const BUNDLE_SLUG_RE = /^[a-z0-9][a-z0-9-]{0,63}$/;

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function createBundleGate(bundlesDir) {
  function isBundleActivated(slug) {
    if (typeof slug !== 'string' || !BUNDLE_SLUG_RE.test(slug)) return false;
    try {
      fs.statSync(path.join(bundlesDir, slug, '.install-mode.json'));
      return true;
    } catch (_) {
      return false;
    }
  }

  function filterPinnedToActivated(payload) {
    if (!isPlainObject(payload)) return {};
    if (Array.isArray(payload.bundles)) {
      const kept = payload.bundles.filter((b) => isPlainObject(b) && isBundleActivated(b.slug));
      if (kept.length === 0) return {};
      const first = kept[0];
      return Object.assign({}, payload, {
        bundles: kept,
        bundle_slug: first.slug,
        bundle_name: first.name,
        bundle_slugs: kept.map((b) => b.slug),
        apps: Array.isArray(first.apps) ? first.apps : [],
        examples: Array.isArray(first.examples) ? first.examples : [],
      });
    }
    return isBundleActivated(payload.bundle_slug) ? payload : {};
  }

  return { isBundleActivated, filterPinnedToActivated };
}

module.exports = { createBundleGate, BUNDLE_SLUG_RE };
