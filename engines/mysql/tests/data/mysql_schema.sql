-- The test schema of the MySQL description tests: one table per concern,
-- loaded into an empty database of its own. Every statement ends with a
-- semicolon at the end of its line; routine and trigger bodies are single
-- compound statements, so the whole file runs as one multi-statement text.

CREATE TABLE owners (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  email VARCHAR(120) NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_owners_email (email)
) ENGINE=InnoDB COMMENT='people who own things';

CREATE TABLE all_types (
  id BIGINT NOT NULL AUTO_INCREMENT COMMENT 'row id',
  owner_id INT UNSIGNED NULL,
  t_tiny TINYINT NOT NULL DEFAULT 0,
  t_tiny_u TINYINT UNSIGNED NULL,
  t_small SMALLINT NULL,
  t_medium MEDIUMINT UNSIGNED NULL,
  t_int INT NULL DEFAULT -5,
  t_big_u BIGINT UNSIGNED NULL,
  t_dec DECIMAL(12,3) NULL DEFAULT 1.500,
  t_float FLOAT NULL,
  t_double DOUBLE NULL,
  t_char CHAR(4) NULL DEFAULT 'ab',
  t_varchar VARCHAR(64) NOT NULL DEFAULT '' COMMENT 'it''s a `label`',
  t_tinytext TINYTEXT NULL,
  t_text TEXT NULL,
  t_mediumtext MEDIUMTEXT NULL,
  t_longtext LONGTEXT NULL,
  t_tinyblob TINYBLOB NULL,
  t_blob BLOB NULL,
  t_mediumblob MEDIUMBLOB NULL,
  t_longblob LONGBLOB NULL,
  t_binary BINARY(16) NULL,
  t_varbinary VARBINARY(32) NULL,
  t_bit BIT(5) NULL DEFAULT b'101',
  t_enum ENUM('small','medium','large') NOT NULL DEFAULT 'medium',
  t_set SET('red','green','blue') NULL,
  t_date DATE NULL,
  t_time TIME(3) NULL,
  t_datetime DATETIME NULL,
  t_timestamp TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  t_year YEAR NULL,
  t_json JSON NULL,
  t_virtual INT AS (t_int * 2) VIRTUAL,
  t_stored VARCHAR(80) AS (CONCAT(t_varchar, '!')) STORED,
  PRIMARY KEY (id),
  UNIQUE KEY uq_char_varchar (t_char, t_varchar),
  KEY ix_date (t_date),
  KEY ix_multi (t_int, t_date, t_year),
  KEY ix_virtual (t_virtual),
  FULLTEXT KEY ft_text (t_text),
  CONSTRAINT fk_all_types_owner FOREIGN KEY (owner_id) REFERENCES owners (id) ON DELETE SET NULL,
  CONSTRAINT ck_small_positive CHECK (t_small IS NULL OR t_small > 0)
) ENGINE=InnoDB;

CREATE TABLE memory_kv (
  k VARCHAR(20) NOT NULL,
  v INT NULL,
  PRIMARY KEY (k) USING HASH
) ENGINE=MEMORY;

CREATE TABLE `we'ird``name\x` (
  `col``one` INT NOT NULL,
  PRIMARY KEY (`col``one`)
) ENGINE=InnoDB;

CREATE TABLE no_key (a INT NULL);

INSERT INTO owners (email) VALUES ('a@example.com'), ('b@example.com');
INSERT INTO all_types (owner_id, t_int, t_varchar) VALUES (1, 1, 'one'), (2, 2, 'two'), (NULL, 3, 'three');
INSERT INTO `we'ird``name\x` VALUES (1), (2), (3), (4);

CREATE VIEW owner_emails AS SELECT id, email FROM owners WHERE email LIKE '%@%';

CREATE PROCEDURE add_owner(IN p_email VARCHAR(120), OUT p_id INT, INOUT p_count BIGINT)
BEGIN
  INSERT INTO owners (email) VALUES (p_email);
  SET p_id = LAST_INSERT_ID();
  SET p_count = p_count + 1;
END;

CREATE PROCEDURE ping_all()
BEGIN
  SELECT 1;
END;

CREATE FUNCTION owner_count(p_min INT, p_label VARCHAR(10)) RETURNS INT
READS SQL DATA
BEGIN
  RETURN (SELECT COUNT(*) FROM owners WHERE id >= p_min);
END;

CREATE FUNCTION forty_two() RETURNS INT DETERMINISTIC RETURN 42;

CREATE TRIGGER trg_all_types_bi BEFORE INSERT ON all_types FOR EACH ROW SET NEW.t_tiny = NEW.t_tiny + 1;

CREATE TRIGGER trg_all_types_au AFTER UPDATE ON all_types FOR EACH ROW
BEGIN
  UPDATE owners SET email = email WHERE id = NEW.owner_id;
END;
