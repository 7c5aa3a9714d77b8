-- Test data: one company, a department tree, four employees with known passwords, one manager.
-- employee.password holds the upper-case MD5 of the plain password (alice-pw, bob-pw, carol-pw,
-- dave-pw); tests/support/TestDatabase.h names the same values.
SET NAMES utf8mb4;

INSERT INTO company (companyid, caption, createdate) VALUES (1, 'Kelvra Test Co', '2026-01-05 09:00:00');

INSERT INTO manager_user (logname, password, companyid) VALUES ('admin', 'admin-pw', 1);

-- Head Office (top, parent '0') > Development > Backend; Head Office > Sales.
INSERT INTO dept (deptid, caption, companyid, superid, sortnum) VALUES
  ('1', 'Head Office', 1, '0', 1),
  ('2', 'Development', 1, '1', 1),
  ('3', 'Sales', 1, '1', 2),
  ('4', 'Backend', 1, '2', 1);

INSERT INTO employee (userid, username, password, workcode, realname, sex, duty, mail, mobile, telphone, fax,
                      createtime, birthday) VALUES
  (10001, 'alice', '5F807E1813957BD22B735FDD1349A961', 'E001', 'Alice Archer', 'F', 'Lead', 'alice@kelvra.test',
   '13800000001', '010-0001', '010-9001', '2026-01-05 09:10:00', '1990-02-03'),
  (10002, 'bob', '213D93900663F8ED32FF1474B29EA738', 'E002', 'Bob Builder', 'M', 'Engineer', 'bob@kelvra.test',
   '13800000002', '010-0002', '', '2026-01-05 09:11:00', '1970-01-01'),
  (10003, 'carol', 'D011B08BF4F56551430FC107963B0336', 'E003', '陈卡萝', 'F', 'Sales', 'carol@kelvra.test',
   '13800000003', '010-0003', '', '2026-01-05 09:12:00', '1970-01-01'),
  (10004, 'dave', 'B9BC15E71D04B0A3E86BF67539289A8A', 'E004', 'Dave Dunn', 'M', 'Sales', 'dave@kelvra.test',
   '13800000004', '010-0004', '', '2026-01-05 09:13:00', '1970-01-01');

-- Bob is in two departments; Dave only in Sales.
INSERT INTO deptemp (userid, deptid, companyid, sortnum) VALUES
  (10001, '2', 1, 1),
  (10002, '4', 1, 1),
  (10002, '2', 1, 2),
  (10003, '3', 1, 1),
  (10004, '3', 1, 2);

-- Counters past the ids used above.
INSERT INTO global_value (typeid, keyvalue) VALUES (1, 10004), (3, 4)
  ON DUPLICATE KEY UPDATE keyvalue = VALUES(keyvalue);
