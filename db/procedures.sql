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

-- True when the name is the command table (any case, surrounding spaces
-- ignored). The command functions accept no other table.
CREATE OR REPLACE FUNCTION cmd_is_table(nometab text) RETURNS boolean
LANGUAGE sql IMMUTABLE
AS $$
    SELECT coalesce(lower(btrim(nometab)) = 'cp_nb', false);
$$;

-- Marks a queued command as handed to the server and answers its message:
-- the row id as 15 digits, then the 19-character command structure (status
-- '1', code, selector, parameter padded with spaces). NULL when the row is
-- no longer queued.
CREATE OR REPLACE FUNCTION cmd_take(p_id bigint) RETURNS text
LANGUAGE sql
AS $$
    UPDATE cp_nb AS c
       SET st = '6', taken_at = now()
     WHERE c.id = p_id AND c.st = '1'
    RETURNING lpad(c.id::text, 15, '0') || '1' || c.cod || c.sel || rpad(c.param, 15);
$$;

-- Next command for a terminal: the oldest queued one meant for this server
-- (st '1', blueb and kelvo '00'), taken so that it is handed out once.
-- 0 and the message when there is one; 1 and NULL when none; -1 and NULL when
-- the table is not the command table.
CREATE OR REPLACE FUNCTION sqlolha_alarme_appl(OUT retsql integer, IN nome text, IN nometab text,
                                               OUT mensagem text)
LANGUAGE plpgsql
AS $$
DECLARE
    v_id bigint;
BEGIN
    mensagem := NULL;
    IF NOT cmd_is_table(nometab) THEN
        retsql := -1;
        RETURN;
    END IF;
    SELECT c.id INTO v_id
      FROM cp_nb AS c
     WHERE c.end_ip = nome AND c.st = '1' AND c.blueb = '00' AND c.kelvo = '00'
     ORDER BY c.id
     LIMIT 1
       FOR UPDATE SKIP LOCKED;
    IF FOUND THEN
        mensagem := cmd_take(v_id);
    END IF;
    retsql := CASE WHEN mensagem IS NULL THEN 1 ELSE 0 END;
END;
$$;

-- Command that may join the one in progress on a terminal, taken like above:
--   1 and the message: a queued code 24 (it replaces the running command), or,
--     with comdig = 1 (a template load is running), a queued template command
--     (codes 38, 39, 53, 54, 56, 57) with selector '1', which the running load
--     takes over;
--   0 and NULL: nothing applies;
--  -1 and NULL: the table is not the command table.
-- Results above 1 (stop the automatic fingerprint load) are never answered.
CREATE OR REPLACE FUNCTION sqlolha_overwrite_appl(OUT retsql integer, IN nome text, IN nometab text,
                                                  IN comdig integer, OUT mensagem text)
LANGUAGE plpgsql
AS $$
DECLARE
    v_id bigint;
BEGIN
    mensagem := NULL;
    IF NOT cmd_is_table(nometab) THEN
        retsql := -1;
        RETURN;
    END IF;
    SELECT c.id INTO v_id
      FROM cp_nb AS c
     WHERE c.end_ip = nome AND c.st = '1' AND c.blueb = '00' AND c.kelvo = '00'
       AND (c.cod = '24'
            OR (comdig = 1 AND c.sel = '1' AND c.cod IN ('38', '39', '53', '54', '56', '57')))
     ORDER BY (c.cod = '24') DESC, c.id
     LIMIT 1
       FOR UPDATE SKIP LOCKED;
    IF FOUND THEN
        mensagem := cmd_take(v_id);
    END IF;
    retsql := CASE WHEN mensagem IS NULL THEN 0 ELSE 1 END;
END;
$$;

-- Final command structure of a terminal's command ('0' executed, '3' failed).
-- It goes onto the terminal's in-progress row (st '6') with the same code,
-- preferring the same selector and parameter, then the oldest; with no such
-- row it is kept as a history row. 0 when recorded; -1 when the table is not
-- the command table or the structure is malformed (status other than '0' or
-- '3', code not two digits).
CREATE OR REPLACE FUNCTION sqlgrava_cp_novell_appl(OUT retorno integer, IN cend_ip text,
                                                   IN nometab text, IN registro text)
