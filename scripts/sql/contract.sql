/*
  Replication contract of a sender or receiver database (Firebird 3, dialect 3).
  Every database of a group gets the same objects, so any of them can send.

  RPL_LOG        the change log: one SQL statement per change, replayed on the
                 receivers in ID order. Every insert posts the event 'replicate'.
  RPL_DATABASES  the receivers of this sender: connection string, user,
                 password and LAST_ID, the last RPL_LOG row applied there.
  RPL_TABLES     the tables whose changes are logged (filled by the service).
  RPL_INSTALL    creates, for every listed table that exists, a trigger that
                 writes each inserted, updated or deleted row to RPL_LOG.
  SET_REPLICATING_NOW('1') marks the current transaction as a replay, so the
                 triggers of a receiver do not log the statements they receive.

  Run by isql-fb (scripts/firebird-create-db) and by the tests, which split it
  at the terminator in force: ";" outside and "^" inside SET TERM blocks.
*/

CREATE SEQUENCE RPL_LOG_SEQ;

CREATE TABLE RPL_LOG (
  ID         INTEGER NOT NULL,
  RPL_SQL    BLOB SUB_TYPE TEXT NOT NULL,
  CREATED_AT TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
  CONSTRAINT PK_RPL_LOG PRIMARY KEY (ID)
);

CREATE TABLE RPL_DATABASES (
  ID      INTEGER NOT NULL,
  ALIAS   VARCHAR(63) NOT NULL,
  DBNAME  VARCHAR(255) NOT NULL,
  DBUSER  VARCHAR(63) NOT NULL,
  DBPASS  VARCHAR(63) NOT NULL,
  LAST_ID INTEGER DEFAULT 0 NOT NULL,
  CONSTRAINT PK_RPL_DATABASES PRIMARY KEY (ID)
);

CREATE TABLE RPL_TABLES (
  TABLE_NAME    VARCHAR(63) NOT NULL,
  RPL_ALLFIELDS INTEGER DEFAULT 1 NOT NULL,
  IS_DOCHEADER  INTEGER DEFAULT 0 NOT NULL,
  CONSTRAINT PK_RPL_TABLES PRIMARY KEY (TABLE_NAME)
);

SET TERM ^ ;

CREATE TRIGGER RPL_LOG_BI FOR RPL_LOG ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN
  IF (NEW.ID IS NULL) THEN
    NEW.ID = NEXT VALUE FOR RPL_LOG_SEQ;
END^

-- One post per logged statement: a transaction that logs N statements is
-- reported to the listeners once, with the count N, when it commits.
CREATE TRIGGER RPL_LOG_AI FOR RPL_LOG ACTIVE AFTER INSERT POSITION 0 AS
BEGIN
  POST_EVENT 'replicate';
END^

CREATE PROCEDURE SET_REPLICATING_NOW (VAL VARCHAR(1)) AS
DECLARE VARIABLE OLD_COUNT INTEGER;
BEGIN
  OLD_COUNT = RDB$SET_CONTEXT('USER_TRANSACTION', 'RPL_REPLICATING_NOW', :VAL);
END^

-- A value as an SQL literal: NULL, or the text in single quotes with its
-- quotes doubled. Every type is written as text; the receiver converts it back
-- to the column's type.
CREATE FUNCTION RPL_LITERAL (VAL VARCHAR(32765)) RETURNS VARCHAR(32765) AS
BEGIN
  IF (VAL IS NULL) THEN
    RETURN 'NULL';
  RETURN '''' || REPLACE(VAL, '''', '''''') || '''';
END^

CREATE FUNCTION RPL_BLOB_LITERAL (VAL BLOB SUB_TYPE TEXT) RETURNS BLOB SUB_TYPE TEXT AS
BEGIN
  IF (VAL IS NULL) THEN
    RETURN 'NULL';
  RETURN '''' || REPLACE(VAL, '''', '''''') || '''';
END^

-- A condition that finds the row by one column's old value.
CREATE FUNCTION RPL_MATCH (COLUMN_NAME VARCHAR(100), VAL VARCHAR(32765)) RETURNS VARCHAR(32765) AS
BEGIN
  IF (VAL IS NULL) THEN
    RETURN COLUMN_NAME || ' IS NULL';
  RETURN COLUMN_NAME || ' = ' || RPL_LITERAL(VAL);
END^

