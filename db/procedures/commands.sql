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
       SET st = '6', taken_at = now(), taken_by = current_setting('application_name')
     WHERE c.id = p_id AND c.st = '1'
    RETURNING lpad(c.id::text, 15, '0') || '1' || c.cod || c.sel || rpad(c.param, 15);
$$;

-- Closes the given commands still in progress as failed ('3'), each with a
-- failure notice (notice status '9', data field spaces), as a command whose
-- answer never came.
CREATE OR REPLACE FUNCTION cmd_fail(p_ids bigint[]) RETURNS void
LANGUAGE sql
AS $$
    WITH closed AS (
        UPDATE cp_nb AS c SET st = '3', done_at = now()
         WHERE c.id = ANY (p_ids) AND c.st = '6'
        RETURNING c.end_ip, c.cod)
    INSERT INTO cp_bn (end_ip, cod, st, dados, registro)
    SELECT end_ip, cod, '9', repeat(' ', 30), end_ip || cod || '9' || repeat(' ', 30) FROM closed;
$$;

-- How long a taken command may stay in progress ('6'). A site whose longest
-- command (a large template load or collection) runs longer replaces this.
CREATE OR REPLACE FUNCTION cmd_stranded_after() RETURNS interval
LANGUAGE sql IMMUTABLE
AS $$
    SELECT interval '30 minutes';
$$;

-- Closes the commands left in progress longer than cmd_stranded_after() (the
-- server that took them died or lost the terminal) with cmd_fail. Rows
-- another session is closing are skipped.
CREATE OR REPLACE FUNCTION cmd_close_stranded() RETURNS void
LANGUAGE sql
AS $$
    SELECT cmd_fail(ARRAY(SELECT s.id FROM cp_nb AS s
                           WHERE s.st = '6' AND s.taken_at < now() - cmd_stranded_after()
                             FOR UPDATE SKIP LOCKED));
$$;

-- True when this server session (application_name) may be handed work for
-- the terminal: it holds the terminal's lease, or no server does.
CREATE OR REPLACE FUNCTION lease_held(cend_ip text) RETURNS boolean
LANGUAGE sql STABLE
AS $$
    SELECT coalesce((SELECT l.instancia = current_setting('application_name')
                       FROM terminal_lease AS l WHERE l.end_ip = cend_ip), true);
$$;

-- A terminal's logon on this server (application_name): it takes the
-- terminal's lease. When another server held it, the commands that server
-- had in progress for the terminal will never be answered: they are closed
-- as failed with a failure notice. Always 0.
CREATE OR REPLACE FUNCTION sqllogon_terminal(OUT retorno integer, IN cend_ip text)
LANGUAGE plpgsql
AS $$
DECLARE
    v_me   text := current_setting('application_name');
    v_prev text;
BEGIN
    SELECT l.instancia INTO v_prev FROM terminal_lease AS l WHERE l.end_ip = cend_ip FOR UPDATE;
    INSERT INTO terminal_lease AS l (end_ip, instancia, logon_at) VALUES (cend_ip, v_me, clock_timestamp())
    ON CONFLICT (end_ip) DO UPDATE SET instancia = excluded.instancia, logon_at = excluded.logon_at;
    IF v_prev IS DISTINCT FROM v_me THEN
        PERFORM cmd_fail(ARRAY(SELECT c.id FROM cp_nb AS c
                                WHERE c.end_ip = cend_ip AND c.st = '6' AND c.taken_by IS DISTINCT FROM v_me));
    END IF;
    retorno := 0;
END;
$$;

-- Next command for a terminal: the oldest queued one meant for this server
-- (st '1', blueb and kelvo '00'), taken so that it is handed out once.
-- Commands stranded in progress anywhere are closed first. Nothing (1) for
-- a server that does not hold the terminal (lease_held).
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
    PERFORM cmd_close_stranded();
    IF NOT lease_held(nome) THEN
        retsql := 1;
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
-- Nothing (0) for a server that does not hold the terminal.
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
    IF NOT lease_held(nome) THEN
        retsql := 0;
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
-- It goes onto the terminal's in-progress row (st '6') with the same code
-- that this server session (application_name) took, preferring the same
-- selector and parameter, then the latest taken: older rows of the code were
-- left by a session that ended. With no such row it is kept as a history row. 0 when recorded; -1 when the table is not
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
       AND c.taken_by IS NOT DISTINCT FROM current_setting('application_name')
     ORDER BY (c.sel = v_sel) DESC, (c.param = v_param) DESC, c.taken_at DESC, c.id DESC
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
