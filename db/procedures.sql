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

-- A list answer for the items of one list that were sent to the terminal
-- (st '2'): carga '0' (loaded) marks them loaded; carga '9' (the server
-- could not put the entry numbered livre in a frame, 0 for the whole list)
-- sets that entry aside and offers the others again; any other carga (the
-- terminal did not load them, the answer was wrong or missing) offers them
-- all again. The list's waiting mark follows what is left waiting.
CREATE OR REPLACE FUNCTION pend_answer(cend_ip text, clista text, ccarga text, nlivre integer)
RETURNS void
LANGUAGE plpgsql
AS $$
DECLARE
    waiting text;
BEGIN
    IF ccarga = '0' THEN
        UPDATE pend_item SET st = '0', answered_at = now()
         WHERE end_ip = cend_ip AND lista = clista AND st = '2';
    ELSIF ccarga = '9' THEN
        UPDATE pend_item p SET st = 'E', answered_at = now()
          FROM (SELECT id, row_number() OVER (ORDER BY id) AS n FROM pend_item
                 WHERE end_ip = cend_ip AND lista = clista AND st = '2') AS s
         WHERE p.id = s.id AND (nlivre = 0 OR s.n = nlivre);
        UPDATE pend_item SET st = '1'
         WHERE end_ip = cend_ip AND lista = clista AND st = '2';
    ELSE
        UPDATE pend_item SET st = '1'
         WHERE end_ip = cend_ip AND lista = clista AND st = '2';
    END IF;
    waiting := CASE WHEN EXISTS (SELECT 1 FROM pend_item
                                  WHERE end_ip = cend_ip AND lista = clista AND st = '1')
                    THEN '1' ELSE '0' END;
    IF clista = '1' THEN
        UPDATE pend_on002on SET status = waiting WHERE end_ip = cend_ip;
    ELSIF clista = '0' THEN
        UPDATE pend_on002off SET status_off = waiting WHERE end_ip = cend_ip;
    ELSE
        UPDATE pend_on002lpz SET status_lpz = waiting WHERE end_ip = cend_ip;
    END IF;
END;
$$;

-- Pending-online list answer (and the exclusion answer, kind '4', which
-- only counts): the answer's kind and free count are kept, and the list's
-- items follow the answer (pend_answer). 0.
CREATE OR REPLACE FUNCTION sqlatu2_pendon002(OUT nretorno integer, IN ccarga text,
                                             IN nlivre integer, IN cendip text)
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO pend_on002cnt AS p (end_ip, carga, carga_livre, carga_at)
    VALUES (cendip, ccarga, nlivre, now())
    ON CONFLICT (end_ip) DO UPDATE
        SET carga = excluded.carga, carga_livre = excluded.carga_livre,
            carga_at = excluded.carga_at;
    IF ccarga <> '4' THEN
        PERFORM pend_answer(cendip, '1', ccarga, nlivre);
    END IF;
    nretorno := 0;
END;
$$;

-- Pending-offline list answer. 0.
CREATE OR REPLACE FUNCTION sqlatu_pendon002_off(OUT nretorno integer, IN ccarga text,
                                                IN nlivre integer, IN cendip text)
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO pend_on002cnt AS p (end_ip, carga, carga_livre, carga_at)
    VALUES (cendip, ccarga, nlivre, now())
    ON CONFLICT (end_ip) DO UPDATE
        SET carga = excluded.carga, carga_livre = excluded.carga_livre,
            carga_at = excluded.carga_at;
    PERFORM pend_answer(cendip, '0', ccarga, nlivre);
    nretorno := 0;
END;
$$;

-- Cleaning list answer, with the terminal's second free count. 0.
CREATE OR REPLACE FUNCTION sqlatu_pendon002_lpz(OUT nretorno integer, IN ccarga text,
                                                IN nlivre integer, IN cendip text,
                                                IN nlivreaux integer)
LANGUAGE plpgsql
AS $$
BEGIN
    INSERT INTO pend_on002cnt AS p (end_ip, carga, carga_livre, carga_livre_aux, carga_at)
    VALUES (cendip, ccarga, nlivre, nlivreaux, now())
    ON CONFLICT (end_ip) DO UPDATE
        SET carga = excluded.carga, carga_livre = excluded.carga_livre,
            carga_livre_aux = excluded.carga_livre_aux, carga_at = excluded.carga_at;
    PERFORM pend_answer(cendip, '2', ccarga, nlivre);
    nretorno := 0;
END;
$$;

-- The pending online update of one record stored at the terminal: the new
-- identifier, the fields and values and the identifier list of the oldest
-- pending update for that serial number and identifier. 1 when found, else
-- 0 (outputs NULL).
CREATE OR REPLACE FUNCTION sqller_atupendon2(OUT nretorno integer, IN cidbusca text, IN cnserial text,
                                             IN cendip text, OUT cidentif text, OUT rescampos text,
                                             OUT resvalores text, OUT residentif text)
LANGUAGE plpgsql
AS $$
BEGIN
    SELECT a.novo_ident, a.campos, a.valores, a.identif
      INTO cidentif, rescampos, resvalores, residentif
      FROM pend_atu AS a
     WHERE a.end_ip = cendip AND a.st = '1' AND cnserial ~ '^[0-9]{1,10}$'
       AND a.nserial = cnserial::bigint
       AND (a.ident = cidbusca OR cidbusca = '01010100000000')
     ORDER BY a.id LIMIT 1;
    nretorno := CASE WHEN FOUND THEN 1 ELSE 0 END;
END;
$$;

-- The terminal's confirmation of an update: result cresp ('0' applied),
-- its free counts and the event ("16", or "19" for a record with an event).
-- An applied update is confirmed; another result is kept and the update
-- stays pending. 0 (also when no pending update matches).
CREATE OR REPLACE FUNCTION sqlins_pendon007(OUT retsql integer, IN cresp text, IN cnserial text,
                                            IN cendip text, IN nlivre integer, IN nlivreoff integer,
                                            IN cdatacod text, IN cdatafim text, IN cevento text)
LANGUAGE plpgsql
AS $$
BEGIN
    UPDATE pend_atu AS a
       SET st = CASE WHEN cresp = '0' THEN '0' ELSE '1' END,
           resp = cresp, livre = nlivre, livre_off = nlivreoff, evento = cevento,
           answered_at = now()
     WHERE a.id = (SELECT b.id FROM pend_atu AS b
                    WHERE b.end_ip = cendip AND b.st = '1' AND cnserial ~ '^[0-9]{1,10}$'
                      AND b.nserial = cnserial::bigint AND b.novo_ident = cdatafim
                      AND (b.ident = cdatacod OR cdatacod = '01010100000000')
                    ORDER BY b.id LIMIT 1);
    INSERT INTO pend_on002cnt AS p (end_ip, livre_on, livre_off, livre_at)
    VALUES (cendip, nlivre, nlivreoff, now())
    ON CONFLICT (end_ip) DO UPDATE
        SET livre_on = excluded.livre_on, livre_off = excluded.livre_off, livre_at = excluded.livre_at;
    retsql := 0;
END;
$$;

-- A person's text message: 1 and the text, or 0 and NULL.
CREATE OR REPLACE FUNCTION sqlproc_matmens(OUT ret integer, IN cmatric text, OUT cmensagem text)
LANGUAGE plpgsql
AS $$
BEGIN
    SELECT t.texto INTO cmensagem FROM pessoa_texto AS t WHERE t.matricula = cmatric;
    ret := CASE WHEN FOUND THEN 1 ELSE 0 END;
END;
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
-- in order and marked sent; they leave the list only with the terminal's
-- answer (pend_answer), which also clears the waiting mark. Returns the
-- entries taken.
CREATE OR REPLACE FUNCTION pend_take(cend_ip text, clista text, lim integer)
RETURNS SETOF pend_item
LANGUAGE plpgsql
AS $$
BEGIN
    -- Nothing for a server that does not hold the terminal.
    IF NOT lease_held(cend_ip) THEN
        RETURN;
    END IF;
    -- A batch sent earlier and never answered (the terminal went away, the
    -- answer never came) is offered again.
    UPDATE pend_item p SET st = '1'
     WHERE p.end_ip = cend_ip AND p.lista = clista AND p.st = '2';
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

-- ---------------------------------------------------------------------------
-- Online access lookup.
-- ---------------------------------------------------------------------------

-- Offset added, with the character's index 0-5, to each password digit to
-- scramble it (the server subtracts the same): "123456" is sent as "BDFHJL".
CREATE OR REPLACE FUNCTION acc_senha(senha text) RETURNS text
LANGUAGE sql IMMUTABLE
AS $$
    SELECT string_agg(chr(ascii(substr(senha, i + 1, 1)) + i + 17), '' ORDER BY i)
      FROM generate_series(0, 5) AS i;
$$;

-- A presented matricula as stored: surrounding blanks dropped, up to 12
-- digits padded with leading zeros; anything else is kept as it is.
CREATE OR REPLACE FUNCTION acc_mat(cmatric text) RETURNS text
LANGUAGE sql IMMUTABLE
AS $$
    SELECT CASE WHEN btrim(cmatric) ~ '^[0-9]{1,12}$' THEN lpad(btrim(cmatric), 12, '0')
                ELSE btrim(cmatric) END;
$$;

-- The digits of a presented number without leading zeros ('' when none).
CREATE OR REPLACE FUNCTION acc_digitos(valor text) RETURNS text
LANGUAGE sql IMMUTABLE
AS $$
    SELECT ltrim(regexp_replace(coalesce(valor, ''), '[^0-9]', '', 'g'), '0');
$$;

-- Date-time as DDMMYYHHMM, or the given default when NULL.
CREATE OR REPLACE FUNCTION acc_dh(t timestamp, padrao text) RETURNS text
LANGUAGE sql IMMUTABLE
AS $$
    SELECT coalesce(to_char(t, 'DDMMYYHH24MI'), padrao);
$$;

-- One interval as HHMMHHMM; 00000000 (never matches) when absent.
CREATE OR REPLACE FUNCTION acc_int(inicio time, fim time) RETURNS text
LANGUAGE sql IMMUTABLE
AS $$
    SELECT coalesce(to_char(inicio, 'HH24MI') || to_char(fim, 'HH24MI'), '00000000');
$$;

-- A person's seven weekly intervals of a weekday (56 digits).
CREATE OR REPLACE FUNCTION acc_janela_pessoa(p_mat text, p_dia integer) RETURNS text
LANGUAGE sql STABLE
AS $$
    SELECT string_agg(acc_int(j.inicio, j.fim), '' ORDER BY s.n)
      FROM generate_series(1, 7) AS s(n)
      LEFT JOIN pessoa_janela AS j ON j.matricula = p_mat AND j.dia = p_dia AND j.seq = s.n;
$$;

-- Terminal's local time: the database's local time moved by its offset.
CREATE OR REPLACE FUNCTION acc_agora(p_end_ip text) RETURNS timestamp
LANGUAGE sql STABLE
AS $$
    SELECT localtimestamp(0)
           + make_interval(mins => coalesce((SELECT f.offset_min FROM fuso_horario AS f
                                              WHERE f.end_ip = p_end_ip), 0));
$$;

