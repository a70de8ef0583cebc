-- Reference stored functions of the Tarvo database.
--
-- Each function is called as SELECT * FROM name($1, ...) with the IN and INOUT
-- parameters only, as untyped text-format values; the result row holds the OUT
-- parameters in declaration order. A result-returning call has its integer
-- result as the first OUT parameter.

SET client_min_messages = warning;

-- The functions live in db/procedures/, one file per subsystem, loaded here in
-- this order (a LANGUAGE sql body must find the functions it calls). \ir
-- reads them relative to this file, wherever psql runs: psql -f procedures.sql.

-- Terminal sessions, the database clock and the command table.
\ir procedures/commands.sql
-- Pending online, offline and cleaning lists.
\ir procedures/pending_lists.sql
-- Terminal configuration and the online access lookup.
\ir procedures/access.sql
-- Passage recording, the credit log and the meal interval.
\ir procedures/passages.sql
-- Block lists and their exceptions.
\ir procedures/block_lists.sql
-- Alarms, input states and collector status.
\ir procedures/alarms.sql
-- Benefits, debtors and the collections' field and backup records.
\ir procedures/benefits.sql
-- Fingerprint templates and the automatic fingerprint load.
\ir procedures/biometrics.sql
-- Smartcards.
\ir procedures/smartcards.sql
