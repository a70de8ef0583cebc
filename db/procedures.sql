-- Reference stored functions of the Tarvo database.
--
-- Each function is called as SELECT * FROM name($1, ...) with the IN and INOUT
-- parameters only, as untyped text-format values; the result row holds the OUT
-- parameters in declaration order. A result-returning call has its integer
-- result as the first OUT parameter.

SET client_min_messages = warning;

-- Logon number of a terminal connection: the backend's process id.
CREATE OR REPLACE FUNCTION sqlident_tarvo(OUT retorno integer, IN uid text)
LANGUAGE sql STABLE
AS $$
    SELECT pg_backend_pid();
$$;

-- Database clock as 14 digits: DDMMYYHH24MISS in the session's local time,
-- then the weekday from 01 (Sunday) to 07 (Saturday).
CREATE OR REPLACE FUNCTION sqlget_dh(OUT data text)
LANGUAGE sql STABLE
AS $$
    SELECT to_char(t, 'DDMMYYHH24MISS')
           || lpad((extract(dow FROM t)::integer + 1)::text, 2, '0')
      FROM (SELECT now() AS t) AS clock;
$$;

-- Named information block: 1 and its contents when found, else 0 and NULL.
CREATE OR REPLACE FUNCTION sqlle_info_bloq(OUT retorno integer, IN cnomebloq text,
                                           OUT registro text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT b.contents INTO registro FROM info_bloq AS b WHERE b.name = cnomebloq;
    IF FOUND THEN
        retorno := 1;
    ELSE
        retorno := 0;
        registro := NULL;
    END IF;
END;
$$;
