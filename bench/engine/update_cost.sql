-- The server's CPU for the check's one update, with a commit per statement (as the engine
-- runs it) and with one commit for all; see bench/README.md. Creates the database vk_exp.
--   mariadb ... < bench/engine/update_cost.sql, then time CALL multi(5000) by /proc/PID/stat
DROP DATABASE IF EXISTS vk_exp; CREATE DATABASE vk_exp; USE vk_exp;
CREATE TABLE m (id BIGINT PRIMARY KEY, status INT, next_check_at INT, current_state INT, last_status_code INT, last_response_ms INT, last_error VARCHAR(255), last_checked_at INT, consecutive_failures INT, updated_at INT, probe_node_id VARCHAR(64), probe_region_code VARCHAR(32), down_alert_count INT, last_down_alert_at INT, KEY d (status, next_check_at)) ENGINE=InnoDB;
CREATE TABLE mp (id BIGINT AUTO_INCREMENT PRIMARY KEY, monitor_id BIGINT, probe_node_id VARCHAR(64), probe_region_code VARCHAR(32), next_check_at INT, last_checked_at INT, last_status_code INT, last_response_ms INT, current_state INT, consecutive_failures INT, down_alert_count INT, last_down_alert_at INT, updated_at INT, UNIQUE KEY u (monitor_id, probe_node_id), KEY d (probe_node_id, next_check_at)) ENGINE=InnoDB;
INSERT INTO m (id) SELECT seq FROM seq_1_to_1000;
INSERT INTO mp (monitor_id, probe_node_id) SELECT seq, 'local' FROM seq_1_to_1000;
DELIMITER //
CREATE PROCEDURE multi(n INT) BEGIN DECLARE i INT DEFAULT 0;
 PREPARE s FROM 'UPDATE mp INNER JOIN m ON m.id = mp.monitor_id SET mp.current_state=?, mp.last_status_code=200, mp.last_response_ms=5, mp.last_checked_at=?, mp.next_check_at=?, mp.consecutive_failures=0, mp.updated_at=?, mp.probe_region_code=''default'', mp.down_alert_count=0, mp.last_down_alert_at=0, m.current_state=1, m.last_status_code=200, m.last_response_ms=5, m.last_error='''', m.last_checked_at=?, m.next_check_at=?, m.consecutive_failures=0, m.updated_at=?, m.probe_node_id=''local'', m.probe_region_code=''default'', m.down_alert_count=0, m.last_down_alert_at=0 WHERE mp.monitor_id=? AND mp.probe_node_id=''local''';
 WHILE i < n DO SET @t = 100000 + i, @id = i % 1000 + 1, @s = 1; EXECUTE s USING @s, @t, @t, @t, @t, @t, @t, @id; SET i = i + 1; END WHILE; END //
CREATE PROCEDURE single(n INT) BEGIN DECLARE i INT DEFAULT 0;
 PREPARE a FROM 'UPDATE mp SET current_state=?, last_status_code=200, last_response_ms=5, last_checked_at=?, next_check_at=?, consecutive_failures=0, updated_at=?, probe_region_code=''default'', down_alert_count=0, last_down_alert_at=0 WHERE monitor_id=? AND probe_node_id=''local''';
 PREPARE b FROM 'UPDATE m SET current_state=1, last_status_code=200, last_response_ms=5, last_error='''', last_checked_at=?, next_check_at=?, consecutive_failures=0, updated_at=?, probe_node_id=''local'', probe_region_code=''default'', down_alert_count=0, last_down_alert_at=0 WHERE id=?';
 WHILE i < n DO SET @t = 200000 + i, @id = i % 1000 + 1, @s = 1; EXECUTE a USING @s, @t, @t, @t, @id; EXECUTE b USING @t, @t, @t, @id; SET i = i + 1; END WHILE; END //
DELIMITER ;
