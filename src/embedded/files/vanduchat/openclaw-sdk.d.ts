// OpenClaw's plugin SDK is loaded at run time from the gateway's own install (esbuild leaves
// "openclaw/*" external); for the type check its modules are untyped.
declare module "openclaw/plugin-sdk/*";