LANGUAGE plpgsql
AS $$
DECLARE
    v_st    text := substr(registro, 1, 1);
    v_cod   text := substr(registro, 2, 2);
    v_sel   text := substr(registro, 4, 1);
    v_param text := rtrim(substr(registro, 5, 15));
    v_id    bigint;
BEGIN
    IF registro IS NULL OR NOT cmd_is_table(nometab) OR char_length(registro) < 4
       OR v_st NOT IN ('0', '3') OR v_cod !~ '^[0-9]{2}$' THEN
        retorno := -1;
        RETURN;
    END IF;
    SELECT c.id INTO v_id
      FROM cp_nb AS c
     WHERE c.end_ip = cend_ip AND c.st = '6' AND c.cod = v_cod
     ORDER BY (c.sel = v_sel) DESC, (c.param = v_param) DESC, c.id
     LIMIT 1
       FOR UPDATE;
    IF FOUND THEN
        UPDATE cp_nb SET st = v_st, done_at = now() WHERE id = v_id;
    ELSE
        INSERT INTO cp_nb (end_ip, st, cod, sel, param, done_at)
        VALUES (cend_ip, v_st, v_cod, v_sel, v_param, now());
    END IF;
    retorno := 0;
END;
$$;

-- Stores a 48-character notice: 0-14 terminal address, 15-16 code, 17 notice
-- status, 18-47 data field. 0; -1 when the record is NULL.
CREATE OR REPLACE FUNCTION sqlavisa_cpbb_novell_tcp(OUT nretsem integer, IN pt_aviso text)
LANGUAGE plpgsql
AS $$
BEGIN
    IF pt_aviso IS NULL THEN
        nretsem := -1;
        RETURN;
    END IF;
    INSERT INTO cp_bn (end_ip, cod, st, dados, registro)
    VALUES (substr(pt_aviso, 1, 15), substr(pt_aviso, 16, 2), substr(pt_aviso, 18, 1),
            substr(pt_aviso, 19, 30), pt_aviso);
    nretsem := 0;
END;
$$;

-- Terminal's local date and time for the date/time command: the database's
-- local time moved by the terminal's offset, as "DD/MM/YYYY HH:MI:SSWW"
-- (21 characters; WW is the weekday, 01 Sunday to 07 Saturday, read from
-- characters 20-21 by the server). Always 0.
CREATE OR REPLACE FUNCTION sqlfuso_horario_tcp2(OUT nretorno integer, IN cend_ip text,
                                                OUT cdata text)
LANGUAGE sql STABLE
AS $$
    SELECT 0,
           to_char(t, 'DD/MM/YYYY HH24:MI:SS')
           || lpad((extract(dow FROM t)::integer + 1)::text, 2, '0')
      FROM (SELECT localtimestamp
                   + make_interval(mins => coalesce((SELECT f.offset_min FROM fuso_horario AS f
                                                      WHERE f.end_ip = cend_ip), 0)) AS t) AS clock;
$$;

-- Forced-update date of a terminal (tipo '1' and a 12-digit date, or '0' and
-- '010101000000' for none). 0.
CREATE OR REPLACE FUNCTION sqlatu_forcdat07(OUT ret integer, IN cendip text, IN ctipo text,
                                            IN cdataaf text)
LANGUAGE sql
AS $$
    INSERT INTO forcdat AS f (end_ip, tipo, data_af, updated_at)
    VALUES (cendip, ctipo, cdataaf, now())
    ON CONFLICT (end_ip) DO UPDATE
        SET tipo = excluded.tipo, data_af = excluded.data_af, updated_at = excluded.updated_at;
    SELECT 0;
$$;

