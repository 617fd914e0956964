-- The statistics database as the installation lays it out. The inserts of the
-- system name no columns, so each table has exactly these columns in this order.
-- ParamName is unique so that a counter is one row; DateTime and Date are numeric so
-- they compare as numbers with the quoted literals the system writes; ID is the key
-- so that two quarantine items never share one. Commits go to a write-ahead log.
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS Statistics (ParamName TEXT PRIMARY KEY, ParamValue INTEGER);
CREATE TABLE IF NOT EXISTS Incidents (Sender TEXT, Recipients TEXT, Subject TEXT, State TEXT,
                                      DateTime NUMERIC, FileName TEXT, VirusName TEXT);
CREATE TABLE IF NOT EXISTS Quarantine (ID INTEGER PRIMARY KEY, FileName TEXT, FileBody TEXT,
                                       AddInfo TEXT, Date NUMERIC);
