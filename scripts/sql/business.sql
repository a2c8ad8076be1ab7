/*
  Business tables of the test and demo databases.
  R_TOVAR   commodities: a table the replication logs (it is in the seed list
            of RPL_TABLES).
  M_TOVAR   commodity movements, the history that the service compares between
            the sender and each receiver.
*/

CREATE TABLE R_TOVAR (
  ID    INTEGER NOT NULL,
  CODE  VARCHAR(30),
  NAME  VARCHAR(200),
  PRICE NUMERIC(15, 2),
  NOTE  BLOB SUB_TYPE TEXT,
  CONSTRAINT PK_R_TOVAR PRIMARY KEY (ID)
);

CREATE TABLE M_TOVAR (
  ID          INTEGER NOT NULL,
  TOVAR_ID    INTEGER NOT NULL,
  TOVAR_CODE  VARCHAR(30),
  DATE_OP     DATE NOT NULL,
  AMOUNT      NUMERIC(15, 3) DEFAULT 0 NOT NULL,
  POS_ID      INTEGER,
  DOC_ID      INTEGER,
  DOC_TYPE    VARCHAR(30),
  SND_STORAGE VARCHAR(60),
  RCV_STORAGE VARCHAR(60),
  CONSTRAINT PK_M_TOVAR PRIMARY KEY (ID)
);

CREATE INDEX IX_M_TOVAR_HISTORY ON M_TOVAR (TOVAR_ID, DATE_OP);

COMMIT;
