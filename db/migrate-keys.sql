-- Brings a database made by an older db/schema.sql to the keyed form; running it again changes
-- nothing. Load db/schema.sql first (it adds the tables that are missing), then this file:
--
--   mariadb <database> < db/schema.sql
--   mariadb <database> < db/migrate-keys.sql
--
-- Every table gets a primary key: deptemp (companyid, deptid, userid), view_user (viewid, userid)
-- and offlinemessage_relation (msgid, userid) their natural keys, the others an invisible `id`.
-- A natural key that duplicate rows block is NOT added and no row is deleted: the duplicates are
-- listed (key values and how many rows share them) with a line saying so. Resolve them (keep one
-- row of each) and run this file again. Each step prints one line of what it did.
-- On a Galera cluster run it through one node; every step replicates.

DELIMITER //

DROP PROCEDURE IF EXISTS kelvra_key_natural//
CREATE PROCEDURE kelvra_key_natural(IN tbl varchar(64), IN cols varchar(255), IN spare varchar(64))
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = tbl)
     AND NOT EXISTS (SELECT 1 FROM information_schema.table_constraints
                     WHERE table_schema = DATABASE() AND table_name = tbl AND constraint_type = 'PRIMARY KEY') THEN
    SET @kelvra_sql = CONCAT('SELECT COUNT(*) INTO @kelvra_dups FROM (SELECT 1 FROM `', tbl, '` GROUP BY ', cols,
                             ' HAVING COUNT(*) > 1) d');
    PREPARE kelvra_stmt FROM @kelvra_sql;
    EXECUTE kelvra_stmt;
    DEALLOCATE PREPARE kelvra_stmt;
    IF @kelvra_dups > 0 THEN
      SET @kelvra_sql = CONCAT('SELECT ''', tbl, ''' AS duplicates_in, ', cols, ', COUNT(*) AS `rows` FROM `', tbl,
                               '` GROUP BY ', cols, ' HAVING COUNT(*) > 1 ORDER BY ', cols);
      PREPARE kelvra_stmt FROM @kelvra_sql;
      EXECUTE kelvra_stmt;
      DEALLOCATE PREPARE kelvra_stmt;
      SELECT CONCAT(tbl, ': primary key (', cols, ') NOT added: ', @kelvra_dups,
                    ' key values have duplicate rows (listed above); nothing deleted') AS migrate;
    ELSE
      SET @kelvra_sql = CONCAT('ALTER TABLE `', tbl, '` ADD PRIMARY KEY (', cols, ')');
      PREPARE kelvra_stmt FROM @kelvra_sql;
      EXECUTE kelvra_stmt;
      DEALLOCATE PREPARE kelvra_stmt;
      -- The index the key now covers.
      IF spare <> '' THEN
        SET @kelvra_sql = CONCAT('ALTER TABLE `', tbl, '` DROP INDEX IF EXISTS `', spare, '`');
        PREPARE kelvra_stmt FROM @kelvra_sql;
        EXECUTE kelvra_stmt;
        DEALLOCATE PREPARE kelvra_stmt;
      END IF;
      SELECT CONCAT(tbl, ': primary key (', cols, ') added') AS migrate;
    END IF;
  END IF;
END//

DROP PROCEDURE IF EXISTS kelvra_key_id//
CREATE PROCEDURE kelvra_key_id(IN tbl varchar(64))
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = tbl)
     AND NOT EXISTS (SELECT 1 FROM information_schema.table_constraints
                     WHERE table_schema = DATABASE() AND table_name = tbl AND constraint_type = 'PRIMARY KEY') THEN
    SET @kelvra_sql = CONCAT('ALTER TABLE `', tbl,
                             '` ADD COLUMN id bigint NOT NULL AUTO_INCREMENT INVISIBLE, ADD PRIMARY KEY (id)');
    PREPARE kelvra_stmt FROM @kelvra_sql;
    EXECUTE kelvra_stmt;
    DEALLOCATE PREPARE kelvra_stmt;
    SELECT CONCAT(tbl, ': primary key (id) added') AS migrate;
  END IF;
END//

DELIMITER ;

CALL kelvra_key_natural('deptemp', 'companyid, deptid, userid', 'ix_deptemp_company_dept');
CALL kelvra_key_natural('view_user', 'viewid, userid', 'ix_view_user_view');
CALL kelvra_key_natural('offlinemessage_relation', 'msgid, userid', 'ix_offline_relation_msg');
CALL kelvra_key_id('emp_role');
CALL kelvra_key_id('role_right');
CALL kelvra_key_id('MsgMonitor');
CALL kelvra_key_id('AddCode');
CALL kelvra_key_id('emp_analyse');
CALL kelvra_key_id('emp_face_del');
CALL kelvra_key_id('updatetag');

-- Confirmations of one message through two cluster nodes collide on this column.
ALTER TABLE offlinemessage_content ADD COLUMN IF NOT EXISTS confirms int NOT NULL DEFAULT 0 AFTER orderid;

DROP PROCEDURE kelvra_key_natural;
DROP PROCEDURE kelvra_key_id;
