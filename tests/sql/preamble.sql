-- The opening every SQL test file includes (\ir preamble.sql): the login-role
-- names (psql variables app_user and causu_user, default YDJNLA32 and CAUSU),
-- quiet output, one transaction that the file rolls back at its end, and
-- pg_temp.expect_arguments(name, args), which raises unless the functions of
-- that name have exactly those arguments (the server passes IN values and
-- reads OUT values by position, so their order is the contract).

\if :{?app_user}
\else
\set app_user YDJNLA32
\endif
\if :{?causu_user}
\else
\set causu_user CAUSU
\endif

\set QUIET on
SET client_min_messages = warning;
BEGIN;

CREATE FUNCTION pg_temp.expect_arguments(fname text, expected text) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
    got text;
BEGIN
    SELECT string_agg(pg_get_function_arguments(p.oid), ' | ') INTO got
      FROM pg_proc AS p WHERE p.proname = fname;
    IF got IS DISTINCT FROM expected THEN
        RAISE EXCEPTION '%: arguments "%", expected "%"', fname, got, expected;
    END IF;
END;
$$;