-- Answer to the "application list online" command: the notice, then the
-- terminal's forced-update date. 0; the notice's result when it is negative.
CREATE OR REPLACE FUNCTION sqlatu_geral2(OUT ret integer, IN cendip text, IN pt_aviso text,
                                         IN ctipo text, IN cdataaf text)
LANGUAGE plpgsql
AS $$
BEGIN
    SELECT a.nretsem INTO ret FROM sqlavisa_cpbb_novell_tcp(pt_aviso) AS a;
    IF ret < 0 THEN
        RETURN;
    END IF;
    SELECT f.ret INTO ret FROM sqlatu_forcdat07(cendip, ctipo, cdataaf) AS f;
END;
$$;

-- Free space the terminal reported for its online and offline pending lists.
-- 0.
CREATE OR REPLACE FUNCTION sqlatu_pendon002_onoff(OUT nretorno integer, IN cflag text,
                                                  IN nlivre integer, IN cendip text,
                                                  IN nlivreoff integer)
LANGUAGE sql
AS $$
    INSERT INTO pend_on002cnt AS p (end_ip, flag, livre_on, livre_off, livre_at)
    VALUES (cendip, cflag, nlivre, nlivreoff, now())
    ON CONFLICT (end_ip) DO UPDATE
        SET flag = excluded.flag, livre_on = excluded.livre_on,
            livre_off = excluded.livre_off, livre_at = excluded.livre_at;
    SELECT 0;
$$;

-- Last pending-list answer of a terminal: kind ('4' exclusion answer, '3'
-- list time-out) and count. 0.
CREATE OR REPLACE FUNCTION sqlatu2_pendon002(OUT nretorno integer, IN ccarga text,
                                             IN nlivre integer, IN cendip text)
LANGUAGE sql
AS $$
    INSERT INTO pend_on002cnt AS p (end_ip, carga, carga_livre, carga_at)
    VALUES (cendip, ccarga, nlivre, now())
    ON CONFLICT (end_ip) DO UPDATE
        SET carga = excluded.carga, carga_livre = excluded.carga_livre,
            carga_at = excluded.carga_at;
    SELECT 0;
$$;

-- Reload check: 1 when the terminal is marked for a reload (the mark is
-- removed), else 0.
CREATE OR REPLACE FUNCTION sqlapl_recarga(OUT retpen integer, IN cendip text)
LANGUAGE sql
AS $$
    WITH taken AS (DELETE FROM recarga AS r WHERE r.end_ip = cendip RETURNING 1)
    SELECT CASE WHEN EXISTS (SELECT 1 FROM taken) THEN 1 ELSE 0 END;
$$;

-- Queues an automatic fingerprint load for the terminal. 0.
CREATE OR REPLACE FUNCTION sqlapl_dig002(OUT ret integer, IN cendip text)
LANGUAGE sql
AS $$
    INSERT INTO dig002 AS d (end_ip, status) VALUES (cendip, '1')
    ON CONFLICT (end_ip) DO UPDATE SET status = '1';
    SELECT 0;
$$;

-- The pending items of one list for a terminal, at most lim entries, taken
-- in order and marked sent; the list's waiting mark is cleared when nothing
-- is left. Returns the entries taken.
CREATE OR REPLACE FUNCTION pend_take(cend_ip text, clista text, lim integer)
RETURNS SETOF pend_item
LANGUAGE plpgsql
AS $$
BEGIN
    RETURN QUERY
    WITH taken AS (
        SELECT p.id FROM pend_item p
        WHERE p.end_ip = cend_ip AND p.lista = clista AND p.st = '1'
        ORDER BY p.id LIMIT lim
        FOR UPDATE SKIP LOCKED
    )
    UPDATE pend_item p SET st = '2', sent_at = now()
    FROM taken WHERE p.id = taken.id
    RETURNING p.*;
    IF NOT EXISTS (SELECT 1 FROM pend_item p
                   WHERE p.end_ip = cend_ip AND p.lista = clista AND p.st = '1') THEN
        IF clista = '1' THEN
            UPDATE pend_on002on SET status = '0' WHERE end_ip = cend_ip;
        ELSIF clista = '0' THEN
            UPDATE pend_on002off SET status_off = '0' WHERE end_ip = cend_ip;
        ELSE
            UPDATE pend_on002lpz SET status_lpz = '0' WHERE end_ip = cend_ip;
        END IF;
    END IF;
