/*
 * Builds the Python programs that read and edit OpenClaw's audio settings, and decodes what they
 * print. Each program is plain text: a shared prelude of helpers, then the key lookup where it is
 * needed, then a short body. Bodies that edit a file take its lock before loading it and hold the
 * lock until the process ends, so another writer that takes the lock cannot slip in between load
 * and save. Results come back through standard output, as a word, a line starting with "ERROR:" or
 * one JSON object, which the functions at the end take apart.
 */
#include "base/json.hpp"
#include "openclaw/transcription.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "buildinfo.hpp"

namespace vandu::openclaw {

VANDU_JSON_CODEC(TranscriptionStatus)
VANDU_JSON_CODEC(LocalTranscriptionStatus)

namespace {

// Shared head of every script: the file paths, the lock and the reader and writer of JSON trees.
// json.load keeps key order; the writer uses two-space indentation, escapes non-ASCII
// (ensure_ascii) and writes no final line break. A file is edited as the tool's own writer of
// openclaw.json does it, so the script runs the same on this machine and through remote exec:
// the whole read-modify-write holds the flock on the side file ".<name>.lock" that every other
// writer of the file takes, and the new text goes to a temporary file ".<name>.tmp-XXXXXX" beside
// it (the existing file's mode, synced) that is renamed over the file, so a kill or a full disk
// leaves the old file whole. Temporaries of killed writers older than a minute are removed.
const char* kPrelude = R"PY(import fcntl, json, os, random, string, sys, time
HOME = os.path.expanduser("~")
OC = os.path.join(HOME, ".openclaw", "openclaw.json")
AGENT = os.path.join(HOME, ".openclaw", "agents", "main", "agent")
MODELS = os.path.join(AGENT, "models.json")
AUTH = os.path.join(AGENT, "auth-profiles.json")
PROFILE = "openai:vandu-transcription"
LOCKS = []

def lock(path):
    d, name = os.path.split(path)
    fd = os.open(os.path.join(d, "." + name + ".lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    LOCKS.append(fd)

def load(path):
    with open(path) as f:
        return json.load(f)

def save(path, data):
    d, name = os.path.split(path)
    prefix = "." + name + ".tmp-"
    for old in os.listdir(d):
        if old.startswith(prefix) and len(old) == len(prefix) + 6:
            try:
                st = os.lstat(os.path.join(d, old))
                if st.st_mtime < time.time() - 60 and st.st_uid == os.geteuid():
                    os.unlink(os.path.join(d, old))
            except OSError:
                pass
    try:
        mode = os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        mode = 0o600
    text = json.dumps(data, indent=2).encode()
    while True:
        tmp = os.path.join(d, prefix + "".join(random.choice(string.ascii_letters + string.digits) for _ in range(6)))
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
            break
        except FileExistsError:
            continue
    try:
        os.fchmod(fd, mode)
        view = memoryview(text)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
        os.close(fd)
        fd = -1
        os.rename(tmp, path)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        os.unlink(tmp)
        raise
    dfd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)

def obj(parent, key):
    v = parent.get(key)
    if not isinstance(v, dict):
        v = {}
        parent[key] = v
    return v

def dig(data, *keys):
    for k in keys:
        if not isinstance(data, dict):
            return None
        data = data.get(k)
    return data
)PY";

// The key lookup as a function `find_key()`, first hit wins, an empty value counting as absent.
std::string keyFunction(bool local) {
  // A file that is missing, malformed or not an object gives "" instead of an exception, so
  // find_key can go on to the next source. The pieces appended below continue a function body, so
  // their four-space indentation must match.
  std::string s = R"PY(
def provider_key(path):
    try:
        data = load(path)
    except Exception:
        return ""
    if not isinstance(data, dict):
        return ""
)PY";
  // The local variant chooses by the presence of the top-level "providers", not by whether a key
  // is found under it. With {"providers":{}} the result is "", even if
  // models.providers.vandu.apiKey is set in the same file.
  if (local) {
    s += R"PY(    if "providers" in data:
        k = dig(data, "providers", "vandu", "apiKey")
    else:
        k = dig(data, "models", "providers", "vandu", "apiKey")
)PY";
  } else {
    s += R"PY(    k = dig(data, "providers", "vandu", "apiKey")
)PY";
  }
  s += R"PY(    return k if isinstance(k, str) else ""

def openclaw_key():
    try:
        data = load(OC)
    except Exception:
        return ""
    k = dig(data, "models", "providers", "vandu", "apiKey")
)PY";
  // In openclaw.json a top-level "providers" takes precedence: its value replaces the one just
  // read, even when it holds no key and the result becomes "".
  if (local) {
    s += R"PY(    if isinstance(data, dict) and "providers" in data:
        k = dig(data, "providers", "vandu", "apiKey")
)PY";
  }
  // Values that are not strings count as absent. The order is models.json, openclaw.json, then the
  // vandu:default profile; the tuple is built before the loop starts, so all three files are read
  // even when the first has the key.
  s += R"PY(    return k if isinstance(k, str) else ""

