-- Reference schema of the Tarvo database.
--
-- Loaded by psql (scripts/pgcluster.sh) as the database owner. The two login
-- roles of the server are given as psql variables app_user (terminal logons,
-- USUARIO) and causu_user (start-up connections, CAUSU); without them the
-- default role names are used. Tables added later in schema public are granted
-- to both roles by the default privileges set here.

\if :{?app_user}
\else
\set app_user YDJNLA32
\endif
\if :{?causu_user}
\else
\set causu_user CAUSU
\endif

SET client_min_messages = warning;

GRANT USAGE ON SCHEMA public TO :"app_user", :"causu_user";

ALTER DEFAULT PRIVILEGES IN SCHEMA public
    GRANT SELECT, INSERT, UPDATE, DELETE ON TABLES TO :"app_user", :"causu_user";
ALTER DEFAULT PRIVILEGES IN SCHEMA public
    GRANT USAGE, SELECT, UPDATE ON SEQUENCES TO :"app_user", :"causu_user";
ALTER DEFAULT PRIVILEGES IN SCHEMA public
    GRANT EXECUTE ON FUNCTIONS TO :"app_user", :"causu_user";

-- One-row relation for the liveness test "select 1  from DUAL ". The key and
-- the check keep it at exactly one row.
CREATE TABLE IF NOT EXISTS dual (
    dummy varchar(1) PRIMARY KEY DEFAULT 'X' CHECK (dummy = 'X')
);
INSERT INTO dual (dummy) VALUES ('X') ON CONFLICT DO NOTHING;

-- Named information blocks, read by sqlle_info_bloq ("SAD", "TIPO", ...).
CREATE TABLE IF NOT EXISTS info_bloq (
    name     text PRIMARY KEY,
    contents text
);

-- Grants for everything created above (the default privileges cover later
-- objects). dual stays read-only: removing its row would break the liveness
-- test of every connection.
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public
    TO :"app_user", :"causu_user";
GRANT USAGE, SELECT, UPDATE ON ALL SEQUENCES IN SCHEMA public
    TO :"app_user", :"causu_user";
REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON dual FROM :"app_user", :"causu_user";
