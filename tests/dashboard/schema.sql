-- The tables the host's database set-up makes for the dashboard server (the server makes only
-- bundle_data and bundle_data_migrations itself). Test fixture: the columns the server uses.
CREATE TABLE settings (
  id INTEGER PRIMARY KEY,
  username TEXT,
  password_hash TEXT,
  is_default_password BOOLEAN DEFAULT true,
  dashboard_title TEXT,
  location_name TEXT,
  location_lat DOUBLE PRECISION,
  location_lon DOUBLE PRECISION,
  updated_at TIMESTAMPTZ DEFAULT now()
);
CREATE TABLE sessions (
  token TEXT PRIMARY KEY,
  username TEXT,
  created_at BIGINT NOT NULL
);
CREATE TABLE kanban_tasks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  description TEXT DEFAULT '',
  assignee TEXT DEFAULT '',
  "column" TEXT DEFAULT 'todo',
  priority TEXT DEFAULT 'medium',
  created_at TIMESTAMPTZ DEFAULT now(),
  updated_at TIMESTAMPTZ DEFAULT now()
);
CREATE TABLE research (
  id TEXT PRIMARY KEY,
  number INTEGER,
  title TEXT,
  summary TEXT,
  tags TEXT[],
  content TEXT,
  status TEXT,
  sources TEXT,
  created_at TIMESTAMPTZ DEFAULT now(),
  updated_at TIMESTAMPTZ DEFAULT now()
);
CREATE TABLE momentum_tasks (
  id TEXT PRIMARY KEY,
  title TEXT,
  source_id TEXT,
  from_board BOOLEAN DEFAULT false,
  created_at TIMESTAMPTZ DEFAULT now()
);
CREATE TABLE momentum_done (
  id SERIAL PRIMARY KEY,
  title TEXT,
  done_at TIMESTAMPTZ DEFAULT now()
);
CREATE TABLE momentum_stats (
  id INTEGER PRIMARY KEY,
  xp INTEGER DEFAULT 0,
  level INTEGER DEFAULT 0,
  total_done INTEGER DEFAULT 0,
  streak INTEGER DEFAULT 0,
  today_done INTEGER DEFAULT 0,
  today_date DATE,
  last_done_date DATE
);
CREATE TABLE news_articles (
  id SERIAL PRIMARY KEY,
  title TEXT,
  url TEXT UNIQUE,
  source TEXT,
  source_name TEXT,
  summary TEXT,
  category TEXT,
  published_at TIMESTAMPTZ,
  crawl_date DATE,
  crawled_at TIMESTAMPTZ DEFAULT now()
);
CREATE TABLE news_summaries (
  id SERIAL PRIMARY KEY,
  summary_date DATE UNIQUE,
  summary_html TEXT,
  article_count INTEGER,
  source_count INTEGER,
  created_at TIMESTAMPTZ DEFAULT now()
);
CREATE TABLE weather_forecasts (
  id SERIAL PRIMARY KEY,
  crawl_date DATE, forecast_date DATE, source TEXT, source_name TEXT, location TEXT,
  lat DOUBLE PRECISION, lon DOUBLE PRECISION, temp_min DOUBLE PRECISION, temp_max DOUBLE PRECISION,
  temp_avg DOUBLE PRECISION, precip_mm DOUBLE PRECISION, precip_prob DOUBLE PRECISION,
  wind_speed_max DOUBLE PRECISION, weather_code INTEGER, weather_desc TEXT, sunrise TEXT, sunset TEXT,
  uv_index DOUBLE PRECISION, raw_data JSONB, crawled_at TIMESTAMPTZ DEFAULT now()
);
CREATE TABLE food_entries (
  id SERIAL PRIMARY KEY,
  title TEXT, description TEXT, recipe TEXT, rating INTEGER, photo_path TEXT, meal_type TEXT,
  eaten_at TIMESTAMPTZ DEFAULT now()
);
