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