def profile_key():
    try:
        k = dig(load(AUTH), "profiles", "vandu:default", "token")
    except Exception:
        return ""
    return k if isinstance(k, str) else ""

def find_key():
    for k in (provider_key(MODELS), openclaw_key(), profile_key()):
        if k:
            return k
    return ""
)PY";
  return s;
}

// The result includes its surrounding quotes, so it can stand directly after "AI_BASE = ".
std::string pyString(const std::string& s) {
  // A JSON string literal is a valid Python string literal for these ASCII build settings.
  return base::toJSONText(s);
}

}  // namespace

std::string transcriptionAIBase() { return std::string(buildinfo::ServiceOrigin) + "/api/v1/ai"; }

// An absent key is an answer and not a failure: the script still exits with 0, and the caller has
// to compare the output with "NOT_FOUND".
std::string keyLookupScript(bool local) {
  return std::string(kPrelude) + keyFunction(local) + R"PY(
print(find_key() or "NOT_FOUND")
)PY";
}

// Replaces the audio object as a whole, so extra keys an earlier one held are gone, while its
// neighbours in tools.media stay. Missing parents are created by obj. The test for the file comes
// before the lock because locking creates a side file in the same directory, which has to exist.
std::string enableAudioScript() {
  return std::string(kPrelude) + "AI_BASE = " + pyString(transcriptionAIBase()) + "\n" + R"PY(
if not os.path.exists(OC):
    print("ERROR: openclaw.json not found")
    sys.exit(1)
lock(OC)
data = load(OC)
media = obj(obj(data, "tools"), "media")
media["audio"] = {
    "enabled": True,
    "echoTranscript": True,
    "models": [{"provider": "openai", "model": "whisper-1", "baseUrl": AI_BASE}],
}
save(OC, data)
print("audio config written")
)PY";
}

// Only messages.tts is replaced; other keys of messages stay. An absent file ends the script with
// status 0 and no output, so the caller sees success.
std::string enableTTSScript() {
  return std::string(kPrelude) + "AI_BASE = " + pyString(transcriptionAIBase()) + "\n" + R"PY(
if not os.path.exists(OC):
    sys.exit(0)
lock(OC)
data = load(OC)
obj(data, "messages")["tts"] = {
    "auto": "always",
    "provider": "openai",
    "openai": {"baseUrl": AI_BASE, "model": "tts-1", "voice": "alloy"},
}
save(OC, data)
print("tts config written")
)PY";
}

// With the key in the environment the lookup functions are left out, and the key does not appear
// in the script text or on the command line.
std::string addAuthProfileScript(bool keyFromEnv) {
  std::string s = kPrelude;
  if (keyFromEnv) {
    s += R"PY(
key = os.environ.get("VANDU_API_KEY", "")
)PY";
  } else {
    s += keyFunction(false) + R"PY(
key = find_key()
)PY";
  }
  // The key is tested before anything is created, so a failed lookup leaves no directory, lock or
  // profile behind. The directory has to be made before the lock, whose side file lies in it.
  // Writing under the fixed PROFILE name makes a second run replace the entry instead of adding
  // another, and other profiles are kept.
  s += R"PY(if not key:
    print("ERROR: no Vandu AI API key found")
    sys.exit(1)
os.makedirs(AGENT, exist_ok=True)
lock(AUTH)
if os.path.exists(AUTH):
    data = load(AUTH)
else:
    data = {"version": 1, "profiles": {}, "lastGood": {}, "usageStats": {}}
obj(data, "profiles")[PROFILE] = {"type": "token", "provider": "openai", "token": key}
obj(data, "lastGood")["openai"] = PROFILE
save(AUTH, data)
print("auth profile written")
)PY";
  return s;
}

// The file is saved even when there was no audio entry, so it may be reformatted without a change
// in content.
std::string disableAudioScript(bool dropEmptyMedia) {
  std::string s = std::string(kPrelude) + R"PY(
if not os.path.exists(OC):
    print("ERROR: openclaw.json not found")
    sys.exit(1)
lock(OC)
data = load(OC)
media = dig(data, "tools", "media")
if isinstance(media, dict) and "audio" in media:
    del media["audio"]
)PY";
  // Runs after the deletion, so it sees what is left: {"tools":{"media":{"audio":{}}}} becomes
  // {"tools":{}}, whereas a media object with another key stays. A media object that was empty
  // from the start is removed as well.
  if (dropEmptyMedia) {
    s += R"PY(if isinstance(media, dict) and not media:
    del data["tools"]["media"]
)PY";
  }
  s += R"PY(save(OC, data)
print("audio config removed")
)PY";
  return s;
}