/*
  The text of the logging trigger of one table. The generated trigger builds
    INSERT INTO "T" ("A", "B") VALUES ('1', 'x')
    UPDATE "T" SET "B" = 'y' WHERE "A" = '1'
    DELETE FROM "T" WHERE "A" = '1'
  and inserts it into RPL_LOG, unless the transaction is a replay. Rows are
  found by the primary key, or by every non-BLOB column when there is none.
  ALL_FIELDS 1 writes every column in an UPDATE; 0 only the changed ones (an
  update that changes nothing is then not logged). Computed columns are skipped.
*/
CREATE PROCEDURE RPL_TRIGGER_DDL (REL_NAME VARCHAR(63), ALL_FIELDS INTEGER)
RETURNS (DDL BLOB SUB_TYPE TEXT) AS
DECLARE VARIABLE FIELD_NAME VARCHAR(63);
DECLARE VARIABLE FIELD_TYPE INTEGER;
DECLARE VARIABLE IN_KEY INTEGER;
DECLARE VARIABLE HAS_KEY INTEGER;
DECLARE VARIABLE QNAME VARCHAR(100);
DECLARE VARIABLE NEW_LIT VARCHAR(300);
DECLARE VARIABLE COLUMN_LIST BLOB SUB_TYPE TEXT;
DECLARE VARIABLE VALUE_LIST BLOB SUB_TYPE TEXT;
DECLARE VARIABLE SET_ALL BLOB SUB_TYPE TEXT;
DECLARE VARIABLE SET_CHANGED BLOB SUB_TYPE TEXT;
DECLARE VARIABLE WHERE_LIST BLOB SUB_TYPE TEXT;
DECLARE VARIABLE TRIGGER_NAME VARCHAR(63);
DECLARE VARIABLE REL_ID INTEGER;
DECLARE VARIABLE QREL VARCHAR(100);
BEGIN
  SELECT RDB$RELATION_ID FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = :REL_NAME INTO :REL_ID;
  QREL = '"' || REL_NAME || '"';
  IF (CHAR_LENGTH(REL_NAME) <= 27) THEN
    TRIGGER_NAME = 'RPL$' || REL_NAME;
  ELSE
    TRIGGER_NAME = 'RPL$' || REL_ID;

  HAS_KEY = 0;
  IF (EXISTS (SELECT 1 FROM RDB$RELATION_CONSTRAINTS
              WHERE RDB$RELATION_NAME = :REL_NAME AND RDB$CONSTRAINT_TYPE = 'PRIMARY KEY')) THEN
    HAS_KEY = 1;

  COLUMN_LIST = '';
  VALUE_LIST = '';
  SET_ALL = '';
  SET_CHANGED = '';
  WHERE_LIST = '';
  FOR SELECT TRIM(RF.RDB$FIELD_NAME), F.RDB$FIELD_TYPE,
             (SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS RC
                JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = RC.RDB$INDEX_NAME
               WHERE RC.RDB$RELATION_NAME = RF.RDB$RELATION_NAME
                 AND RC.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY'
                 AND S.RDB$FIELD_NAME = RF.RDB$FIELD_NAME)
        FROM RDB$RELATION_FIELDS RF
        JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE
       WHERE RF.RDB$RELATION_NAME = :REL_NAME AND F.RDB$COMPUTED_BLR IS NULL
       ORDER BY RF.RDB$FIELD_POSITION
        INTO :FIELD_NAME, :FIELD_TYPE, :IN_KEY
  DO
  BEGIN
    QNAME = '"' || FIELD_NAME || '"';
    -- 261 is BLOB
    IF (FIELD_TYPE = 261) THEN
      NEW_LIT = 'RPL_BLOB_LITERAL(NEW.' || QNAME || ')';
    ELSE
      NEW_LIT = 'RPL_LITERAL(NEW.' || QNAME || ')';

    IF (COLUMN_LIST <> '') THEN
    BEGIN
      COLUMN_LIST = COLUMN_LIST || ', ';
      VALUE_LIST = VALUE_LIST || ' || '', '' || ';
      SET_ALL = SET_ALL || ' || '', '' || ';
    END
    COLUMN_LIST = COLUMN_LIST || QNAME;
    VALUE_LIST = VALUE_LIST || NEW_LIT;
    SET_ALL = SET_ALL || '''' || REPLACE(QNAME, '''', '''''') || ' = '' || ' || NEW_LIT;
    SET_CHANGED = SET_CHANGED ||
      '    IF (NEW.' || QNAME || ' IS DISTINCT FROM OLD.' || QNAME || ') THEN SETS = SETS || '', ' ||
      REPLACE(QNAME, '''', '''''') || ' = '' || ' || NEW_LIT || ';' || ASCII_CHAR(10);

    IF ((HAS_KEY = 1 AND IN_KEY > 0) OR (HAS_KEY = 0 AND FIELD_TYPE <> 261)) THEN
    BEGIN
      IF (WHERE_LIST <> '') THEN
        WHERE_LIST = WHERE_LIST || ' || '' AND '' || ';
      WHERE_LIST = WHERE_LIST || 'RPL_MATCH(''' || REPLACE(QNAME, '''', '''''') || ''', OLD.' || QNAME || ')';
    END
  END

  DDL = 'CREATE OR ALTER TRIGGER "' || TRIGGER_NAME || '" FOR ' || QREL ||
    ' ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 32000 AS' || ASCII_CHAR(10) ||
    'DECLARE VARIABLE STMT BLOB SUB_TYPE TEXT;' || ASCII_CHAR(10) ||
    'DECLARE VARIABLE SETS BLOB SUB_TYPE TEXT;' || ASCII_CHAR(10) ||
    'BEGIN' || ASCII_CHAR(10) ||
    '  IF (RDB$GET_CONTEXT(''USER_TRANSACTION'', ''RPL_REPLICATING_NOW'') IS NOT DISTINCT FROM ''1'') THEN EXIT;' || ASCII_CHAR(10) ||
    '  IF (INSERTING) THEN' || ASCII_CHAR(10) ||
    '    STMT = ''INSERT INTO ' || REPLACE(QREL, '''', '''''') || ' (' || REPLACE(COLUMN_LIST, '''', '''''') ||
    ') VALUES ('' || ' || VALUE_LIST || ' || '')'';' || ASCII_CHAR(10) ||
    '  ELSE IF (DELETING) THEN' || ASCII_CHAR(10) ||
    '    STMT = ''DELETE FROM ' || REPLACE(QREL, '''', '''''') || ' WHERE '' || ' || WHERE_LIST || ';' || ASCII_CHAR(10) ||
    '  ELSE' || ASCII_CHAR(10) ||
    '  BEGIN' || ASCII_CHAR(10);
  IF (ALL_FIELDS = 1) THEN
    DDL = DDL || '    SETS = '', '' || ' || SET_ALL || ';' || ASCII_CHAR(10);
  ELSE
    DDL = DDL || '    SETS = '''';' || ASCII_CHAR(10) || SET_CHANGED ||
      '    IF (SETS = '''') THEN EXIT;' || ASCII_CHAR(10);
  DDL = DDL ||
    '    STMT = ''UPDATE ' || REPLACE(QREL, '''', '''''') || ' SET '' || SUBSTRING(SETS FROM 3) || '' WHERE '' || ' ||
    WHERE_LIST || ';' || ASCII_CHAR(10) ||
    '  END' || ASCII_CHAR(10) ||
    '  INSERT INTO RPL_LOG (RPL_SQL) VALUES (:STMT);' || ASCII_CHAR(10) ||
    'END';
  SUSPEND;
END^

-- Sets up logging for every table in RPL_TABLES that exists here; names are
-- matched as written and, failing that, in upper case (unquoted identifiers).
-- Running it again replaces the triggers. The changes take effect at commit.
CREATE PROCEDURE RPL_INSTALL AS
DECLARE VARIABLE TABLE_NAME VARCHAR(63);
DECLARE VARIABLE ALL_FIELDS INTEGER;
DECLARE VARIABLE REL_NAME VARCHAR(63);
DECLARE VARIABLE DDL BLOB SUB_TYPE TEXT;
BEGIN
  FOR SELECT TRIM(TABLE_NAME), RPL_ALLFIELDS FROM RPL_TABLES ORDER BY TABLE_NAME
        INTO :TABLE_NAME, :ALL_FIELDS
  DO
  BEGIN
    REL_NAME = NULL;
    SELECT FIRST 1 TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS
     WHERE (RDB$RELATION_NAME = :TABLE_NAME OR RDB$RELATION_NAME = UPPER(:TABLE_NAME))
       AND COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$VIEW_BLR IS NULL
       AND RDB$RELATION_NAME NOT STARTING WITH 'RPL_'
     ORDER BY IIF(RDB$RELATION_NAME = :TABLE_NAME, 0, 1)
      INTO :REL_NAME;
    IF (REL_NAME IS NOT NULL) THEN
    BEGIN
      SELECT DDL FROM RPL_TRIGGER_DDL(:REL_NAME, COALESCE(:ALL_FIELDS, 1)) INTO :DDL;
      EXECUTE STATEMENT DDL;
    END
  END
END^

SET TERM ; ^

COMMIT;
