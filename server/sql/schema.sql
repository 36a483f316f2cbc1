PRAGMA foreign_keys = ON;
PRAGMA journal_mode = WAL;

CREATE TABLE IF NOT EXISTS libraries (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('movies', 'shows')),
  path TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS items (
  id INTEGER PRIMARY KEY,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('movie', 'episode')),
  title TEXT NOT NULL,
  year INTEGER,
  show_title TEXT,
  season INTEGER,
  episode INTEGER,
  path TEXT NOT NULL UNIQUE,
  size_bytes INTEGER NOT NULL,
  duration_secs REAL,
  container TEXT,
  video_codec TEXT,
  width INTEGER,
  height INTEGER,
  hdr TEXT,
  audio_codec TEXT,
  audio_channels INTEGER,
  added_at INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE INDEX IF NOT EXISTS items_library ON items(library_id, added_at DESC);
-- The item list's order, so that SQLite reads a library's rows in it rather
-- than sorting them; a database made before it gets it at the next start.
CREATE INDEX IF NOT EXISTS items_list ON items(library_id, added_at DESC, COALESCE(show_title, title), season, episode);

-- People get access to this server by username, by e-mail or through an
-- invite link, and each grant names the libraries they can see. Every person
-- is an account of the account service, identified by the account id the
-- account service gives them.
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL UNIQUE,
  username TEXT NOT NULL,
  email TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('owner', 'manager', 'viewer')),
  -- 'pending' until the owner approves the person, when the invite asked for that.
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'pending')),
  created_at INTEGER NOT NULL DEFAULT (unixepoch())
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS invites (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('username', 'email', 'link')),
  target TEXT,
  code TEXT NOT NULL UNIQUE,
  role TEXT NOT NULL DEFAULT 'viewer' CHECK (role IN ('manager', 'viewer')),
  max_uses INTEGER,
  uses INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER,
  require_approval INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  revoked_at INTEGER,
  CHECK ((kind = 'link') = (target IS NULL))
);

CREATE TABLE IF NOT EXISTS invite_libraries (
  invite_id INTEGER NOT NULL REFERENCES invites(id) ON DELETE CASCADE,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  PRIMARY KEY (invite_id, library_id)
);

CREATE TABLE IF NOT EXISTS grants (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  PRIMARY KEY (user_id, library_id)
);

CREATE TABLE IF NOT EXISTS library_scans (
  library_id INTEGER PRIMARY KEY REFERENCES libraries(id) ON DELETE CASCADE,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  -- The scan report as JSON, once the scan has finished.
  report TEXT,
  error TEXT
);

CREATE TABLE IF NOT EXISTS activity (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL DEFAULT (unixepoch()),
  kind TEXT NOT NULL,
  message TEXT NOT NULL
);