std::string disableTTSScript() {
  return std::string(kPrelude) + R"PY(
if not os.path.exists(OC):
    sys.exit(0)
lock(OC)
data = load(OC)
messages = data.get("messages") if isinstance(data, dict) else None
if isinstance(messages, dict) and "tts" in messages:
    del messages["tts"]
save(OC, data)
print("tts config removed")
)PY";
}

// lastGood.openai is dropped only when it names this profile; if it has since moved to another
// one, that choice is kept.
std::string removeAuthProfileScript() {
  return std::string(kPrelude) + R"PY(
if not os.path.exists(AUTH):
    sys.exit(0)
lock(AUTH)
data = load(AUTH)
profiles = data.get("profiles")
if isinstance(profiles, dict) and PROFILE in profiles:
    del profiles[PROFILE]
last = data.get("lastGood")
if isinstance(last, dict) and last.get("openai") == PROFILE:
    del last["openai"]
save(AUTH, data)
print("auth profile removed")
)PY";
}

// Takes no lock, because save renames a finished file into place and a reader sees either the old
// text or the new one. The record starts with its defaults, so a missing or malformed file still
// yields a complete JSON object.
std::string statusScript(bool withTTS) {
  std::string s = std::string(kPrelude) + R"PY(
out = {"enabled": False, "echoTranscript": False, "provider": "", "model": "", "baseUrl": "", "hasAuthProfile": False}
)PY";
  if (withTTS) {
    s += R"PY(out.update({"ttsEnabled": False, "ttsProvider": "", "ttsModel": "", "ttsVoice": ""})
)PY";
  }
  // text() turns anything but a string into "", which keeps the fields fit for the string members
  // of the C++ record. When audio is not enabled, provider, model and baseUrl stay empty even if
  // the file names them.
  s += R"PY(
def text(v):
    return v if isinstance(v, str) else ""

data = {}
if os.path.exists(OC):
    try:
        data = load(OC)
    except Exception:
        data = {}
audio = dig(data, "tools", "media", "audio")
if isinstance(audio, dict) and audio.get("enabled"):
    out["enabled"] = True
    out["echoTranscript"] = bool(audio.get("echoTranscript", False))
    models = audio.get("models")
    if isinstance(models, list) and models and isinstance(models[0], dict):
        out["provider"] = text(models[0].get("provider"))
        out["model"] = text(models[0].get("model"))
        out["baseUrl"] = text(models[0].get("baseUrl"))
)PY";
  // Speech output counts as enabled when either auto or provider is non-empty:
  // {"provider":"openai"} alone is enough.
  if (withTTS) {
    s += R"PY(tts = dig(data, "messages", "tts")
if isinstance(tts, dict) and (tts.get("auto") or tts.get("provider")):
    out["ttsEnabled"] = True
    out["ttsProvider"] = text(tts.get("provider"))
    oa = tts.get("openai")
    if isinstance(oa, dict):
        out["ttsModel"] = text(oa.get("model"))
        out["ttsVoice"] = text(oa.get("voice"))
)PY";
  }
  // The credential is checked apart from the audio settings, so hasAuthProfile can be true while
  // enabled is false.
  s += R"PY(try:
    profiles = dig(load(AUTH), "profiles")
    out["hasAuthProfile"] = isinstance(profiles, dict) and PROFILE in profiles
except Exception:
    pass
print(json.dumps(out))
)PY";
  return s;
}

// Single quotes keep the shell from expanding $, backslashes or line breaks in the script. A quote
// within it is closed, escaped and reopened: a'b becomes python3 -c 'a'\''b'.
std::string remoteCommand(const std::string& script) {
  std::string out = "python3 -c '";
  for (char c : script) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Walks the output line by line, the last one included when it has no line break. Surrounding
// space is ignored, so "note\n  ERROR: x\n" gives "ERROR: x".
std::string scriptErrorLine(const std::string& output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    auto nl = output.find('\n', start);
    std::string line = output.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::string_view trimmed = base::trimSpace(line);
    // trimmed is a view into line, which ends with this pass of the loop, so the result is copied
    // into a string of its own.
    if (trimmed.rfind("ERROR:", 0) == 0) return std::string(trimmed);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return "";
}

TranscriptionStatus parseTranscriptionStatus(const std::string& output) {
  auto tree = base::parseJSON(base::trimSpace(output));
  // Valid JSON that is not an object, such as null or a list, is refused here with one clear
  // message before the fields are decoded.
  if (!tree.is_object()) throw Error("json: cannot unmarshal into the status record");
  return base::fromJSON<TranscriptionStatus>(tree);
}

LocalTranscriptionStatus parseLocalTranscriptionStatus(const std::string& output) {
  auto tree = base::parseJSON(base::trimSpace(output));
  if (!tree.is_object()) throw Error("json: cannot unmarshal into the status record");
  return base::fromJSON<LocalTranscriptionStatus>(tree);
}

}  // namespace vandu::openclaw
