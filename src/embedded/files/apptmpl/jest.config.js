module.exports = {
  testEnvironment: 'node',
  testTimeout: 30000,
  verbose: true,
  // Keep this list empty: the smoke test guards the page against absolute /api/ paths and must
  // always run.
  testPathIgnorePatterns: [],
};
