-- Vorkel schema for a new installation: every vk_ table as the newest migration leaves it.
-- The installer splits this file at each semicolon outside quotes and comments, turns line
-- breaks into blanks and squeezes runs of blanks, so string literals here never hold two
-- blanks or a line break, and no statement changes the delimiter. No seed rows.
-- The monthly check-log tables are made by the engine when their first check arrives.

-- Accounts. The start-up patches add alert_detail_password to older tables.
CREATE TABLE IF NOT EXISTS vk_users (
  id BIGINT(20) NOT NULL AUTO_INCREMENT,
  username VARCHAR(64) NOT NULL DEFAULT '',
  email VARCHAR(255) NULL DEFAULT NULL,
  password VARCHAR(255) NOT NULL DEFAULT '',
  role INT(11) NOT NULL DEFAULT 2,
  status INT(11) NOT NULL DEFAULT 1,
  reg_ip VARCHAR(64) NOT NULL DEFAULT '',
  reg_time BIGINT(20) NOT NULL DEFAULT 0,
  last_ip VARCHAR(64) NOT NULL DEFAULT '',
  last_time BIGINT(20) NOT NULL DEFAULT 0,
  created_at BIGINT(20) NOT NULL DEFAULT 0,
  updated_at BIGINT(20) NOT NULL DEFAULT 0,
  login_token VARCHAR(128) NULL DEFAULT NULL,
  token_expire_at BIGINT(20) NULL DEFAULT NULL,
  max_monitors INT(11) NOT NULL DEFAULT 0,
  alert_email VARCHAR(255) NOT NULL DEFAULT '',
  alert_enabled TINYINT(1) NOT NULL DEFAULT 1,
  notify_on_recovery TINYINT(1) NOT NULL DEFAULT 1,
  alert_detail_password VARCHAR(255) NOT NULL DEFAULT '' COMMENT '告警/分享详情页访问密码(bcrypt)，空=不限制',
  PRIMARY KEY (id),
  UNIQUE KEY uk_vk_users_username (username),
  KEY idx_vk_users_email (email),
  KEY idx_vk_users_status (status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Monitors. Deleted monitors keep their row with status 0.
CREATE TABLE IF NOT EXISTS vk_monitors (
  id BIGINT(20) NOT NULL AUTO_INCREMENT,
  user_id BIGINT(20) NOT NULL DEFAULT 0,
  name VARCHAR(128) NOT NULL DEFAULT '',
  url TEXT NOT NULL,
  method VARCHAR(8) NOT NULL DEFAULT 'GET',
  interval_sec INT(11) NOT NULL DEFAULT 60,
  timeout_sec INT(11) NOT NULL DEFAULT 10,
  expected_status INT(11) NOT NULL DEFAULT 200,
  follow_redirects TINYINT(1) NOT NULL DEFAULT 1,
  custom_headers TEXT NULL,
  probe_node_id VARCHAR(64) NOT NULL DEFAULT '',
  probe_region_code VARCHAR(32) NOT NULL DEFAULT '',
  status INT(11) NOT NULL DEFAULT 1,
  next_check_at BIGINT(20) NOT NULL DEFAULT 0,
  created_at BIGINT(20) NOT NULL DEFAULT 0,
  updated_at BIGINT(20) NOT NULL DEFAULT 0,
  current_state INT(11) NOT NULL DEFAULT 0,
  last_status_code INT(11) NOT NULL DEFAULT 0,
  last_response_ms INT(11) NOT NULL DEFAULT 0,
  last_error VARCHAR(255) NOT NULL DEFAULT '',
  last_checked_at BIGINT(20) NOT NULL DEFAULT 0,
  consecutive_failures INT(11) NOT NULL DEFAULT 0,
  down_alert_count INT(11) NOT NULL DEFAULT 0,
  last_down_alert_at BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_vk_monitors_user (user_id, status),
  KEY idx_vk_monitors_due (status, next_check_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- A monitor's check state on one probe node.
CREATE TABLE IF NOT EXISTS vk_monitor_probe_nodes (
  id BIGINT(20) NOT NULL AUTO_INCREMENT,
  monitor_id BIGINT(20) NOT NULL,
  probe_node_id VARCHAR(64) NOT NULL DEFAULT 'local',
  probe_region_code VARCHAR(32) NOT NULL DEFAULT 'default',
  next_check_at BIGINT(20) NOT NULL DEFAULT 0,
  last_checked_at BIGINT(20) NOT NULL DEFAULT 0,
  last_status_code INT(11) NOT NULL DEFAULT 0,
  last_response_ms INT(11) NOT NULL DEFAULT 0,
  current_state INT(11) NOT NULL DEFAULT 0,
  consecutive_failures INT(11) NOT NULL DEFAULT 0,
  down_alert_count INT(11) NOT NULL DEFAULT 0 COMMENT '当前故障期该节点已发 down 次数',
  last_down_alert_at BIGINT(20) NOT NULL DEFAULT 0 COMMENT '该节点上次 down/提醒 Unix 时间',
  created_at BIGINT(20) NOT NULL DEFAULT 0,
  updated_at BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uk_vk_mpn_monitor_node (monitor_id, probe_node_id),
  KEY idx_vk_mpn_node_due (probe_node_id, next_check_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Probe nodes; read only for this system, which probes from the built-in node local.
CREATE TABLE IF NOT EXISTS vk_probe_nodes (
  id VARCHAR(64) NOT NULL,
  name VARCHAR(128) NOT NULL DEFAULT '',
  region_code VARCHAR(32) NOT NULL DEFAULT '',
  region_label VARCHAR(128) NOT NULL DEFAULT '',
  base_url VARCHAR(512) NOT NULL DEFAULT '',
  enabled TINYINT(1) NOT NULL DEFAULT 1,
  max_monitors INT(11) NOT NULL DEFAULT 0,
  last_heartbeat_at BIGINT(20) NOT NULL DEFAULT 0,
  last_task_at BIGINT(20) NOT NULL DEFAULT 0,
  agent_version VARCHAR(64) NOT NULL DEFAULT '',
  status INT(11) NOT NULL DEFAULT 0,
  created_at BIGINT(20) NOT NULL DEFAULT 0,
  updated_at BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- One row per alert event and channel.
CREATE TABLE IF NOT EXISTS vk_alert_events (
  id BIGINT(20) NOT NULL AUTO_INCREMENT,
  monitor_id BIGINT(20) NOT NULL DEFAULT 0,
  probe_node_id VARCHAR(64) NOT NULL DEFAULT '' COMMENT '触发告警的探测节点，空=历史单节点',
  user_id BIGINT(20) NOT NULL DEFAULT 0,
  event_type VARCHAR(32) NOT NULL DEFAULT '',
  status_code INT(11) NOT NULL DEFAULT 0,
  mail_to VARCHAR(255) NOT NULL DEFAULT '',
  mail_sent TINYINT(1) NOT NULL DEFAULT 0,
  mail_error VARCHAR(512) NOT NULL DEFAULT '',
  channel VARCHAR(32) NOT NULL DEFAULT '',
  channel_target VARCHAR(1024) NOT NULL DEFAULT '',
  channel_sent TINYINT(1) NOT NULL DEFAULT 0,
  created_at BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_vk_alert_created (created_at),
  KEY idx_vk_alert_monitor (monitor_id, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Notification channels besides mail, one per user and channel type.
CREATE TABLE IF NOT EXISTS vk_notify_channels (
  id BIGINT(20) NOT NULL AUTO_INCREMENT,
  user_id BIGINT(20) NOT NULL,
  channel_type VARCHAR(32) NOT NULL,
  enabled TINYINT(1) NOT NULL DEFAULT 0,
  config_json TEXT NOT NULL,
  verified_at BIGINT(20) NOT NULL DEFAULT 0,
  created_at BIGINT(20) NOT NULL DEFAULT 0,
  updated_at BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uk_vk_notify_user_type (user_id, channel_type)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Identities of the OAuth2 provider linked to accounts. Provider keys and subjects are
-- compared byte for byte: two subjects that differ only in case are two identities.
CREATE TABLE IF NOT EXISTS vk_oauth_identities (
  id BIGINT(20) NOT NULL AUTO_INCREMENT,
  provider VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  subject VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  user_id BIGINT(20) NOT NULL,
  created_at BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  UNIQUE KEY uk_vk_oauth_provider_subject (provider, subject),
  KEY idx_vk_oauth_user (user_id, provider)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Site announcements; the same definition the start-up patch creates on older sites.
CREATE TABLE IF NOT EXISTS vk_announcements (
  id BIGINT(20) NOT NULL AUTO_INCREMENT,
  show_in_nav TINYINT(1) NOT NULL DEFAULT 0,
  nav_text_color VARCHAR(32) NOT NULL DEFAULT '',
  sort_order INT(11) NOT NULL DEFAULT 0,
  status INT(11) NOT NULL DEFAULT 0,
  title VARCHAR(255) NOT NULL DEFAULT '',
  body MEDIUMTEXT NULL,
  published_at BIGINT(20) NOT NULL DEFAULT 0,
  created_at BIGINT(20) NOT NULL DEFAULT 0,
  updated_at BIGINT(20) NOT NULL DEFAULT 0,
  created_by BIGINT(20) NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_vk_announce_nav (show_in_nav, status, sort_order),
  KEY idx_vk_announce_pub (status, published_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The ledger of applied schema migrations; the installer records every migration file.
CREATE TABLE IF NOT EXISTS vk_schema_migrations (
  version INT(10) UNSIGNED NOT NULL,
  name VARCHAR(128) NOT NULL DEFAULT '',
  applied_at INT(10) UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (version)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;