-- Everything the access lookup sends for a person (all NULL when there is no
-- such matricula):
--   registro   the 600-character access record (layout below)
--   fxa[1..7]  weekly windows Sunday..Saturday, 56 digits each
--   fxaref     break windows, one interval per weekday from Sunday
--   ref[1..6]  meal windows, 8 digits each
--   regisnovo  29 characters: 0 matricula, 12 '0', 13 refuse, 14 final digit,
--              15 longest meal break (h), 18 shortest (min), 21 meal-interval
--              rule, 22 extra window limit (min), 25 extra rule, 26 lookup-key
--              digit for CPF lookups, 27 last tag FA
--   regisha    72 characters: 0 matricula, then DDMMYYHHMMSS of the break mark
--              (12), break exit (24), last entry (36), last exit (48), last
--              area-level passage (60); 010106000000 when unset
--   regisadic  card data: state (0 accepted, 1 refused), copy number (2),
--              card validity DDMMYYHHMM
CREATE OR REPLACE FUNCTION acc_registro(p_mat text, OUT registro text, OUT fxa text[],
                                        OUT fxaref text, OUT ref text[], OUT regisnovo text,
                                        OUT regisha text, OUT regisadic text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    p pessoa%ROWTYPE;
    e pessoa_estado%ROWTYPE;
    af afastamento%ROWTYPE;
    msg pessoa_mensagem%ROWTYPE;
    cd cartao_dados%ROWTYPE;
    refeicoes text;
    aux text;
    sem_ha constant text := '010106000000';
BEGIN
    SELECT * INTO p FROM pessoa AS x WHERE x.matricula = p_mat;
    IF NOT FOUND THEN
        RETURN;
    END IF;
    SELECT * INTO e FROM pessoa_estado AS x WHERE x.matricula = p_mat;
    SELECT * INTO af FROM afastamento AS x
     WHERE x.matricula = p_mat AND x.fim >= current_date
     ORDER BY x.inicio LIMIT 1;
    SELECT * INTO msg FROM pessoa_mensagem AS x WHERE x.matricula = p_mat;
    SELECT * INTO cd FROM cartao_dados AS x WHERE x.matricula = p_mat;

    SELECT string_agg(lpad(coalesce(r.refeicoes, 0)::text, 2, '0') || '0000', '' ORDER BY s.n),
           array_agg(acc_int(r.inicio, r.fim) ORDER BY s.n)
      INTO refeicoes, ref
      FROM generate_series(1, 6) AS s(n)
      LEFT JOIN pessoa_refeicao AS r ON r.matricula = p_mat AND r.janela = s.n;

    SELECT string_agg(coalesce(g.grupo || acc_dh(g.inicio, '') || acc_dh(g.fim, ''),
                               '000' || repeat('0', 20)), '' ORDER BY s.n)
      INTO aux
      FROM generate_series(1, 3) AS s(n)
      LEFT JOIN pessoa_grupo_aux AS g ON g.matricula = p_mat AND g.seq = s.n;

    SELECT array_agg(acc_janela_pessoa(p_mat, d) ORDER BY d) INTO fxa
      FROM generate_series(1, 7) AS d;
    SELECT string_agg(acc_int(i.inicio, i.fim), '' ORDER BY s.n) INTO fxaref
      FROM generate_series(1, 7) AS s(n)
      LEFT JOIN pessoa_intervalo AS i ON i.matricula = p_mat AND i.dia = s.n;

    registro :=
           p.matricula                                            --   0 matricula
        || p.grupo                                                --  12 default group
        || acc_senha(p.senha)                                     --  15 password
        || p.tipo || p.situacao || p.nivel_area                   --  21 kind, 22 situation, 23 level
        || coalesce(e.grupo_passagem, p.grupo)                    --  25 group of the last passage
        || coalesce(e.planta_passagem, p.planta)                  --  28 plant of the last passage
        || repeat('0', 196)                                       --  31 weekly windows (overlaid)
        || acc_dh(p.validade, '3112492359')                       -- 227 validity limit
        || acc_dh(e.ult_passagem, '0101060000')                   -- 237 last passage date, 243 time
        || rpad(coalesce(e.ult_terminal, ''), 15)                 -- 247 last terminal
        || CASE WHEN p.intervalo_regra THEN '1' ELSE '0' END      -- 262 break rule
        || CASE WHEN p.intervalo_flag THEN '1' ELSE '0' END       -- 263 break flag
        || acc_dh(e.intervalo_marca, '0101060000')                -- 264 last break mark
        || lpad(p.intervalo_min::text, 3, '0')                    -- 274 minimum break
        || repeat('0', 28)                                        -- 277 break windows (overlaid)
        || coalesce(to_char(af.inicio, 'DDMMYY'), '000000')       -- 305 leave start
        || coalesce(to_char(af.fim, 'DDMMYY'), '000000')          -- 311 leave end
        || rpad(coalesce(msg.texto, ''), 32)                      -- 317 message
        || CASE WHEN msg.matricula IS NULL THEN '000000'          -- 349 message date
                ELSE coalesce(to_char(msg.dia, 'DDMMYY'), '999999') END
        || lpad(coalesce(msg.exibicoes, 0)::text, 2, '0')         -- 355 displays left
        || refeicoes                                              -- 357 meals allowed + windows
        || acc_dh(e.ult_refeicao, repeat(' ', 10))                -- 393 last meal
        || coalesce(p.substituto, repeat(' ', 12))                -- 403 substitute
        || aux                                                    -- 415 auxiliary groups
        || p.grupo_sab || p.grupo_dom || p.grupo_fer              -- 484, 487, 490
        || CASE WHEN p.ctl_nivel THEN '1' ELSE '0' END            -- 493 area level control
        || CASE WHEN p.restricao THEN '1' ELSE '0' END            -- 494 restriction
        || p.classe_janela                                        -- 495 window class
        || CASE WHEN p.ctl_grupo THEN '1' ELSE '0' END            -- 496 group check
        || CASE WHEN p.ctl_validade THEN '1' ELSE '0' END         -- 497 validity check
        || CASE WHEN p.ctl_afastamento THEN '1' ELSE '0' END      -- 498 leave check
        || p.modo_refeicao                                        -- 499 meal mode
        || CASE WHEN p.bloq_nivel_zero THEN '1' ELSE '0' END      -- 500 level-0 refusal
        || CASE WHEN p.regra_descanso THEN '1' ELSE '0' END       -- 501 rest rule
        || acc_dh(e.ult_jornada, '0000000000')                    -- 502 last work mark, 508 time
        || lpad(p.descanso_min::text, 3, '0')                     -- 512 minimum rest
        || lpad(p.tolerancia1::text, 2, '0')                      -- 515 tolerance
        || lpad(p.tolerancia2::text, 2, '0')                      -- 517 second tolerance
        || acc_smart(p_mat);                                      -- 519 card data (templates overlay it)
    IF char_length(registro) <> 600 THEN
        RAISE EXCEPTION 'access record of % has % characters', p_mat, char_length(registro);
    END IF;

    regisnovo := p.matricula || '0'
        || CASE WHEN p.recusa THEN '1' ELSE '0' END
        || p.digito_final
        || lpad(p.refeicao_max_h::text, 3, '0')
        || lpad(p.refeicao_min_min::text, 3, '0')
        || CASE WHEN p.regra_refeicao THEN '1' ELSE '0' END
        || lpad(p.extra_min::text, 3, '0')
        || CASE WHEN p.regra_extra THEN '1' ELSE '0' END
        || p.chave_cpf
        || coalesce(e.tag_fa, '99');

    regisha := p.matricula
        || coalesce(to_char(e.ha_intervalo, 'DDMMYYHH24MISS'), sem_ha)
        || coalesce(to_char(e.ha_saida_interv, 'DDMMYYHH24MISS'), sem_ha)
        || coalesce(to_char(e.ha_entrada, 'DDMMYYHH24MISS'), sem_ha)
        || coalesce(to_char(e.ha_saida, 'DDMMYYHH24MISS'), sem_ha)
        || coalesce(to_char(e.ha_nivel, 'DDMMYYHH24MISS'), sem_ha);

    regisadic := coalesce(cd.estado, '0')
        || lpad(coalesce(cd.via, 0)::text, 2, '0')
        || acc_dh(cd.validade, '3112492359');
END;
$$;

-- The four person lookups of the access query. Each answers 1 and the
-- person's data when found, -2 and NULL outputs when not; cposic comes back as
-- the person's matricula (the row the passage record is written for).
-- ctipterm and cfazlock are accepted and not used.

-- Lookup by matricula.
-- begin :RetSql := sqlcon_acesso_seg ( :cMatric , :cTipTerm , :cEnd_IP , :cFazLock , :Registro , :cFxaDom ...
--   :cFxaSab , :cFxaRef , :cFxa1 ... :cFxa6 , :cPosic , :Regisnovo , :RegisHA ) ; END ;
CREATE OR REPLACE FUNCTION sqlcon_acesso_seg(
    OUT retsql integer, IN cmatric text, IN ctipterm text, IN cend_ip text, IN cfazlock text,
    OUT registro text, OUT cfxadom text, OUT cfxaseg text, OUT cfxater text, OUT cfxaqua text,
    OUT cfxaqui text, OUT cfxasex text, OUT cfxasab text, OUT cfxaref text,
    OUT cfxa1 text, OUT cfxa2 text, OUT cfxa3 text, OUT cfxa4 text, OUT cfxa5 text, OUT cfxa6 text,
    INOUT cposic text, OUT regisnovo text, OUT regisha text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    r record;
BEGIN
    SELECT * INTO r FROM acc_registro(acc_mat(cmatric));
    IF r.registro IS NULL THEN
        retsql := -2;
        RETURN;
    END IF;
    retsql := 1;
    registro := r.registro;
    cfxadom := r.fxa[1]; cfxaseg := r.fxa[2]; cfxater := r.fxa[3]; cfxaqua := r.fxa[4];
    cfxaqui := r.fxa[5]; cfxasex := r.fxa[6]; cfxasab := r.fxa[7];
    cfxaref := r.fxaref;
    cfxa1 := r.ref[1]; cfxa2 := r.ref[2]; cfxa3 := r.ref[3];
    cfxa4 := r.ref[4]; cfxa5 := r.ref[5]; cfxa6 := r.ref[6];
    cposic := left(r.registro, 12);
    regisnovo := r.regisnovo;
    regisha := r.regisha;
END;
$$;

-- Lookup by CPF (as presented: the digits count, leading zeros may be missing).
CREATE OR REPLACE FUNCTION sqlcon_cpf3(
    OUT retsql integer, IN cmatric text, IN ctipterm text, IN cend_ip text, IN cfazlock text,
    OUT registro text, OUT cfxadom text, OUT cfxaseg text, OUT cfxater text, OUT cfxaqua text,
    OUT cfxaqui text, OUT cfxasex text, OUT cfxasab text, OUT cfxaref text,
    OUT cfxa1 text, OUT cfxa2 text, OUT cfxa3 text, OUT cfxa4 text, OUT cfxa5 text, OUT cfxa6 text,
    INOUT cposic text, OUT regisnovo text, OUT regisha text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    k text := acc_digitos(cmatric);
    m text;
BEGIN
    IF k <> '' AND char_length(k) <= 11 THEN
        SELECT p.matricula INTO m FROM pessoa AS p WHERE p.cpf = lpad(k, 11, '0');
    END IF;
    IF m IS NULL THEN
        retsql := -2;
        RETURN;
    END IF;
    SELECT * INTO retsql, registro, cfxadom, cfxaseg, cfxater, cfxaqua, cfxaqui, cfxasex,
                  cfxasab, cfxaref, cfxa1, cfxa2, cfxa3, cfxa4, cfxa5, cfxa6, cposic,
                  regisnovo, regisha
      FROM sqlcon_acesso_seg(m, ctipterm, cend_ip, cfazlock, cposic);
END;
$$;

-- Lookup by card serial number (active cards only).
CREATE OR REPLACE FUNCTION sqlcon_numserialseg(
    OUT retsql integer, IN cmatric text, IN ctipterm text, IN cend_ip text, IN cfazlock text,
    OUT registro text, OUT cfxadom text, OUT cfxaseg text, OUT cfxater text, OUT cfxaqua text,
    OUT cfxaqui text, OUT cfxasex text, OUT cfxasab text, OUT cfxaref text,
    OUT cfxa1 text, OUT cfxa2 text, OUT cfxa3 text, OUT cfxa4 text, OUT cfxa5 text, OUT cfxa6 text,
    INOUT cposic text, OUT regisnovo text, OUT regisha text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    k text := acc_digitos(cmatric);
    m text;
BEGIN
    IF k <> '' AND char_length(k) <= 18 THEN
        SELECT c.matricula INTO m FROM cartao AS c WHERE c.nserial = k::bigint AND c.ativo;
    END IF;
    IF m IS NULL THEN
        retsql := -2;
        RETURN;
    END IF;
    SELECT * INTO retsql, registro, cfxadom, cfxaseg, cfxater, cfxaqua, cfxaqui, cfxasex,
                  cfxasab, cfxaref, cfxa1, cfxa2, cfxa3, cfxa4, cfxa5, cfxa6, cposic,
                  regisnovo, regisha
      FROM sqlcon_acesso_seg(m, ctipterm, cend_ip, cfazlock, cposic);
END;
$$;

-- Lookup by matricula for a smartcard presentation: as sqlcon_acesso_seg, plus
-- regisadic, the issued card's data (first character '1' refuses the card).
CREATE OR REPLACE FUNCTION sqlcon_bdccseg(
    OUT retsql integer, IN cmatric text, IN ctipterm text, IN cend_ip text, IN cfazlock text,
    OUT registro text, OUT cfxadom text, OUT cfxaseg text, OUT cfxater text, OUT cfxaqua text,
    OUT cfxaqui text, OUT cfxasex text, OUT cfxasab text, OUT cfxaref text,
    OUT cfxa1 text, OUT cfxa2 text, OUT cfxa3 text, OUT cfxa4 text, OUT cfxa5 text, OUT cfxa6 text,
    INOUT cposic text, OUT regisnovo text, OUT regisha text, OUT regisadic text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT * INTO retsql, registro, cfxadom, cfxaseg, cfxater, cfxaqua, cfxaqui, cfxasex,
                  cfxasab, cfxaref, cfxa1, cfxa2, cfxa3, cfxa4, cfxa5, cfxa6, cposic,
                  regisnovo, regisha
      FROM sqlcon_acesso_seg(cmatric, ctipterm, cend_ip, cfazlock, cposic);
    IF retsql > 0 THEN
        SELECT r.regisadic INTO regisadic FROM acc_registro(left(registro, 12)) AS r;
    END IF;
END;
$$;

-- Accepted list: 0 when the matricula is on it and not expired (mensagem: the
-- name), -2 when not (mensagem NULL).
CREATE OR REPLACE FUNCTION sqlcon_lista_negra(OUT retorno integer, IN cmatric text,
                                              OUT mensagem text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT l.nome INTO mensagem FROM lista_aceitos AS l
     WHERE l.matricula = acc_mat(cmatric)
       AND (l.validade IS NULL OR l.validade >= localtimestamp(0));
    retorno := CASE WHEN FOUND THEN 0 ELSE -2 END;
END;
$$;

-- Function-key permission 0-3 of a person (0 when none is registered).
CREATE OR REPLACE FUNCTION sqlver_funcmat(OUT nretorno integer, IN cmatric text,
                                          IN ncodfuncao integer)
LANGUAGE sql STABLE
AS $$
    SELECT coalesce((SELECT f.permissao FROM pessoa_funcao AS f
                      WHERE f.matricula = acc_mat(cmatric) AND f.cod_funcao = ncodfuncao), 0);
$$;

-- Vehicle of a person: 1, its validity DDMMYYHHMM and '1' when blocked (else
-- '0'); 0 and NULLs when the person has no such vehicle.
CREATE OR REPLACE FUNCTION sqlver_matvei2(OUT ret integer, IN cmatric text, IN cveiculo text,
                                          OUT cvalidade text, OUT cbloqvei text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT acc_dh(v.validade, ''), CASE WHEN v.bloqueado THEN '1' ELSE '0' END
      INTO cvalidade, cbloqvei
      FROM pessoa_veiculo AS v
     WHERE v.matricula = acc_mat(cmatric)
       AND acc_digitos(v.veiculo) = acc_digitos(cveiculo) AND acc_digitos(cveiculo) <> '';
    ret := CASE WHEN FOUND THEN 1 ELSE 0 END;
END;
$$;

-- Latest plate registration of a person: 1, when (DDMMYYHHMM) and the plate;
-- 0 and NULLs when there is none.
CREATE OR REPLACE FUNCTION sqlver_matplaca(OUT ret integer, IN cmatric text,
                                           OUT cdatarec text, OUT cplaca text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT acc_dh(r.registrado_em, ''), r.placa INTO cdatarec, cplaca
      FROM placa_registro AS r
     WHERE r.matricula = acc_mat(cmatric)
     ORDER BY r.registrado_em DESC, r.id DESC LIMIT 1;
    ret := CASE WHEN FOUND THEN 1 ELSE 0 END;
END;
$$;

-- Today's message for a person at the time chora (HHMM): 1 and the text, or
-- 0 and NULL when there is none (or the time is not HHMM). The latest
-- registered message wins when several apply.
CREATE OR REPLACE FUNCTION sqlver_matbmens(OUT ret integer, IN cmatric text, IN chora text,
                                           OUT cmens text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    h time;
BEGIN
    ret := 0;
    IF coalesce(btrim(chora) !~ '^([01][0-9]|2[0-3])[0-5][0-9]$', true) THEN
        RETURN;
    END IF;
    h := make_time(substr(btrim(chora), 1, 2)::integer, substr(btrim(chora), 3, 2)::integer, 0);
    SELECT m.texto INTO cmens FROM mensagem_diaria AS m
     WHERE m.matricula = acc_mat(cmatric) AND m.dia = current_date
       AND h BETWEEN m.hora_ini AND m.hora_fim
     ORDER BY m.id DESC LIMIT 1;
    IF FOUND THEN
        ret := 1;
    END IF;
END;
$$;

-- Validity of a person at a plant: 1 and the limit DDMMYYHHMM, or 0 and NULL
-- when the plant sets no limit for the person.
CREATE OR REPLACE FUNCTION sqlcons_contplanta(OUT retorno integer, IN cmatric text,
                                              IN cplanta text, OUT cdatahorav text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT acc_dh(v.validade, '') INTO cdatahorav FROM validade_planta AS v
     WHERE v.matricula = acc_mat(cmatric) AND v.planta = btrim(cplanta);
    retorno := CASE WHEN FOUND THEN 1 ELSE 0 END;
END;
$$;

-- Group window at a terminal: the number of the terminal's sector and the
-- group's seven intervals there for the terminal's current weekday. -1 and
-- NULL when the group has no access to that sector, -2 and NULL when the
-- terminal belongs to no sector.
CREATE OR REPLACE FUNCTION sqlgrp_set_fx_tcp(OUT retorno integer, IN cend_ip text,
                                             IN cgrupo text, OUT cfaixa text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    s integer;
    d integer := extract(dow FROM acc_agora(cend_ip))::integer + 1;
BEGIN
    SELECT t.setor INTO s FROM terminal_setor AS t WHERE t.end_ip = cend_ip;
    IF NOT FOUND THEN
        retorno := -2;
        RETURN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM grupo_setor AS g WHERE g.grupo = btrim(cgrupo) AND g.setor = s) THEN
        retorno := -1;
        RETURN;
    END IF;
    SELECT string_agg(acc_int(j.inicio, j.fim), '' ORDER BY n.n) INTO cfaixa
      FROM generate_series(1, 7) AS n(n)
      LEFT JOIN grupo_janela AS j
        ON j.grupo = btrim(cgrupo) AND j.setor = s AND j.dia = d AND j.seq = n.n;
    retorno := s;
END;
$$;

-- Holiday check: 1 when the date (DDMMYY) is a holiday at the plant (mens
-- 'FERIADO'), 0 when not (mens ''), -1 when the date is not valid.
CREATE OR REPLACE FUNCTION sqlproc_fer2(OUT ret integer, IN creg text, IN cpta text,
                                        OUT mens text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    dia date;
BEGIN
    mens := '';
    IF coalesce(btrim(creg) !~ '^[0-9]{6}$', true) THEN
        ret := -1;
        RETURN;
    END IF;
    BEGIN
        dia := to_date(btrim(creg), 'DDMMYY');
    EXCEPTION WHEN others THEN
        ret := -1;
        RETURN;
    END;
    -- to_date accepts day 31 of a short month by rolling over; refuse it.
    IF to_char(dia, 'DDMMYY') <> btrim(creg) THEN
        ret := -1;
        RETURN;
    END IF;
    IF EXISTS (SELECT 1 FROM feriado AS f WHERE f.plant = btrim(cpta) AND f.day = dia) THEN
        ret := 1;
        mens := 'FERIADO';
    ELSE
        ret := 0;
    END IF;
END;
$$;

-- 1 when a table of that name (any case, surrounding blanks ignored) exists
-- in the current schema, else 0. The name is only compared with the catalog.
CREATE OR REPLACE FUNCTION sqlexiste_tabela(OUT nretorno integer, IN ctabela text)
LANGUAGE sql STABLE
AS $$
    SELECT CASE WHEN EXISTS (SELECT 1 FROM pg_catalog.pg_tables AS t
                              WHERE t.schemaname = current_schema()
                                AND lower(t.tablename) = lower(btrim(ctabela)))
                THEN 1 ELSE 0 END;
$$;

-- Per-terminal window of a person. cdiasem is two characters: the day to look
-- for first ('8' on a holiday, else the weekday '1'-'7'), then the weekday.
-- 1 with the seven intervals and the code for the first day that has a row;
-- 0 and NULLs when neither has.
CREATE OR REPLACE FUNCTION sqlver_matkelvo_tcp(OUT nretorno integer, IN cmatric text,
                                               IN cendip text, IN cdiasem text,
                                               OUT cfaixa text, OUT claces text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    m text := acc_mat(cmatric);
    v_dia text;
BEGIN
    nretorno := 0;
    SELECT k.dia, k.laces INTO v_dia, claces FROM matkelvo AS k
     WHERE k.matricula = m AND k.end_ip = cendip
       AND k.dia IN (substr(cdiasem, 1, 1), substr(cdiasem, 2, 1))
     ORDER BY k.dia = substr(cdiasem, 1, 1) DESC
     LIMIT 1;
    IF NOT FOUND THEN
        RETURN;
    END IF;
    SELECT string_agg(acc_int(j.inicio, j.fim), '' ORDER BY n.n) INTO cfaixa
      FROM generate_series(1, 7) AS n(n)
      LEFT JOIN matkelvo_janela AS j
        ON j.matricula = m AND j.end_ip = cendip AND j.dia = v_dia AND j.seq = n.n;
    nretorno := 1;
END;
$$;

-- ---------------------------------------------------------------------------
-- Passage recording: the passage log, the person's passage data and the
-- credit log.
-- ---------------------------------------------------------------------------

-- DDMMYYHHMM or DDMMYYHHMMSS as a date-time; NULL when it is not a valid one.
-- Two-digit years are read as to_date's YY reads them (nearest to 2020).
CREATE OR REPLACE FUNCTION pas_data_hora(valor text) RETURNS timestamp
LANGUAGE plpgsql IMMUTABLE
AS $$
DECLARE
    dia date;
    hh integer;
    mi integer;
    ss integer;
BEGIN
    IF valor IS NULL OR valor !~ '^[0-9]{10}([0-9]{2})?$' THEN
        RETURN NULL;
    END IF;
    BEGIN
        dia := to_date(substr(valor, 1, 6), 'DDMMYY');
    EXCEPTION WHEN others THEN
        RETURN NULL;
    END;
    hh := substr(valor, 7, 2)::integer;
    mi := substr(valor, 9, 2)::integer;
    ss := coalesce(nullif(substr(valor, 11, 2), ''), '0')::integer;
    -- to_date rolls day 31 of a short month over; refuse it.
    IF to_char(dia, 'DDMMYY') <> substr(valor, 1, 6) OR hh > 23 OR mi > 59 OR ss > 59 THEN
        RETURN NULL;
    END IF;
    RETURN dia + make_interval(hours => hh, mins => mi, secs => ss);
END;
$$;

-- Stores one passage record and answers its row id (the stored one when the
-- passage is already there). creg is the passage record from position 1 (the
-- matricula) to 84, so a field's SQL position is its passage position. It
-- must hold at least the 45 characters up to the online flag: smartcard
-- collections send shorter records, and the server cuts a record at a NUL
-- byte inside the vehicle or position field; the missing tail is stored as
-- spaces. A longer record, a NULL ntipo, or an event code, direction or
-- online flag other than the server writes is refused with an error: the
-- record did not come from the passage recording.
CREATE OR REPLACE FUNCTION pas_grava(creg text, ntipo integer, corigem text) RETURNS bigint
LANGUAGE plpgsql
AS $$
DECLARE
    reg text;
    v_id bigint;
BEGIN
    IF creg IS NULL OR char_length(creg) NOT BETWEEN 45 AND 84 THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('passage record of %s characters, 45 to 84 expected',
                             coalesce(char_length(creg)::text, 'NULL'));
    END IF;
    reg := rpad(creg, 84);
    IF substr(reg, 25, 2) !~ '^[0-9]{2}$' OR substr(reg, 27, 1) NOT IN ('0', '1')
       OR substr(reg, 45, 1) NOT IN ('0', '1') OR ntipo IS NULL THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('passage record with event "%s", direction "%s", online "%s", type %s',
                             substr(reg, 25, 2), substr(reg, 27, 1), substr(reg, 45, 1),
                             coalesce(ntipo::text, 'NULL'));
    END IF;
    INSERT INTO passagem (registro, ntipo, origem, matricula, data_hora, cod_evento, sentido,
                          end_ip, online)
    VALUES (reg, ntipo, corigem, substr(reg, 1, 12), pas_data_hora(substr(reg, 13, 10)),
            substr(reg, 25, 2), substr(reg, 27, 1), substr(reg, 28, 15), substr(reg, 45, 1) = '1')
    ON CONFLICT DO NOTHING
    RETURNING id INTO v_id;
    IF v_id IS NULL THEN
        SELECT p.id INTO v_id FROM passagem AS p
         WHERE p.end_ip = substr(reg, 28, 15) AND p.matricula = substr(reg, 1, 12)
           AND substr(p.registro, 13, 10) = substr(reg, 13, 10)
           AND p.cod_evento = substr(reg, 25, 2) AND p.sentido = substr(reg, 27, 1);
    END IF;
    RETURN v_id;
END;
$$;

-- The passage log writers of the block writer: 0 when the passage is stored
-- or was stored already; a malformed record raises an error (pas_grava).
-- ntipo is kept as sent (1 plain record, 3 with a position field).
-- begin :Ret := sqlbloco_col_dam00_tcp1 ( :cReg , :nTipo ) ; END ;   passages
CREATE OR REPLACE FUNCTION sqlbloco_col_dam00_tcp1(OUT ret integer, IN creg text, IN ntipo integer)
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM pas_grava(creg, ntipo, 'dam00');
    ret := 0;
END;
$$;

-- Smartcard collections, codes 23, 31 and 32.
CREATE OR REPLACE FUNCTION sqlbloco_col_dam01_tcp1(OUT ret integer, IN creg text, IN ntipo integer)
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM pas_grava(creg, ntipo, 'dam01');
    ret := 0;
END;
$$;

-- Smartcard collections, code 36.
CREATE OR REPLACE FUNCTION sqlbloco_col_dam02_tcp1(OUT ret integer, IN creg text, IN ntipo integer)
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM pas_grava(creg, ntipo, 'dam02');
    ret := 0;
END;
$$;

-- Offline passages of terminals that skip the lookup, and collection code 99.
CREATE OR REPLACE FUNCTION sqlbloco_col_dam03_tcp1(OUT ret integer, IN creg text, IN ntipo integer)
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM pas_grava(creg, ntipo, 'dam03');
    ret := 0;
END;
$$;

-- A passage with its 48-character document record (0 '0', 1 matricula, 13
-- card data, 38 extra data). The document must hold at least the 13
-- characters up to the matricula (the server cuts it at a NUL byte in the
-- card data; the tail is stored as spaces) and at most 48. The call carries
-- no record type: it is 3 when the position field (61-82) is filled, else 1.
-- Sent again, neither the passage nor its document is stored twice. 0.
-- begin :Ret := sqlbloco_col_dam99_tcp ( :cReg , :cRegDoc ) ; END ;
CREATE OR REPLACE FUNCTION sqlbloco_col_dam99_tcp(OUT ret integer, IN creg text, IN cregdoc text)
LANGUAGE plpgsql
AS $$
DECLARE
    doc text;
    v_id bigint;
BEGIN
    IF cregdoc IS NULL OR char_length(cregdoc) NOT BETWEEN 13 AND 48 THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('document record of %s characters, 13 to 48 expected',
                             coalesce(char_length(cregdoc)::text, 'NULL'));
    END IF;
    doc := rpad(cregdoc, 48);
    v_id := pas_grava(creg, CASE WHEN btrim(substr(creg, 61, 22)) = '' THEN 1 ELSE 3 END, 'dam99');
    INSERT INTO passagem_doc (passagem_id, registro, cartao, extra)
    VALUES (v_id, doc, substr(doc, 14, 25), substr(doc, 39, 10))
    ON CONFLICT DO NOTHING;
    ret := 0;
END;
$$;

-- A date-time field of the access-table record: NULL when it holds the
-- "unset" text, else the date-time (an error when it is none).
CREATE OR REPLACE FUNCTION acc_campo_dh(valor text, sem_valor text, campo text) RETURNS timestamp
LANGUAGE plpgsql IMMUTABLE
AS $$
DECLARE
    t timestamp;
BEGIN
    IF valor = sem_valor THEN
        RETURN NULL;
    END IF;
    t := pas_data_hora(valor);
    IF t IS NULL THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('%s "%s" is not a date-time', campo, valor);
    END IF;
    RETURN t;
END;
$$;

-- The person of an access-table record: the one cposic names (the lookup
-- answers the matricula there), else the record's matricula (0-11); the two
-- must agree. The record must have exactly 83 characters.
CREATE OR REPLACE FUNCTION acc_pessoa_reg(cregistro text, cposic text) RETURNS text
LANGUAGE plpgsql IMMUTABLE
AS $$
DECLARE
    m text := substr(cregistro, 1, 12);
BEGIN
    IF cregistro IS NULL OR char_length(cregistro) <> 83 THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('access-table record of %s characters, 83 expected',
                             coalesce(char_length(cregistro)::text, 'NULL'));
    END IF;
    IF coalesce(btrim(cposic), '') <> '' AND acc_mat(cposic) <> m THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('access-table record of "%s" with position "%s"', m, cposic);
    END IF;
    RETURN m;
END;
$$;

-- The five RegisHA date-time slots (break mark, break exit, last entry, last
-- exit, last area-level passage; NULL for "010106000000") from RegisHA
-- positions 12-71 (60 characters) or from the whole 72-character RegisHA,
-- whose first 12 characters must then be the person's matricula m.
CREATE OR REPLACE FUNCTION acc_historico(chist text, m text) RETURNS timestamp[]
LANGUAGE plpgsql IMMUTABLE
AS $$
DECLARE
    h text := chist;
    slots timestamp[] := '{}';
BEGIN
    IF char_length(h) = 72 THEN
        IF left(h, 12) <> m THEN
            RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
                MESSAGE = format('history of "%s" for "%s"', left(h, 12), m);
        END IF;
        h := substr(h, 13);
    END IF;
    IF h IS NULL OR char_length(h) <> 60 THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('history of %s characters, 60 or 72 expected',
                             coalesce(char_length(chist)::text, 'NULL'));
    END IF;
    FOR i IN 0 .. 4 LOOP
        slots := slots || acc_campo_dh(substr(h, 12 * i + 1, 12), '010106000000',
                                       format('history slot %s', 12 * (i + 1)));
    END LOOP;
    RETURN slots;
END;
$$;

-- Writes a person's passage data: the 83-character access-table record reg
-- (NULL: not written) and the history slots hist (NULL: not written).
--   reg  0 matricula         12 situation code     13 area level
--       15 group of passage  18 last passage DDMMYY 24 its time HHMM
--       28 terminal          43 break flag         44 break mark DDMMYYHHMM
--       54 message displays left                   56 meals allowed, two
--          digits for each of the six meal windows 68 last meal DDMMYYHHMM
--          (spaces: none)    78 plant of passage   81 tag FA (Regisnovo 27-28)
-- The next lookup sends these values at the same places of Registro,
-- Regisnovo and RegisHA. The situation code is written only when it is '1'
-- (the passage refused the person): any other value is the one the lookup
-- sent, and a change the site made since then is kept. Message displays and
-- meals are written where the person has a message or that meal window.
-- 0 written; -1 no such person; -3 the person's rows stayed locked by another
-- transaction for a second, or a deadlock (the server tries again). A
-- malformed record raises an error.
CREATE OR REPLACE FUNCTION acc_grava(m text, reg text, hist timestamp[]) RETURNS integer
LANGUAGE plpgsql
SET lock_timeout = '1s'
AS $$
DECLARE
    v_pass timestamp;
    v_marca timestamp;
    v_refeicao timestamp;
BEGIN
    IF reg IS NOT NULL THEN
        IF substr(reg, 14, 2) !~ '^[0-9]{2}$' OR substr(reg, 44, 1) NOT IN ('0', '1')
           OR substr(reg, 55, 2) !~ '^[0-9]{2}$' OR substr(reg, 57, 12) !~ '^[0-9]{12}$' THEN
            RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
                MESSAGE = format('access-table record: level "%s", break flag "%s", messages "%s", '
                                 'meals "%s"', substr(reg, 14, 2), substr(reg, 44, 1),
                                 substr(reg, 55, 2), substr(reg, 57, 12));
        END IF;
        v_pass := acc_campo_dh(substr(reg, 19, 10), '0101060000', 'last passage');
        v_marca := acc_campo_dh(substr(reg, 45, 10), '0101060000', 'break mark');
        v_refeicao := acc_campo_dh(substr(reg, 69, 10), repeat(' ', 10), 'last meal');
    END IF;

    BEGIN
        PERFORM 1 FROM pessoa AS p WHERE p.matricula = m FOR NO KEY UPDATE;
        IF NOT FOUND THEN
            RETURN -1;
        END IF;
        IF reg IS NOT NULL THEN
            UPDATE pessoa AS p
               SET nivel_area = substr(reg, 14, 2),
                   intervalo_flag = (substr(reg, 44, 1) = '1'),
                   situacao = CASE WHEN substr(reg, 13, 1) = '1' THEN '1' ELSE p.situacao END
             WHERE p.matricula = m
               AND (p.nivel_area, p.intervalo_flag, p.situacao)
                   IS DISTINCT FROM (substr(reg, 14, 2), substr(reg, 44, 1) = '1',
                                     CASE WHEN substr(reg, 13, 1) = '1' THEN '1' ELSE p.situacao END);
            INSERT INTO pessoa_estado AS e (matricula, ult_passagem, ult_terminal, tag_fa,
                                            grupo_passagem, planta_passagem, intervalo_marca,
                                            ult_refeicao)
            VALUES (m, v_pass, nullif(rtrim(substr(reg, 29, 15)), ''), substr(reg, 82, 2),
                    substr(reg, 16, 3), substr(reg, 79, 3), v_marca, v_refeicao)
            ON CONFLICT (matricula) DO UPDATE
                SET ult_passagem = excluded.ult_passagem, ult_terminal = excluded.ult_terminal,
                    tag_fa = excluded.tag_fa, grupo_passagem = excluded.grupo_passagem,
                    planta_passagem = excluded.planta_passagem,
                    intervalo_marca = excluded.intervalo_marca,
                    ult_refeicao = excluded.ult_refeicao;
            UPDATE pessoa_mensagem AS g SET exibicoes = substr(reg, 55, 2)::integer
             WHERE g.matricula = m AND g.exibicoes <> substr(reg, 55, 2)::integer;
            UPDATE pessoa_refeicao AS f SET refeicoes = substr(reg, 55 + 2 * f.janela, 2)::integer
             WHERE f.matricula = m AND f.refeicoes <> substr(reg, 55 + 2 * f.janela, 2)::integer;
        END IF;
        IF hist IS NOT NULL THEN
            INSERT INTO pessoa_estado AS e (matricula, ha_intervalo, ha_saida_interv, ha_entrada,
                                            ha_saida, ha_nivel)
            VALUES (m, hist[1], hist[2], hist[3], hist[4], hist[5])
            ON CONFLICT (matricula) DO UPDATE
                SET ha_intervalo = excluded.ha_intervalo, ha_saida_interv = excluded.ha_saida_interv,
                    ha_entrada = excluded.ha_entrada, ha_saida = excluded.ha_saida,
                    ha_nivel = excluded.ha_nivel;
        END IF;
    EXCEPTION WHEN lock_not_available OR deadlock_detected THEN
        RETURN -3;
    END;
    RETURN 0;
END;
$$;

-- Access-table update of a passage with its history: cregistro the
-- 83-character record of acc_grava, cposic as the lookup returned it,
-- cregistro_dthora RegisHA positions 12-71 (or the whole RegisHA).
-- 0, -1 no such person, -3 busy; malformed values raise an error.
-- begin :Retorno := sqlat_tab_acesso_intjseg ( :cRegistro , :cPosic , :cRegistro_dthora ) ; END ;
CREATE OR REPLACE FUNCTION sqlat_tab_acesso_intjseg(OUT retorno integer, IN cregistro text,
                                                    IN cposic text, IN cregistro_dthora text)
LANGUAGE plpgsql
AS $$
DECLARE
    m text := acc_pessoa_reg(cregistro, cposic);
BEGIN
    retorno := acc_grava(m, cregistro, acc_historico(cregistro_dthora, m));
END;
$$;

-- The same without the history (offline passages).
-- begin :Retorno := sqlat_tab_acessoSeg ( :cRegistro , :cPosic ) ; END ;
CREATE OR REPLACE FUNCTION sqlat_tab_acessoseg(OUT retorno integer, IN cregistro text,
                                               IN cposic text)
LANGUAGE plpgsql
AS $$
BEGIN
    retorno := acc_grava(acc_pessoa_reg(cregistro, cposic), cregistro, NULL);
END;
$$;

-- The history only (an offline passage older than the person's last one).
-- The call names no person, and the 60 characters of RegisHA 12-71 cannot
-- tell whose history it is (the server may hold a connection per terminal,
-- so no session state can either). The reference therefore takes the whole
-- 72-character RegisHA as the lookup returned it: its positions 0-11 are the
-- person's matricula, followed by the five slots. A 60-character value is
-- answered -2 (person not identified) and nothing is written. Otherwise 0,
-- -1 no such person, -3 busy; a malformed value raises an error.
-- begin :Retorno := sqlat_tab_datahora ( :cRegistro_dthora ) ; END ;
CREATE OR REPLACE FUNCTION sqlat_tab_datahora(OUT retorno integer, IN cregistro_dthora text)
LANGUAGE plpgsql
AS $$
DECLARE
    m text := left(cregistro_dthora, 12);
BEGIN
    IF char_length(cregistro_dthora) = 60 THEN
        retorno := -2;
        RETURN;
    END IF;
    IF cregistro_dthora IS NULL OR char_length(cregistro_dthora) <> 72 THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('history of %s characters, 72 expected',
                             coalesce(char_length(cregistro_dthora)::text, 'NULL'));
    END IF;
    retorno := acc_grava(m, NULL, acc_historico(cregistro_dthora, m));
END;
$$;

-- Credit log entry: one row with the person, the reference text and the
-- kind. 0. A benefit credit use (kind 1) that is there already for the person
-- and reference is not added again and answers 1.
-- begin :nRetorno := sqlins_credlog ( :cMatric , :cDataRef , :nTipo ) ; END ;
CREATE OR REPLACE FUNCTION sqlins_credlog(OUT nretorno integer, IN cmatric text, IN cdataref text,
                                          IN ntipo integer)
LANGUAGE plpgsql
AS $$
BEGIN
    nretorno := 0;
    IF ntipo = 1 THEN
        INSERT INTO credlog (matricula, data_ref, tipo) VALUES (acc_mat(cmatric), cdataref, ntipo)
        ON CONFLICT (matricula, data_ref) WHERE tipo = 1 DO NOTHING;
        IF NOT FOUND THEN
            nretorno := 1;
        END IF;
    ELSE
        INSERT INTO credlog (matricula, data_ref, tipo) VALUES (acc_mat(cmatric), cdataref, ntipo);
    END IF;
END;
$$;

-- Minimum time between meals: 0 when the person's last meal lies less than
-- REFEICAO_MIN_MINUTOS before cdataref (DDMMYYHHMM), else 1. A date that is
-- not valid, or no last meal, answers 1. Kind 1 (benefit terminals) compares
-- the person's last benefit credit use with BENEFICIO_MIN_MINUTOS instead.
-- begin :nRetorno := sqllim_tempo_cred2 ( :cMatric , :cDataRef , :nTipo ) ; END ;
CREATE OR REPLACE FUNCTION sqllim_tempo_cred2(OUT nretorno integer, IN cmatric text, IN cdataref text,
                                              IN ntipo integer)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    quando timestamp;
    ultima timestamp;
    minimo integer;
BEGIN
    nretorno := 1;
    IF coalesce(btrim(cdataref) !~ '^[0-9]{10}$', true) THEN
        RETURN;
    END IF;
    BEGIN
        quando := to_timestamp(btrim(cdataref), 'DDMMYYHH24MI')::timestamp;
    EXCEPTION WHEN others THEN
        RETURN;
    END;
    IF ntipo = 1 THEN
        SELECT max(pas_data_hora(substr(c.data_ref, 7, 2) || substr(c.data_ref, 5, 2) || substr(c.data_ref, 3, 2)
                                 || substr(c.data_ref, 9, 4)))
          INTO ultima FROM credlog AS c WHERE c.matricula = acc_mat(cmatric) AND c.tipo = 1;
        SELECT p.valor INTO minimo FROM parametro AS p WHERE p.nome = 'BENEFICIO_MIN_MINUTOS';
    ELSE
        SELECT e.ult_refeicao INTO ultima FROM pessoa_estado AS e WHERE e.matricula = acc_mat(cmatric);
        SELECT p.valor INTO minimo FROM parametro AS p WHERE p.nome = 'REFEICAO_MIN_MINUTOS';
    END IF;
    IF ultima IS NOT NULL AND coalesce(minimo, 0) > 0 AND quando < ultima + make_interval(mins => minimo) THEN
        nretorno := 0;
    END IF;
END;
$$;

-- Block lists. A group is blocked when it is listed and has the width given
-- (one digit): 1 and the reason in mensagem; -2 and NULL when not.
CREATE OR REPLACE FUNCTION sqlcon_sad_bloq(OUT retorno integer, IN cnumsad text, IN ctamsad text,
                                           OUT mensagem text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT b.motivo INTO mensagem FROM sad_bloqueado AS b
     WHERE ctamsad ~ '^[0-9]$' AND b.sad = cnumsad AND char_length(cnumsad) = ctamsad::integer;
    retorno := CASE WHEN FOUND THEN 1 ELSE -2 END;
END;
$$;

CREATE OR REPLACE FUNCTION sqlcon_tipo_bloq(OUT retorno integer, IN ctipo text, IN ctamtipo text,
                                            OUT mensagem text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT b.motivo INTO mensagem FROM tipo_bloqueado AS b
     WHERE ctamtipo ~ '^[0-9]$' AND b.tipo = ctipo AND char_length(ctipo) = ctamtipo::integer;
    retorno := CASE WHEN FOUND THEN 1 ELSE -2 END;
END;
$$;

-- Exceptions: 0 when the person is exempted from the block and the exception
-- has not expired (mensagem: the name), -2 when not (mensagem NULL).
CREATE OR REPLACE FUNCTION sqllst_exc_sad(OUT retorno integer, IN cmatric text, OUT mensagem text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT e.nome INTO mensagem FROM sad_excecao AS e
     WHERE e.matricula = acc_mat(cmatric)
       AND (e.validade IS NULL OR e.validade >= localtimestamp(0));
    retorno := CASE WHEN FOUND THEN 0 ELSE -2 END;
END;
$$;

CREATE OR REPLACE FUNCTION sqllst_exc_tipo(OUT retorno integer, IN cmatric text, OUT mensagem text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT e.nome INTO mensagem FROM tipo_excecao AS e
     WHERE e.matricula = acc_mat(cmatric)
       AND (e.validade IS NULL OR e.validade >= localtimestamp(0));
    retorno := CASE WHEN FOUND THEN 0 ELSE -2 END;
END;
$$;

-- ---------------------------------------------------------------------------
-- Alarms, input states and collector status.
-- ---------------------------------------------------------------------------

-- Emergency alarm: 0 when stored, or stored already (the same record from the
-- same terminal). A record that is not one the server builds (length, code,
-- the '1', the hexadecimal digits) raises an error; the server tries again and
-- in the end closes the terminal, which keeps the alarm.
-- begin :nRetorno := sqlalarme_kelvo_tcp ( :pt_alm , :mensagem:ind1 ) ; END ;
CREATE OR REPLACE FUNCTION sqlalarme_kelvo_tcp(OUT nretorno integer, IN pt_alm text, INOUT mensagem text)
LANGUAGE plpgsql
AS $$
DECLARE
    reg text := pt_alm;
BEGIN
    IF reg IS NULL OR char_length(reg) <> 33 OR substr(reg, 16, 2) NOT IN ('55', '56', '57', '58', '59')
       OR substr(reg, 18, 1) <> '1' OR substr(reg, 19, 11) !~ '^[0-9A-F]{11}$' THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('alarm record "%s" is not a 33-character alarm record', reg);
    END IF;
    INSERT INTO alarme (registro, end_ip, codigo, tipo, data_hora, digito)
    VALUES (reg, substr(reg, 1, 15), substr(reg, 16, 2),
            CASE WHEN substr(reg, 16, 2) = '59' THEN NULL ELSE substr(reg, 16, 2)::integer - 54 END,
            pas_data_hora(substr(reg, 19, 10)), substr(reg, 29, 1))
    ON CONFLICT DO NOTHING;
    nretorno := 0;
    mensagem := '';
END;
$$;

-- Input states: 0 when stored, or stored already. A record that is not one
-- the server builds answers -1801: the server does not try it again, reports
-- its raw body to the event log and answers the terminal.
-- begin :nRetorno := sqlentrada_kelvo ( 2 , :pt_ent ) ; END ;
CREATE OR REPLACE FUNCTION sqlentrada_kelvo(OUT nretorno integer, IN norigem integer, IN pt_ent text)
LANGUAGE plpgsql
AS $$
DECLARE
    reg text := pt_ent;
BEGIN
    IF reg IS NULL OR char_length(reg) <> 87 OR substr(reg, 16, 12) !~ '^[0-9A-F]{12}$'
       OR substr(reg, 28, 1) <> '0' OR substr(reg, 29, 29) !~ '^[0-7]{24}[01]{3}00$'
       OR substr(reg, 58, 1) <> '0' OR substr(reg, 59, 29) !~ '^[01]{27}00$' THEN
        nretorno := -1801;
        RETURN;
    END IF;
    INSERT INTO entrada_situacao (registro, end_ip, data_hora, estados, marcas, estado_25, marca_25,
                                  extensao_estado, extensao_marca)
    VALUES (reg, substr(reg, 1, 15), pas_data_hora(substr(reg, 16, 12)), substr(reg, 29, 24),
            substr(reg, 59, 24), substr(reg, 53, 1), substr(reg, 83, 1), substr(reg, 54, 2),
            substr(reg, 84, 2))
    ON CONFLICT DO NOTHING;
    nretorno := 0;
END;
$$;

-- Collector status: the latest record of each address, and of each
-- instance's own (kind '4'), the instance being the session's
-- application_name (the server's INSTANCIA). 0 when stored; -1 for a record of
-- another length or a kind other than '2' (terminal) or '4' (server), which
-- ends the server's pass.
-- begin :nRetorno := sqlsit_coletor ( :cTipo , :pt_sit ) ; END ;
CREATE OR REPLACE FUNCTION sqlsit_coletor(OUT nretorno integer, IN ctipo text, IN pt_sit text)
LANGUAGE plpgsql
AS $$
DECLARE
    reg text := pt_sit;
    relogio text;
BEGIN
    IF reg IS NULL OR char_length(reg) <> 50 OR ctipo IS NULL OR btrim(ctipo) NOT IN ('2', '4') THEN
        nretorno := -1;
        RETURN;
    END IF;
    relogio := substr(reg, 36, 12);  -- HHMISSDDMMYY
    INSERT INTO situacao_coletor AS s (end_ip, tipo, registro, servidor, data_hora_bd, instancia)
    VALUES (substr(reg, 1, 15), btrim(ctipo), reg, substr(reg, 20, 15),
            pas_data_hora(substr(relogio, 7, 6) || substr(relogio, 1, 6)),
            coalesce(current_setting('application_name', true), ''))
    ON CONFLICT (end_ip, chave) DO UPDATE
        SET tipo = excluded.tipo, registro = excluded.registro, servidor = excluded.servidor,
            data_hora_bd = excluded.data_hora_bd, instancia = excluded.instancia, atualizado_em = now(),
            passagens = s.passagens + 1;
    nretorno := 0;
END;
$$;

-- ---------------------------------------------------------------------------
-- Benefits and credits.
-- ---------------------------------------------------------------------------

-- The benefit list of a terminal: 1 with its name and index, 0 and NULLs
-- when the terminal has none.
-- begin :Retorno := sqlver_lista_b_tcp ( :cEnd_Ip , :cLst:ind1 , :cInd:ind2 ) ; END ;
CREATE OR REPLACE FUNCTION sqlver_lista_b_tcp(OUT retorno integer, IN cend_ip text, OUT clst text, OUT cind text)
LANGUAGE sql STABLE
AS $$
    SELECT CASE WHEN l.indice IS NULL THEN 0 ELSE 1 END, l.nome, l.indice
      FROM (SELECT NULL::integer) AS one
      LEFT JOIN beneficio_terminal AS t ON t.end_ip = btrim(cend_ip)
      LEFT JOIN beneficio_lista AS l ON l.indice = t.indice;
$$;

-- A person's credits in a list: 1 with the count (two digits) and the
-- position text; -3 with "00" when none are left; -2 and NULLs when the
-- person is not in the list.
-- begin :Retorno := sqlcons_benef2 ( :cIndice , :cMatric , :cCreditos:ind1 , :mensagem:ind2 , :cPosic:ind3 ) ; END ;
CREATE OR REPLACE FUNCTION sqlcons_benef2(OUT retorno integer, IN cindice text, IN cmatric text,
                                          OUT ccreditos text, OUT mensagem text, OUT cposic text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    n integer;
    pos text;
BEGIN
    SELECT c.creditos, c.posicao INTO n, pos FROM beneficio_credito AS c
     WHERE c.indice = btrim(cindice) AND c.matricula = acc_mat(cmatric);
    IF NOT FOUND THEN
        retorno := -2;
        RETURN;
    END IF;
    ccreditos := lpad(least(n, 99)::text, 2, '0');
    cposic := pos;
    mensagem := '';
    retorno := CASE WHEN n > 0 THEN 1 ELSE -3 END;
END;
$$;

-- Uses one credit of the person named by the first 12 characters of
-- cregistro (the server sends the count it expects to remain after the use in
-- characters 13-14; the credit is taken here, atomically, so two terminals
-- cannot spend the same credit): 0, or -2 when the person is not in the list
-- or has no credit left. cposic is not used.
-- begin :Retorno := sqlat_tab_BENEF2 ( :cIndice , :cRegistro , :cPosic ) ; END ;
CREATE OR REPLACE FUNCTION sqlat_tab_benef2(OUT retorno integer, IN cindice text, IN cregistro text,
                                            IN cposic text)
LANGUAGE plpgsql
AS $$
BEGIN
    UPDATE beneficio_credito AS c SET creditos = c.creditos - 1
     WHERE c.indice = btrim(cindice) AND c.matricula = acc_mat(substr(coalesce(cregistro, ''), 1, 12))
       AND c.creditos > 0;
    retorno := CASE WHEN FOUND THEN 0 ELSE -2 END;
END;
$$;

-- A debtor record (55 characters). 0; a record that is there already is
-- kept once. Any other length is refused with an error.
-- begin :Ret := sqlbloco_col_dev_tcp ( :cReg ) ; COMMIT ; END ;
CREATE OR REPLACE FUNCTION sqlbloco_col_dev_tcp(OUT ret integer, IN creg text)
LANGUAGE plpgsql
AS $$
BEGIN
    IF creg IS NULL OR char_length(creg) <> 55 THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('debtor record of %s characters, 55 expected',
                             coalesce(char_length(creg)::text, 'NULL'));
    END IF;
    INSERT INTO devedor (registro, matricula, end_ip, lista, situacao, data_hora)
    VALUES (creg, substr(creg, 1, 12), substr(creg, 25, 15), rtrim(substr(creg, 40, 15)), substr(creg, 55, 1),
            pas_data_hora(substr(creg, 13, 10)))
    ON CONFLICT (registro) DO NOTHING;
    ret := 0;
END;
$$;

-- ---- Smartcard collections --------------------------------------------------
-- One field record of a collection (82 characters: serial number, identifier,
-- field code, field value): kept as it came.
CREATE OR REPLACE FUNCTION sqlbloco_pend_smart_tcp2(OUT ret integer, IN creg text, IN ntip integer,
                                                    IN cendip text)
LANGUAGE plpgsql
AS $$
BEGIN
    IF creg IS NULL OR length(creg) <> 82 OR ntip NOT IN (0, 1) THEN
        ret := -1;
        RETURN;
    END IF;
    INSERT INTO coleta_smart (end_ip, tipo, registro) VALUES (cendip, ntip, creg);
    ret := 0;
END;
$$;

-- One backup record of a collection (69 characters; the terminal's address at 28-42).
CREATE OR REPLACE FUNCTION sqlbloco_backup_smart_tcp2(OUT ret integer, IN creg text)
LANGUAGE plpgsql
AS $$
BEGIN
    IF creg IS NULL OR length(creg) <> 69 THEN
        ret := -1;
        RETURN;
    END IF;
    INSERT INTO coleta_smart (end_ip, tipo, registro) VALUES (substr(creg, 28, 15), 9, creg);
    ret := 0;
END;
$$;

-- ---------------------------------------------------------------------------
-- Fingerprint templates.
-- ---------------------------------------------------------------------------

-- The template table of a technology number (1 handkey ... 5 tsi1).
CREATE OR REPLACE FUNCTION dig_tabela(tec integer)
RETURNS text
LANGUAGE sql IMMUTABLE
AS $$
    SELECT (ARRAY['digital_handkey', 'digital_veri', 'digital_omok', 'digital_sagem', 'digital_tsi1'])[tec];
$$;

-- The technology number of a terminal's template technology character.
CREATE OR REPLACE FUNCTION dig_tecnologia(ctec text)
RETURNS integer
LANGUAGE sql IMMUTABLE
AS $$
    SELECT CASE ctec WHEN '1' THEN 1 WHEN '2' THEN 2 WHEN '3' THEN 2 WHEN '4' THEN 3 WHEN '5' THEN 3
                     WHEN '6' THEN 4 WHEN '7' THEN 4 WHEN '8' THEN 5 ELSE 0 END;
$$;

-- Stores one enrolled template: 0; -1 the person is unknown; -2 the pieces
-- do not make a template of the technology (upper-case hexadecimal of the
-- enrolled size); -3 a template type other than 0 (titular), 1 (alternate)
-- or, for omok, sagem and tsi1, 2 (duress).
CREATE OR REPLACE FUNCTION dig_grava(tec integer, cmatric text, p_modelo text, p_nivel text, p_chave integer,
                                     p_tipo integer, p_dedo text)
RETURNS integer
LANGUAGE plpgsql
AS $$
DECLARE
    tamanho integer := (ARRAY[9, 348, 413, 320, 384])[tec];
    v_slot text;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pessoa AS p WHERE p.matricula = cmatric) THEN
        RETURN -1;
    END IF;
    IF p_modelo IS NULL OR char_length(p_modelo) <> 2 * tamanho OR p_modelo !~ '^[0-9A-F]*$' THEN
        RETURN -2;
    END IF;
    IF tec = 1 THEN
        INSERT INTO digital_handkey AS d (matricula, slot, modelo, nivel) VALUES (cmatric, 'T', p_modelo, p_nivel)
        ON CONFLICT (matricula, slot) DO UPDATE SET modelo = excluded.modelo, nivel = excluded.nivel,
                                                    gravado_em = now();
        RETURN 0;
    END IF;
    v_slot := CASE WHEN p_tipo = 0 THEN 'T' WHEN p_tipo = 1 THEN 'A' WHEN p_tipo = 2 AND tec >= 3 THEN 'C' END;
    IF v_slot IS NULL THEN
        RETURN -3;
    END IF;
    EXECUTE format('INSERT INTO %I AS d (matricula, slot, modelo, nivel, tipo_chave, tipo_templ, dedo) '
                   'VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (matricula, slot) DO UPDATE SET '
                   'modelo = excluded.modelo, nivel = excluded.nivel, tipo_chave = excluded.tipo_chave, '
                   'tipo_templ = excluded.tipo_templ, dedo = excluded.dedo, gravado_em = now()', dig_tabela(tec))
        USING cmatric, v_slot, p_modelo, p_nivel, coalesce(p_chave, 0), p_tipo, coalesce(p_dedo, '01');
    RETURN 0;
END;
$$;

-- begin :nRetorno := sqlatualiza_handkey_digital ( :cMatric , :cTempl1 , :cNivel ) ; END ;
CREATE OR REPLACE FUNCTION sqlatualiza_handkey_digital(OUT nretorno integer, IN cmatric text, IN ctempl1 text,
                                                       IN cnivel text)
LANGUAGE sql
AS $$ SELECT dig_grava(1, cmatric, ctempl1, cnivel, 0, 0, '01'); $$;

-- begin :nRetorno := sqlatu_VERI_TARVO ( :cMatric , :nTipoChave , :cTempl1 , ... , :cTempl5 ) ; END ;
CREATE OR REPLACE FUNCTION sqlatu_veri_tarvo(OUT nretorno integer, IN cmatric text, IN ntipochave integer,
                                             IN ctempl1 text, IN ctempl2 text, IN ctempl3 text, IN ctempl4 text,
                                             IN ntipotempl integer, IN cnumdedo text, IN cnivel text,
                                             IN ctempl5 text)
LANGUAGE sql
AS $$ SELECT dig_grava(2, cmatric, ctempl1 || ctempl2 || ctempl3 || ctempl4 || ctempl5, cnivel, ntipochave,
                       ntipotempl, cnumdedo); $$;

-- begin :nRetorno := SQLATU_GEOMOK_TARVO ( ... , :cTempl5 , :cTempl6 ) ; END ;
CREATE OR REPLACE FUNCTION sqlatu_geomok_tarvo(OUT nretorno integer, IN cmatric text, IN ntipochave integer,
                                               IN ctempl1 text, IN ctempl2 text, IN ctempl3 text, IN ctempl4 text,
                                               IN ntipotempl integer, IN cnumdedo text, IN cnivel text,
                                               IN ctempl5 text, IN ctempl6 text)
LANGUAGE sql
AS $$ SELECT dig_grava(3, cmatric, ctempl1 || ctempl2 || ctempl3 || ctempl4 || ctempl5 || ctempl6, cnivel,
                       ntipochave, ntipotempl, cnumdedo); $$;

-- begin :nRetorno := sqlatu_sagem_tarvo ( ... , :cNivel ) ; END ;
CREATE OR REPLACE FUNCTION sqlatu_sagem_tarvo(OUT nretorno integer, IN cmatric text, IN ntipochave integer,
                                              IN ctempl1 text, IN ctempl2 text, IN ctempl3 text, IN ctempl4 text,
                                              IN ntipotempl integer, IN cnumdedo text, IN cnivel text)
LANGUAGE sql
AS $$ SELECT dig_grava(4, cmatric, ctempl1 || ctempl2 || ctempl3 || ctempl4, cnivel, ntipochave, ntipotempl,
                       cnumdedo); $$;

-- begin :nRetorno := sqlatu_tsi1_tarvo ( ... , :cTempl5 , :nTipoTempl , :cNumDedo , :cNivel ) ; END ;
CREATE OR REPLACE FUNCTION sqlatu_tsi1_tarvo(OUT nretorno integer, IN cmatric text, IN ntipochave integer,
                                             IN ctempl1 text, IN ctempl2 text, IN ctempl3 text, IN ctempl4 text,
                                             IN ctempl5 text, IN ntipotempl integer, IN cnumdedo text,
                                             IN cnivel text)
LANGUAGE sql
AS $$ SELECT dig_grava(5, cmatric, ctempl1 || ctempl2 || ctempl3 || ctempl4 || ctempl5, cnivel, ntipochave,
                       ntipotempl, cnumdedo); $$;

-- A person's templates of a technology: titular, alternate, duress (NULL
-- when absent) and the level (of the titular, else of the alternate).
CREATE OR REPLACE FUNCTION dig_consulta(tec integer, cmatric text,
                                        OUT tit text, OUT alt text, OUT coa text, OUT nivel text)
LANGUAGE plpgsql
AS $$
BEGIN
    EXECUTE format('SELECT max(modelo) FILTER (WHERE slot = ''T''), max(modelo) FILTER (WHERE slot = ''A''), '
                   'max(modelo) FILTER (WHERE slot = ''C''), '
                   'coalesce(max(nivel) FILTER (WHERE slot = ''T''), max(nivel) FILTER (WHERE slot = ''A'')) '
                   'FROM %I WHERE matricula = $1', dig_tabela(tec))
        INTO tit, alt, coa, nivel USING btrim(cmatric);
END;
$$;

-- Piece k (1-6) of a template text: 160 characters, NULL past its end.
CREATE OR REPLACE FUNCTION dig_pedaco(modelo text, k integer)
RETURNS text
LANGUAGE sql IMMUTABLE
AS $$ SELECT nullif(substr(modelo, 160 * (k - 1) + 1, 160), ''); $$;

-- The lookup result: 0 both, 1 titular only, 2 alternate only, 3 none.
CREATE OR REPLACE FUNCTION dig_resultado(tit text, alt text)
RETURNS integer
LANGUAGE sql IMMUTABLE
AS $$
    SELECT CASE WHEN tit IS NOT NULL AND alt IS NOT NULL THEN 0 WHEN tit IS NOT NULL THEN 1
                WHEN alt IS NOT NULL THEN 2 ELSE 3 END;
$$;

-- begin :RetSql := sqlcon_handkey_tcp2 ( :cMatric , :cTipTerm , :cTemplTit1:ind1 ) ; END ;
-- 0 and the template, or 1 and NULL.
CREATE OR REPLACE FUNCTION sqlcon_handkey_tcp2(OUT retsql integer, IN cmatric text, IN ctipterm text,
                                               OUT ctempltit1 text)
LANGUAGE plpgsql
AS $$
DECLARE
    c record;
BEGIN
    SELECT * INTO c FROM dig_consulta(1, cmatric);
    ctempltit1 := c.tit;
    retsql := CASE WHEN c.tit IS NULL THEN 1 ELSE 0 END;
END;
$$;

-- begin :RetSql := sqlcon_veri_digital_tcp7 ( :cMatric , :cTipTerm , tit 1-4, alt 1-4, tit 5, alt 5,
-- :cNivAux , :mensagem ) ; END ;
CREATE OR REPLACE FUNCTION sqlcon_veri_digital_tcp7(
    OUT retsql integer, IN cmatric text, IN ctipterm text,
    OUT ctempltit1 text, OUT ctempltit2 text, OUT ctempltit3 text, OUT ctempltit4 text,
    OUT ctemplalt1 text, OUT ctemplalt2 text, OUT ctemplalt3 text, OUT ctemplalt4 text,
    OUT ctempltit5 text, OUT ctemplalt5 text, OUT cnivaux text, OUT mensagem text)
LANGUAGE plpgsql
AS $$
DECLARE
    c record;
BEGIN
    SELECT * INTO c FROM dig_consulta(2, cmatric);
    retsql := dig_resultado(c.tit, c.alt);
    ctempltit1 := dig_pedaco(c.tit, 1); ctempltit2 := dig_pedaco(c.tit, 2);
    ctempltit3 := dig_pedaco(c.tit, 3); ctempltit4 := dig_pedaco(c.tit, 4);
    ctempltit5 := dig_pedaco(c.tit, 5);
    ctemplalt1 := dig_pedaco(c.alt, 1); ctemplalt2 := dig_pedaco(c.alt, 2);
    ctemplalt3 := dig_pedaco(c.alt, 3); ctemplalt4 := dig_pedaco(c.alt, 4);
    ctemplalt5 := dig_pedaco(c.alt, 5);
    cnivaux := c.nivel;
    mensagem := NULL;
END;
$$;

-- The six-piece lookups of omok, sagem (both with the level) and tsi1.
CREATE OR REPLACE FUNCTION dig_consulta6(tec integer, cmatric text,
    OUT retsql integer,
    OUT ctempltit1 text, OUT ctempltit2 text, OUT ctempltit3 text, OUT ctempltit4 text,
    OUT ctemplalt1 text, OUT ctemplalt2 text, OUT ctemplalt3 text, OUT ctemplalt4 text,
    OUT ctempltit5 text, OUT ctemplalt5 text, OUT ctempltit6 text, OUT ctemplalt6 text,
    OUT cnivaux text)
LANGUAGE plpgsql
AS $$
DECLARE
    c record;
BEGIN
    c := dig_consulta(tec, cmatric);
    retsql := dig_resultado(c.tit, c.alt);
    ctempltit1 := dig_pedaco(c.tit, 1); ctempltit2 := dig_pedaco(c.tit, 2);
    ctempltit3 := dig_pedaco(c.tit, 3); ctempltit4 := dig_pedaco(c.tit, 4);
    ctempltit5 := dig_pedaco(c.tit, 5); ctempltit6 := dig_pedaco(c.tit, 6);
    ctemplalt1 := dig_pedaco(c.alt, 1); ctemplalt2 := dig_pedaco(c.alt, 2);
    ctemplalt3 := dig_pedaco(c.alt, 3); ctemplalt4 := dig_pedaco(c.alt, 4);
    ctemplalt5 := dig_pedaco(c.alt, 5); ctemplalt6 := dig_pedaco(c.alt, 6);
    cnivaux := c.nivel;
END;
$$;

CREATE OR REPLACE FUNCTION sqlcon_omok_digital_tcp7(
    OUT retsql integer, IN cmatric text, IN ctipterm text,
    OUT ctempltit1 text, OUT ctempltit2 text, OUT ctempltit3 text, OUT ctempltit4 text,
    OUT ctemplalt1 text, OUT ctemplalt2 text, OUT ctemplalt3 text, OUT ctemplalt4 text,
    OUT ctempltit5 text, OUT ctemplalt5 text, OUT ctempltit6 text, OUT ctemplalt6 text,
    OUT cnivaux text, OUT mensagem text)
LANGUAGE sql
AS $$ SELECT d.*, NULL::text FROM dig_consulta6(3, cmatric) AS d; $$;

CREATE OR REPLACE FUNCTION sqlcon_sagem_digital4(
    OUT retsql integer, IN cmatric text, IN ctipterm text,
    OUT ctempltit1 text, OUT ctempltit2 text, OUT ctempltit3 text, OUT ctempltit4 text,
    OUT ctemplalt1 text, OUT ctemplalt2 text, OUT ctemplalt3 text, OUT ctemplalt4 text,
    OUT ctempltit5 text, OUT ctemplalt5 text, OUT ctempltit6 text, OUT ctemplalt6 text,
    OUT cnivaux text, OUT mensagem text)
LANGUAGE sql
AS $$ SELECT d.*, NULL::text FROM dig_consulta6(4, cmatric) AS d; $$;

CREATE OR REPLACE FUNCTION sqlcon_tsi1_digital(
    OUT retsql integer, IN cmatric text, IN ctipterm text,
    OUT ctempltit1 text, OUT ctempltit2 text, OUT ctempltit3 text, OUT ctempltit4 text,
    OUT ctemplalt1 text, OUT ctemplalt2 text, OUT ctemplalt3 text, OUT ctemplalt4 text,
    OUT ctempltit5 text, OUT ctemplalt5 text, OUT ctempltit6 text, OUT ctemplalt6 text,
    OUT mensagem text)
LANGUAGE sql
AS $$
    SELECT d.retsql, d.ctempltit1, d.ctempltit2, d.ctempltit3, d.ctempltit4, d.ctemplalt1, d.ctemplalt2,
           d.ctemplalt3, d.ctemplalt4, d.ctempltit5, d.ctemplalt5, d.ctempltit6, d.ctemplalt6, NULL::text
      FROM dig_consulta6(5, cmatric) AS d;
$$;

-- Duress templates: 1 and the pieces, or 0 and NULL.
CREATE OR REPLACE FUNCTION sqlcon_coacao_omok(OUT retcoa integer, IN cmatric text,
    OUT ctemplcoa1 text, OUT ctemplcoa2 text, OUT ctemplcoa3 text, OUT ctemplcoa4 text, OUT ctemplcoa5 text,
    OUT ctemplcoa6 text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN c.coa IS NULL THEN 0 ELSE 1 END, dig_pedaco(c.coa, 1), dig_pedaco(c.coa, 2),
           dig_pedaco(c.coa, 3), dig_pedaco(c.coa, 4), dig_pedaco(c.coa, 5), dig_pedaco(c.coa, 6)
      FROM dig_consulta(3, cmatric) AS c;
$$;

CREATE OR REPLACE FUNCTION sqlcon_coacao_sagem(OUT retcoa integer, IN cmatric text,
    OUT ctemplcoa1 text, OUT ctemplcoa2 text, OUT ctemplcoa3 text, OUT ctemplcoa4 text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN c.coa IS NULL THEN 0 ELSE 1 END, dig_pedaco(c.coa, 1), dig_pedaco(c.coa, 2),
           dig_pedaco(c.coa, 3), dig_pedaco(c.coa, 4)
      FROM dig_consulta(4, cmatric) AS c;
$$;

CREATE OR REPLACE FUNCTION sqlcon_coacao_tsi1(OUT retcoa integer, IN cmatric text,
    OUT ctemplcoa1 text, OUT ctemplcoa2 text, OUT ctemplcoa3 text, OUT ctemplcoa4 text, OUT ctemplcoa5 text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN c.coa IS NULL THEN 0 ELSE 1 END, dig_pedaco(c.coa, 1), dig_pedaco(c.coa, 2),
           dig_pedaco(c.coa, 3), dig_pedaco(c.coa, 4), dig_pedaco(c.coa, 5)
      FROM dig_consulta(5, cmatric) AS c;
$$;

-- The person's message for the "y" reply: 1 and the text, or 0 and NULL.
-- begin :nRetMens := sqlver_mensagem ( :cMatric , :cMens:ind1 ) ; END ;
CREATE OR REPLACE FUNCTION sqlver_mensagem(OUT nretmens integer, IN cmatric text, OUT cmens text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN m.texto IS NULL THEN 0 ELSE 1 END, m.texto
      FROM (SELECT NULL::integer) AS one
      LEFT JOIN pessoa_mensagem AS m ON m.matricula = btrim(cmatric);
$$;

-- Template levels: 0 and the level, or 1 and NULL without a template.
CREATE OR REPLACE FUNCTION sqlident_niv_template_tcp(OUT retorno integer, IN cmatric text, OUT cniv text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN c.nivel IS NULL THEN 1 ELSE 0 END, c.nivel FROM dig_consulta(1, cmatric) AS c;
$$;
CREATE OR REPLACE FUNCTION sqlident_veri_niv_template_tcp(OUT retorno integer, IN cmatric text, OUT cniv text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN c.nivel IS NULL THEN 1 ELSE 0 END, c.nivel FROM dig_consulta(2, cmatric) AS c;
$$;

-- The terminal's biometric level: 0 and the level, or 1 and NULL.
-- begin :Retorno := sqlnivel_geomoksag ( :cEnd_Ip , :cBB , :cKelvo , :cBio:ind1 ) ; END ;
CREATE OR REPLACE FUNCTION sqlnivel_geomoksag(OUT retorno integer, IN cend_ip text, IN cbb text, IN ckelvo text,
                                              OUT cbio text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN b.nivel IS NULL THEN 1 ELSE 0 END, b.nivel
      FROM (SELECT NULL::integer) AS one
      LEFT JOIN terminal_biometria AS b ON b.end_ip = cend_ip;
$$;

-- Automatic load generation: every terminal with a template technology gets
-- an entry for each person with templates of that technology that were never
-- loaded there, changed since, or failed; terminals with waiting entries are
-- marked in dig002.
-- Every server of the site calls it on its own timer; one generation per
-- period serves them all: a call does nothing while another generation runs,
-- or when one was made since this caller's previous call (so the caller that
-- generated last keeps generating, once per its period, and another takes
-- over when it stops). A caller's first call generates, unless the last
-- generation's caller is not yet due again (its period: the time between its
-- last two calls; after its first call only, taken as not yet due): servers
-- started together, or one started beside a running one, do not generate
-- twice in a period. Such a caller generates at its next call when nobody
-- did meanwhile.
-- begin p_gerdigital3 ; END ;
CREATE OR REPLACE FUNCTION p_gerdigital3()
RETURNS void
LANGUAGE plpgsql
AS $$
DECLARE
    t record;
    v_me     text := current_setting('application_name');
    v_now    timestamptz := clock_timestamp();
    v_prev   timestamptz;
    v_last   timestamptz;
    v_period interval;
BEGIN
    IF NOT pg_try_advisory_xact_lock(hashtext('p_gerdigital3')) THEN
        RETURN;
    END IF;
    SELECT g.chamada INTO v_prev FROM dig_geracao AS g WHERE g.caller = v_me;
    SELECT g.gerada, g.chamada - g.anterior INTO v_last, v_period
      FROM dig_geracao AS g WHERE g.gerada IS NOT NULL ORDER BY g.gerada DESC LIMIT 1;
    INSERT INTO dig_geracao AS g (caller, chamada) VALUES (v_me, v_now)
    ON CONFLICT (caller) DO UPDATE SET chamada = excluded.chamada, anterior = g.chamada;
    IF v_prev IS NULL THEN
        IF v_last IS NOT NULL AND (v_period IS NULL OR v_now < v_last + v_period) THEN
            RETURN;
        END IF;
    ELSIF v_last > v_prev THEN
        RETURN;
    END IF;
    UPDATE dig_geracao SET gerada = v_now WHERE caller = v_me;
    FOR t IN SELECT end_ip, dig_tecnologia(substr(config, 5, 1)) AS tec FROM terminal
              WHERE dig_tecnologia(substr(config, 5, 1)) > 0 LOOP
        EXECUTE format(
            'INSERT INTO dig_carga AS c (end_ip, matricula, st) '
            'SELECT $1, d.matricula, ''1'' FROM %1$I AS d GROUP BY d.matricula '
            'ON CONFLICT (end_ip, matricula) DO UPDATE SET st = ''1'', gerado_em = now() '
            'WHERE c.st = ''2'' OR (c.st = ''0'' AND (c.carregado_em IS NULL OR c.carregado_em < '
            '(SELECT max(x.gravado_em) FROM %1$I AS x WHERE x.matricula = c.matricula)))',
            dig_tabela(t.tec)) USING t.end_ip;
    END LOOP;
    INSERT INTO dig002 AS d (end_ip, status)
    SELECT DISTINCT c.end_ip, '1' FROM dig_carga AS c WHERE c.st = '1'
    ON CONFLICT (end_ip) DO UPDATE SET status = '1';
END;
$$;

-- A terminal's waiting entries: their number and their matriculas (12
-- characters each, at most 116), or 0 and NULL (also for a server that does
-- not hold the terminal).
-- begin :RetSql := sqller_comldig2 ( :nome , :cListaMat:ind1 ) ; END ;
CREATE OR REPLACE FUNCTION sqller_comldig2(OUT retsql integer, IN nome text, OUT clistamat text)
LANGUAGE sql
AS $$
    SELECT count(*)::integer, string_agg(e.matricula, '' ORDER BY e.matricula)
      FROM (SELECT c.matricula FROM dig_carga AS c WHERE c.end_ip = nome AND c.st = '1' AND lease_held(nome)
             ORDER BY c.matricula LIMIT 116) AS e;
$$;

-- Marks one entry: '0' loaded, '2' failed. 0, or -1 for an unknown entry or
-- status.
-- begin :Ret := sqlload_listadig2 ( :cMatric , :cEndip , :cStatus ) ; END ;
CREATE OR REPLACE FUNCTION sqlload_listadig2(OUT ret integer, IN cmatric text, IN cendip text, IN cstatus text)
LANGUAGE plpgsql
AS $$
BEGIN
    IF cstatus NOT IN ('0', '2') THEN
        ret := -1;
        RETURN;
    END IF;
    UPDATE dig_carga AS c
       SET st = cstatus, carregado_em = CASE WHEN cstatus = '0' THEN now() ELSE c.carregado_em END
     WHERE c.end_ip = cendip AND c.matricula = cmatric;
    ret := CASE WHEN FOUND THEN 0 ELSE -1 END;
END;
$$;

-- Closes a terminal's load: '0' done, '3' failed, '1' still pending (the
-- failed entries wait again at once). The terminal stays marked in dig002
-- while it has waiting entries (a list longer than one load). 0, or -1 for
-- another status.
-- begin :Ret := sqlfim_Ldig ( :cEndip , :cStatus ) ; END ;
CREATE OR REPLACE FUNCTION sqlfim_ldig(OUT ret integer, IN cendip text, IN cstatus text)
LANGUAGE plpgsql
AS $$
BEGIN
    IF cstatus NOT IN ('0', '1', '3') THEN
        ret := -1;
        RETURN;
    END IF;
    INSERT INTO dig_fim (end_ip, status) VALUES (cendip, cstatus);
    IF cstatus = '1' THEN
        UPDATE dig_carga AS c SET st = '1' WHERE c.end_ip = cendip AND c.st = '2';
    END IF;
    UPDATE dig002 AS d
       SET status = CASE WHEN EXISTS (SELECT 1 FROM dig_carga AS c WHERE c.end_ip = cendip AND c.st = '1')
                         THEN '1' ELSE '0' END
     WHERE d.end_ip = cendip;
    ret := 0;
END;
$$;

-- ==== Smartcards ====

-- The card data of a person as the person lookup places it at position 519
-- of the access record (81 characters; spaces when the person has no card):
-- 519 counter, 521 control date-time, 531 terminal, 546 value 20, 548 value
-- 18, 550 meal band (3 digits), 553 meal date-time, 563 status, 564 group,
-- 567 work-day control '1'/'0', 568 settings, 570 '1' card data present.
CREATE OR REPLACE FUNCTION acc_smart(p_mat text) RETURNS text
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    c smart_cartao%ROWTYPE;
BEGIN
    SELECT * INTO c FROM smart_cartao AS x WHERE x.matricula = p_mat;
    IF NOT FOUND THEN
        RETURN repeat(' ', 81);
    END IF;
    RETURN rpad(c.contador || c.controle || rpad(c.end_ip, 15) || c.valor20 || c.valor18
                || lpad(c.faixa::text, 3, '0') || c.refeicao || c.status || c.grupo
                || CASE WHEN c.jornada THEN '1' ELSE '0' END || c.ajustes || '1', 81);
END;
$$;

-- DDMMYYHHMMSS (12 characters) as a timestamp; NULL when it is no date or
-- the lookup's "no mark" text.
CREATE OR REPLACE FUNCTION smart_marca(t text) RETURNS timestamp
LANGUAGE plpgsql IMMUTABLE
AS $$
BEGIN
    IF t IS NULL OR t !~ '^[0-9]{12}$' OR t = '010106000000' THEN   -- '010106000000': no mark
        RETURN NULL;
    END IF;
    RETURN make_timestamp(CASE WHEN substr(t, 5, 2)::int <= 50 THEN 2000 ELSE 1900 END + substr(t, 5, 2)::int,
                          substr(t, 3, 2)::int, substr(t, 1, 2)::int, substr(t, 7, 2)::int,
                          substr(t, 9, 2)::int, substr(t, 11, 2)::int);
EXCEPTION WHEN datetime_field_overflow OR invalid_parameter_value THEN
    RETURN NULL;
END;
$$;

-- A card passage moved the card data forward: cregistro is the 62-character
-- card record (0 matricula, 12 counter, 14 "000", 17 control date, 23
-- control time, 27 terminal, 42 value 20, 44 value 18, 46 meal date-time, 56
-- status, 57 group, 60 settings), cregdh the five 12-character work-day
-- fields (the fourth the start, the fifth the end of the work day), nfaixa
-- the meal band and ntipo the update flags (1 control, 2 meal, 4 work day).
-- 0 stored; -2 the person has no card data; -3 the card data is being
-- changed by another call (try again). A malformed record raises an error.
-- begin :Retorno := sqlat_dados_smartseg ( :cRegistro , :cRegdh , :nFaixa , :nTipo ) ; END ;
CREATE OR REPLACE FUNCTION sqlat_dados_smartseg(OUT retorno integer, IN cregistro text, IN cregdh text,
                                                IN nfaixa integer, IN ntipo integer)
LANGUAGE plpgsql
AS $$
DECLARE
    m text;
    r text;
BEGIN
    IF cregistro IS NULL OR char_length(cregistro) <> 62 OR ntipo IS NULL OR ntipo NOT BETWEEN 0 AND 7
       OR substr(cregistro, 18, 10) !~ '^[0-9]{10}$' OR substr(cregistro, 47, 10) !~ '^[0-9]{10}$'
       OR substr(cregistro, 57, 1) !~ '^[0-9]$' OR coalesce(nfaixa, -1) NOT BETWEEN 0 AND 255 THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('card record "%s" with flags %s', coalesce(cregistro, 'NULL'),
                             coalesce(ntipo::text, 'NULL'));
    END IF;
    r := cregistro;
    m := substr(r, 1, 12);
    BEGIN
        PERFORM 1 FROM smart_cartao AS c WHERE c.matricula = m FOR UPDATE NOWAIT;
    EXCEPTION WHEN lock_not_available THEN
        retorno := -3;
        RETURN;
    END;
    IF NOT FOUND THEN
        retorno := -2;
        RETURN;
    END IF;
    IF ntipo & 3 <> 0 THEN
        UPDATE smart_cartao AS c
           SET contador = substr(r, 13, 2), controle = substr(r, 18, 10), end_ip = rtrim(substr(r, 28, 15)),
               valor20 = substr(r, 43, 2), valor18 = substr(r, 45, 2), faixa = nfaixa,
               refeicao = substr(r, 47, 10), status = substr(r, 57, 1), grupo = substr(r, 58, 3),
               atualizado_em = now()
         WHERE c.matricula = m;
    END IF;
    IF ntipo & 4 <> 0 AND cregdh IS NOT NULL AND char_length(cregdh) = 60 THEN
        INSERT INTO pessoa_estado AS e (matricula, ha_entrada, ha_saida)
        VALUES (m, smart_marca(substr(cregdh, 37, 12)), smart_marca(substr(cregdh, 49, 12)))
        ON CONFLICT (matricula) DO UPDATE
            SET ha_entrada = coalesce(excluded.ha_entrada, e.ha_entrada),
                ha_saida = coalesce(excluded.ha_saida, e.ha_saida);
    END IF;
    retorno := 0;
END;
$$;

-- The pending changes of a card (identificador: the card identifier, its
-- first 14 characters count): 1 with the serial number, the field list and
-- the value list of the oldest open change, which is marked sent; 0 and NULL
-- outputs when the card has none.
-- begin :nRetorno := sqller_atusmart2 ( :identificador , :nSerial:ind1 , :rescampos:ind2 , :resvalores:ind3 ) ; END ;
CREATE OR REPLACE FUNCTION sqller_atusmart2(OUT nretorno integer, IN identificador text, OUT nserial text,
                                            OUT rescampos text, OUT resvalores text)
LANGUAGE plpgsql
AS $$
DECLARE
    a smart_atu%ROWTYPE;
BEGIN
    nretorno := 0;
    SELECT * INTO a FROM smart_atu AS x
     WHERE x.ident = left(coalesce(identificador, ''), 14) AND x.st IN ('1', '2')
     ORDER BY x.id LIMIT 1 FOR UPDATE;
    IF NOT FOUND THEN
        RETURN;
    END IF;
    UPDATE smart_atu SET st = '2', enviado_em = now() WHERE id = a.id;
    nretorno := 1;
    nserial := a.nserial::text;
    rescampos := a.campos;
    resvalores := a.valores;
END;
$$;

-- A card report: the 53-character record (0 identifier, 14 serial, 24 date,
-- 30 time, 34 terminal, 49 "00", 51 "00") stored with its kind; answers the
-- stored row. A malformed record raises an error.
CREATE OR REPLACE FUNCTION smart_relata(creg text, ctipo text, nlivre integer) RETURNS bigint
LANGUAGE plpgsql
AS $$
DECLARE
    v_id bigint;
BEGIN
    IF creg IS NULL OR char_length(creg) <> 53 OR substr(creg, 15, 10) !~ '^[0-9]{10}$' THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('card report "%s"', coalesce(creg, 'NULL'));
    END IF;
    INSERT INTO smart_relato (tipo, registro, ident, nserial, data, hora, end_ip, livre)
    VALUES (ctipo, creg, substr(creg, 1, 14), substr(creg, 15, 10)::bigint, substr(creg, 25, 6),
            substr(creg, 31, 4), substr(creg, 35, 15), nlivre)
    RETURNING id INTO v_id;
    RETURN v_id;
END;
$$;

-- The terminal updated the card: the changes sent to it are confirmed.
-- begin :Ret := sqlsm_atualizado ( :cReg , :nLivre ) ; END ;
CREATE OR REPLACE FUNCTION sqlsm_atualizado(OUT ret integer, IN creg text, IN nlivre integer)
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM smart_relata(creg, 'atualizado', nlivre);
    UPDATE smart_atu
       SET st = '0', confirmado_em = now(), livre = nlivre, end_ip = substr(creg, 35, 15)
     WHERE ident = substr(creg, 1, 14) AND st = '2';
    ret := 0;
END;
$$;

-- The terminal cleaned the card's pending data: as an update without a free count.
-- begin :Ret := sqlins_limpatusmart ( :cReg ) ; END ;
CREATE OR REPLACE FUNCTION sqlins_limpatusmart(OUT ret integer, IN creg text)
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM smart_relata(creg, 'limpeza', NULL);
    UPDATE smart_atu
       SET st = '0', confirmado_em = now(), end_ip = substr(creg, 35, 15)
     WHERE ident = substr(creg, 1, 14) AND st = '2';
    ret := 0;
END;
$$;

-- The card's pending data expired at the terminal: every open change of the
-- card is closed as expired.
-- begin :Ret := sqlins_expireatusmart ( :cReg ) ; END ;
CREATE OR REPLACE FUNCTION sqlins_expireatusmart(OUT ret integer, IN creg text)
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM smart_relata(creg, 'expirado', NULL);
    UPDATE smart_atu SET st = 'X', end_ip = substr(creg, 35, 15)
     WHERE ident = substr(creg, 1, 14) AND st IN ('1', '2');
    ret := 0;
END;
$$;
