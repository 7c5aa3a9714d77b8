-- kelvra database schema (MariaDB / MySQL, utf8mb4, InnoDB).
-- Table names keep their letter case: on Linux the server matches them case-sensitively.
-- Re-running this file on an existing database adds what is missing and changes nothing else.
-- Text columns are nullable: NULL reads as the empty text, and partial inserts stay valid.
-- Every table has a primary key (a database cluster replicates changes by key): a natural one
-- where the rows have it, else an invisible `id` that SELECT * and inserts without a column list
-- do not see. db/migrate-keys.sql brings an older database to this form.

SET NAMES utf8mb4;

-- Liveness probe of the connection pool ("delete from dbcon where 1<>1").
CREATE TABLE IF NOT EXISTS dbcon (
  id int(11) NOT NULL DEFAULT 0,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Id counters: the last id handed out per type.
--   1 companies and users (shared), 3 departments, 5 roles, 6 role limits, 9 message records.
CREATE TABLE IF NOT EXISTS global_value (
  typeid int NOT NULL,
  keyvalue int NOT NULL DEFAULT 0,
  PRIMARY KEY (typeid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

INSERT IGNORE INTO global_value (typeid, keyvalue) VALUES (1, 0), (3, 0), (5, 0), (6, 0), (9, 0);

-- ---------------------------------------------------------------- directory

CREATE TABLE IF NOT EXISTS company (
  companyid int NOT NULL,
  caption varchar(255) DEFAULT NULL,
  createdate datetime DEFAULT NULL,
  PRIMARY KEY (companyid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Back-office administrators; password as the plain text the back office compares.
CREATE TABLE IF NOT EXISTS manager_user (
  id int NOT NULL AUTO_INCREMENT,
  logname varchar(100) DEFAULT NULL,
  password varchar(255) DEFAULT NULL,
  companyid int DEFAULT NULL,
  PRIMARY KEY (id),
  KEY ix_manager_user_login (companyid, logname)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Department tree of a company; superid is the parent's deptid.
CREATE TABLE IF NOT EXISTS dept (
  deptid varchar(64) NOT NULL,
  caption varchar(255) DEFAULT NULL,
  companyid int NOT NULL DEFAULT 0,
  superid varchar(64) DEFAULT NULL,
  sortnum int DEFAULT NULL,
  PRIMARY KEY (deptid, companyid),
  KEY ix_dept_company_super (companyid, superid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS employee (
  userid int NOT NULL,
  username varchar(100) DEFAULT NULL,
  password varchar(255) DEFAULT NULL,
  workcode varchar(64) DEFAULT NULL,
  realname varchar(100) DEFAULT NULL,
  sex varchar(16) DEFAULT NULL,
  duty varchar(100) DEFAULT NULL,
  mail varchar(255) DEFAULT NULL,
  mobile varchar(64) DEFAULT NULL,
  telphone varchar(64) DEFAULT NULL,
  fax varchar(64) DEFAULT NULL,
  createtime datetime DEFAULT NULL,
  age int DEFAULT NULL,
  country varchar(64) DEFAULT NULL,
  province varchar(64) DEFAULT NULL,
  city varchar(64) DEFAULT NULL,
  bloodtype varchar(16) DEFAULT NULL,
  birthday varchar(32) DEFAULT NULL,
  url varchar(512) DEFAULT NULL,
  description varchar(2000) DEFAULT NULL,
  linkaddress varchar(512) DEFAULT NULL,
  zipcode varchar(32) DEFAULT NULL,
  faceid varchar(255) DEFAULT NULL,
  PRIMARY KEY (userid),
  KEY ix_employee_username (username),
  KEY ix_employee_realname (realname)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per company whose department tree was moved or cut: every move, merge and delete
-- bumps it in its own transaction, so two of them through two cluster nodes cannot both commit.
CREATE TABLE IF NOT EXISTS dept_tree (
  companyid int NOT NULL,
  version bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (companyid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per user about whom a change decided from what he holds (removed once no membership is
-- left, given a role he lacks): such changes bump it in their own transaction, so two of them
-- through two cluster nodes cannot both commit.
CREATE TABLE IF NOT EXISTS emp_version (
  userid int NOT NULL,
  version bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Memberships of users in departments of companies; sortnum orders users in a department.
CREATE TABLE IF NOT EXISTS deptemp (
  userid int NOT NULL,
  deptid varchar(64) NOT NULL DEFAULT '',
  companyid int NOT NULL DEFAULT 0,
  sortnum int DEFAULT 0,
  PRIMARY KEY (companyid, deptid, userid),
  KEY ix_deptemp_user (userid, companyid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Face pictures replaced but not deleted from data/face.
CREATE TABLE IF NOT EXISTS emp_face_del (
  faceid varchar(255) DEFAULT NULL,
  id bigint NOT NULL AUTO_INCREMENT INVISIBLE,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- First row's tag announces directory changes to clients.
CREATE TABLE IF NOT EXISTS updatetag (
  tag varchar(64) DEFAULT NULL,
  id bigint NOT NULL AUTO_INCREMENT INVISIBLE,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------- views

-- companyid 0 marks a cross-domain view.
CREATE TABLE IF NOT EXISTS view_info (
  viewid int NOT NULL,
  caption varchar(255) DEFAULT NULL,
  description varchar(2000) DEFAULT NULL,
  companyid int DEFAULT NULL,
  defaultright int DEFAULT NULL,
  PRIMARY KEY (viewid),
  KEY ix_view_info_company (companyid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A node's place in its view's tree.
CREATE TABLE IF NOT EXISTS view_ref (
  nodeid int NOT NULL,
  parentnodeid varchar(64) DEFAULT NULL,
  viewid int NOT NULL,
  sortnum int DEFAULT NULL,
  caption varchar(255) DEFAULT NULL,
  PRIMARY KEY (viewid, nodeid),
  KEY ix_view_ref_node (nodeid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- What a node stands for: nodetype 0 user, 1 department, 2 company, 3 the client's own.
CREATE TABLE IF NOT EXISTS view_node (
  nodeid int NOT NULL,
  nodetype int DEFAULT NULL,
  nodedataid varchar(64) DEFAULT NULL,
  viewid int NOT NULL,
  companyid int DEFAULT NULL,
  tag int DEFAULT NULL,
  PRIMARY KEY (viewid, nodeid),
  KEY ix_view_node_data (nodetype, nodedataid),
  KEY ix_view_node_node (nodeid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS view_user (
  viewid int NOT NULL,
  userid int NOT NULL,
  userright int DEFAULT NULL,
  PRIMARY KEY (viewid, userid),
  KEY ix_view_user_user (userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------- roles

CREATE TABLE IF NOT EXISTS rights (
  rightid int NOT NULL,
  caption varchar(255) DEFAULT NULL,
  companyid int NOT NULL DEFAULT 0,
  des varchar(1000) DEFAULT NULL,
  sortnumber int DEFAULT NULL,
  PRIMARY KEY (companyid, rightid),
  KEY ix_rights_right (rightid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS role (
  roleid int NOT NULL,
  caption varchar(255) DEFAULT NULL,
  companyid int DEFAULT NULL,
  des varchar(1000) DEFAULT NULL,
  PRIMARY KEY (roleid),
  KEY ix_role_company (companyid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS role_right (
  roleid int NOT NULL,
  rightid int NOT NULL,
  companyid int DEFAULT NULL,
  id bigint NOT NULL AUTO_INCREMENT INVISIBLE,
  PRIMARY KEY (id),
  KEY ix_role_right_role (roleid, companyid),
  KEY ix_role_right_right (rightid, companyid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A limit of a role: rvalue is a name, a colon and a number.
CREATE TABLE IF NOT EXISTS role_limit (
  id int NOT NULL,
  roleid int DEFAULT NULL,
  companyid int DEFAULT NULL,
  rvalue varchar(255) DEFAULT NULL,
  type int DEFAULT NULL,
  PRIMARY KEY (id),
  KEY ix_role_limit_role (roleid, companyid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS emp_role (
  userid int NOT NULL,
  roleid int NOT NULL,
  companyid int DEFAULT NULL,
  id bigint NOT NULL AUTO_INCREMENT INVISIBLE,
  PRIMARY KEY (id),
  KEY ix_emp_role_user (userid, companyid),
  KEY ix_emp_role_role (roleid, companyid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------- portal, records, accounts

-- Portal entries; url holds the Base64 text of the address.
CREATE TABLE IF NOT EXISTS integrate (
  guid varchar(64) NOT NULL,
  caption varchar(255) DEFAULT NULL,
  url text DEFAULT NULL,
  picname varchar(255) DEFAULT NULL,
  display int DEFAULT NULL,
  companyid int DEFAULT NULL,
  deptid varchar(64) DEFAULT NULL,
  createtime datetime DEFAULT NULL,
  tag int DEFAULT NULL,
  messagestyleid int DEFAULT NULL,
  sortnumber int DEFAULT NULL,
  PRIMARY KEY (guid),
  KEY ix_integrate_company (companyid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Message records pushed by clients; id from the global id type 9; the date-time as sent.
CREATE TABLE IF NOT EXISTS msn (
  id int NOT NULL,
  messagemail varchar(255) DEFAULT NULL,
  messagecontent mediumtext DEFAULT NULL,
  messagedatetime varchar(64) DEFAULT NULL,
  messagetype int DEFAULT NULL,
  RecMail varchar(255) DEFAULT NULL,
  PRIMARY KEY (id),
  KEY ix_msn_mail (messagemail),
  KEY ix_msn_recmail (RecMail)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Monitored messages; times as the text "yyyy-mm-dd hh:mm:ss".
CREATE TABLE IF NOT EXISTS MsgMonitor (
  msgid varchar(64) DEFAULT NULL,
  msgname varchar(255) DEFAULT NULL,
  msgcontent mediumtext DEFAULT NULL,
  msgfontinfo varchar(1000) DEFAULT NULL,
  msgtype int DEFAULT NULL,
  senduserid int DEFAULT NULL,
  sendusername varchar(255) DEFAULT NULL,
  revuserid int DEFAULT NULL,
  revusername varchar(255) DEFAULT NULL,
  msgtime varchar(32) DEFAULT NULL,
  createtime varchar(32) DEFAULT NULL,
  companyid int DEFAULT NULL,
  id bigint NOT NULL AUTO_INCREMENT INVISIBLE,
  PRIMARY KEY (id),
  KEY ix_msgmonitor_msgid (msgid),
  KEY ix_msgmonitor_company (companyid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- A user's telephony account.
CREATE TABLE IF NOT EXISTS AddCode (
  userid int NOT NULL,
  addcode varchar(64) DEFAULT NULL,
  serialnumber varchar(64) DEFAULT NULL,
  id bigint NOT NULL AUTO_INCREMENT INVISIBLE,
  PRIMARY KEY (id),
  KEY ix_addcode_user (userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Login analysis; its presence switches the analysis store on.
CREATE TABLE IF NOT EXISTS emp_analyse (
  userid int NOT NULL,
  companyid int DEFAULT NULL,
  realname varchar(100) DEFAULT NULL,
  logintime datetime DEFAULT NULL,
  lastactive datetime DEFAULT NULL,
  id bigint NOT NULL AUTO_INCREMENT INVISIBLE,
  PRIMARY KEY (id),
  KEY ix_emp_analyse_user (userid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- ---------------------------------------------------------------- offline messages

-- Message ids compare as the exact bytes the sender chose (no case folding, no trailing-blank
-- padding), as the content file names do.
CREATE TABLE IF NOT EXISTS offlinemessage_content (
  msgid varbinary(64) NOT NULL,
  content longtext DEFAULT NULL,
  createtime datetime(3) DEFAULT NULL,
  orderid int DEFAULT NULL,
  -- Bumped by every confirmation that removes one of its recipients: two confirmations of one
  -- message through two cluster nodes then write the same row, and one of them is retried.
  confirms int NOT NULL DEFAULT 0,
  PRIMARY KEY (msgid),
  KEY ix_offline_content_order (createtime, orderid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- One row per recipient who has not fetched and confirmed the message; only flag 0 is served.
CREATE TABLE IF NOT EXISTS offlinemessage_relation (
  msgid varbinary(64) NOT NULL,
  userid int NOT NULL,
  flag int NOT NULL DEFAULT 0,
  PRIMARY KEY (msgid, userid),
  KEY ix_offline_relation_user (userid, flag, msgid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