END;
$$;

-- Pending online list: serials (10 digits each), identifiers (14 digits
-- each) and the expiry (3 digits). Returns the number of entries (0: none).
CREATE OR REPLACE FUNCTION sqller_pendon003(OUT retsql integer, IN nome text, OUT clistans text,
                                            OUT clistaid text, OUT chorexp text)
LANGUAGE sql
AS $$
    WITH t AS (SELECT * FROM pend_take(nome, '1', 80))
    SELECT count(*)::integer,
           string_agg(lpad(nserial::text, 10, '0'), '' ORDER BY id),
           string_agg(ident, '' ORDER BY id),
           lpad(coalesce(max(hor_exp), 0)::text, 3, '0')
    FROM t;
$$;

-- Pending offline list: serials, identifiers, field codes and field values
-- (each code and value ended by ";").
CREATE OR REPLACE FUNCTION sqller_pendon004(OUT retsql integer, IN nome text, OUT clistans text,
                                            OUT clistaid text, OUT clistacpo text, OUT clistainfo text)
LANGUAGE sql
AS $$
    WITH t AS (SELECT * FROM pend_take(nome, '0', 50))
    SELECT count(*)::integer,
           string_agg(lpad(nserial::text, 10, '0'), '' ORDER BY id),
           string_agg(ident, '' ORDER BY id),
           string_agg(campo::text || ';', '' ORDER BY id),
           string_agg(info || ';', '' ORDER BY id)
    FROM t;
$$;

-- Cleaning list: serials, identifiers and update flags (one digit each).
CREATE OR REPLACE FUNCTION sqller_pendon005(OUT retsql integer, IN nome text, OUT clistans text,
                                            OUT clistaid text, OUT clistaatu text)
LANGUAGE sql
AS $$
    WITH t AS (SELECT * FROM pend_take(nome, '2', 80))
    SELECT count(*)::integer,
           string_agg(lpad(nserial::text, 10, '0'), '' ORDER BY id),
           string_agg(ident, '' ORDER BY id),
           string_agg(atu, '' ORDER BY id)
    FROM t;
$$;

-- The terminal's configuration with the event date (DDMMYY): 2 when the date
-- is a holiday at the terminal's plant, 1 otherwise, 0 and NULL when the
-- terminal is not configured.
CREATE OR REPLACE FUNCTION sqlcons_term_fer_tcp718(OUT retorno integer, IN cend_ip text, IN cdatafer text,
                                                   OUT cbuf text)
LANGUAGE plpgsql
AS $$
DECLARE
    event_day date;
BEGIN
    SELECT t.config INTO cbuf FROM terminal t WHERE t.end_ip = cend_ip;
    IF cbuf IS NULL THEN
        retorno := 0;
        RETURN;
    END IF;
    retorno := 1;
    IF cdatafer ~ '^[0-9]{6}$' THEN
        BEGIN
            event_day := to_date(cdatafer, 'DDMMYY');
        EXCEPTION WHEN others THEN
            event_day := NULL;
        END;
        IF event_day IS NOT NULL AND EXISTS (SELECT 1 FROM feriado f
                                             WHERE f.plant = substr(cbuf, 6, 3) AND f.day = event_day) THEN
            retorno := 2;
        END IF;
    END IF;
END;
$$;

-- The terminal's configuration without a date: 1, or 0 and NULL when the
-- terminal is not configured.
CREATE OR REPLACE FUNCTION sqlcons_term_tcpoff218(OUT retorno integer, IN cend_ip text, OUT cbuf text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN t.config IS NULL THEN 0 ELSE 1 END, t.config
    FROM (SELECT NULL::integer) AS one
    LEFT JOIN terminal t ON t.end_ip = cend_ip;
$$;
