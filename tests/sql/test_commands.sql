-- Command functions and tables of the reference database.
--
-- Run against a cluster made by scripts/pgcluster.sh:
--   scripts/pgcluster.sh psql DIR -v ON_ERROR_STOP=1 -f tests/sql/test_commands.sql
-- A failed check raises an error (non-zero exit). Everything runs in one
-- transaction that is rolled back, as the server's login roles (psql
-- variables app_user and causu_user, default YDJNLA32 and CAUSU).

\ir preamble.sql

-- Signatures: the server passes the IN values by position and reads the OUT
-- values by position.
DO $$
BEGIN
    PERFORM pg_temp.expect_arguments(name, args) FROM (VALUES
        ('sqlolha_alarme_appl',      'OUT retsql integer, nome text, nometab text, OUT mensagem text'),
        ('sqlolha_overwrite_appl',   'OUT retsql integer, nome text, nometab text, comdig integer, OUT mensagem text'),
        ('sqlgrava_cp_novell_appl',  'OUT retorno integer, cend_ip text, nometab text, registro text'),
        ('sqlavisa_cpbb_novell_tcp', 'OUT nretsem integer, pt_aviso text'),
        ('sqlfuso_horario_tcp2',     'OUT nretorno integer, cend_ip text, OUT cdata text'),
        ('sqlatu_geral2',            'OUT ret integer, cendip text, pt_aviso text, ctipo text, cdataaf text'),
        ('sqlatu_pendon002_onoff',   'OUT nretorno integer, cflag text, nlivre integer, cendip text, nlivreoff integer'),
        ('sqlatu2_pendon002',        'OUT nretorno integer, ccarga text, nlivre integer, cendip text'),
        ('sqlatu_forcdat07',         'OUT ret integer, cendip text, ctipo text, cdataaf text'),
        ('sqlapl_recarga',           'OUT retpen integer, cendip text'),
        ('sqlapl_dig002',            'OUT ret integer, cendip text'),
        ('sqllogon_terminal',        'OUT retorno integer, cend_ip text')
    ) AS t(name, args);
END;
$$;

-- Calls shaped like the server's: untyped parameters, IN values only.
PREPARE olha AS SELECT * FROM sqlolha_alarme_appl($1, $2);
PREPARE overwrite AS SELECT * FROM sqlolha_overwrite_appl($1, $2, $3);
PREPARE grava AS SELECT * FROM sqlgrava_cp_novell_appl($1, $2, $3);
PREPARE onoff AS SELECT * FROM sqlatu_pendon002_onoff($1, $2, $3, $4);
PREPARE atu2 AS SELECT * FROM sqlatu2_pendon002($1, $2, $3);

SET LOCAL ROLE :"app_user";

-- Queue, hand-out and recording of database commands.
INSERT INTO cp_nb (end_ip, cod, param) VALUES ('010.000.099.001', '01', '');
INSERT INTO cp_nb (end_ip, cod, param) VALUES ('010.000.099.001', '18', '3');
INSERT INTO cp_nb (end_ip, cod, param, blueb) VALUES ('010.000.099.002', '01', '', '01');
CREATE TEMP TABLE listed AS
    SELECT end_ip FROM CP_NB WHERE st = '1' AND BLUEB = '00' AND KELVO = '00' order by end_ip;
CREATE TEMP TABLE got1 AS SELECT * FROM sqlolha_alarme_appl('010.000.099.001', 'CP_NB');
CREATE TEMP TABLE got2 AS SELECT * FROM sqlolha_alarme_appl('010.000.099.001', 'cp_nb');
CREATE TEMP TABLE got3 AS SELECT * FROM sqlolha_alarme_appl('010.000.099.001', 'CP_NB');
CREATE TEMP TABLE other AS SELECT * FROM sqlolha_alarme_appl('010.000.099.002', 'CP_NB');

DO $$
DECLARE
    r record;
    first_id bigint;
BEGIN
    SELECT min(id) INTO first_id FROM cp_nb WHERE end_ip = '010.000.099.001';
    ASSERT (SELECT array_agg(end_ip) FROM listed) @> ARRAY['010.000.099.001'],
        'queued terminal not in the command list';
    ASSERT NOT (SELECT array_agg(end_ip) FROM listed) @> ARRAY['010.000.099.002'],
        'command for another server listed';

    SELECT * INTO r FROM got1;
    ASSERT r.retsql = 0, format('first command: result %s', r.retsql);
    ASSERT r.mensagem = lpad(first_id::text, 15, '0') || '101' || '0' || repeat(' ', 15),
        format('first command: message "%s"', r.mensagem);
    ASSERT char_length(r.mensagem) = 34;
    SELECT * INTO r FROM got2;
    ASSERT r.retsql = 0 AND substr(r.mensagem, 16) = '1180' || rpad('3', 15),
        format('second command: %s "%s"', r.retsql, r.mensagem);
    SELECT * INTO r FROM got3;
    ASSERT r.retsql = 1 AND r.mensagem IS NULL, 'queue not empty after two commands';
    SELECT * INTO r FROM other;
    ASSERT r.retsql = 1 AND r.mensagem IS NULL, 'command for another server handed out';

    ASSERT (SELECT count(*) FROM cp_nb
             WHERE end_ip = '010.000.099.001' AND st = '6' AND taken_at IS NOT NULL) = 2,
        'taken commands not marked in progress';
    ASSERT NOT EXISTS (SELECT end_ip FROM CP_NB WHERE st = '1' AND BLUEB = '00' AND KELVO = '00'
                        AND end_ip = '010.000.099.001'),
        'taken command still listed';
END;
$$;

DO $$
DECLARE
    c record;
    r record;
BEGIN
    -- The table name is data: only the command table, in any case.
    FOR c IN SELECT * FROM (VALUES ('CP_NBX'), ('cp_nb; drop table cp_nb'), (''), (NULL)) AS t(tab) LOOP
        SELECT * INTO r FROM sqlolha_alarme_appl('010.000.099.001', c.tab);
        ASSERT r.retsql = -1 AND r.mensagem IS NULL, format('table "%s" accepted', c.tab);
        SELECT * INTO r FROM sqlolha_overwrite_appl('010.000.099.001', c.tab, 1);
        ASSERT r.retsql = -1 AND r.mensagem IS NULL, format('overwrite: table "%s" accepted', c.tab);
        SELECT * INTO r FROM sqlgrava_cp_novell_appl('010.000.099.001', c.tab, '0010' || repeat(' ', 15));
        ASSERT r.retorno = -1, format('grava: table "%s" accepted', c.tab);
    END LOOP;
END;
$$;

CREATE TEMP TABLE rec1 AS EXECUTE grava('010.000.099.001', 'CP_NB', '0010               ');
CREATE TEMP TABLE rec2 AS EXECUTE grava('010.000.099.001', 'Cp_Nb', '31803              ');
CREATE TEMP TABLE rec3 AS EXECUTE grava('010.000.099.001', 'CP_NB', '3050               ');

DO $$
DECLARE
    c record;
    r integer;
    before bigint;
BEGIN
    ASSERT (SELECT retorno FROM rec1) = 0 AND (SELECT retorno FROM rec2) = 0
           AND (SELECT retorno FROM rec3) = 0, 'recording failed';
    ASSERT (SELECT string_agg(cod || st, ',' ORDER BY id) FROM cp_nb
             WHERE end_ip = '010.000.099.001' AND done_at IS NOT NULL) = '010,183,053',
        format('recorded rows: %s', (SELECT string_agg(cod || st || sel || param, ',' ORDER BY id)
                                       FROM cp_nb WHERE end_ip = '010.000.099.001'));
    ASSERT (SELECT taken_at IS NULL FROM cp_nb
             WHERE end_ip = '010.000.099.001' AND cod = '05'), 'history row has a taken time';

    -- Malformed structures change nothing.
    SELECT count(*) INTO before FROM cp_nb;
    FOR c IN SELECT * FROM (VALUES ('6010'), ('1010'), ('7010'), ('0X10'), ('001'), (''), (NULL)) AS t(reg) LOOP
        SELECT retorno INTO r FROM sqlgrava_cp_novell_appl('010.000.099.001', 'CP_NB', c.reg);
        ASSERT r = -1, format('structure "%s" accepted', c.reg);
    END LOOP;
    ASSERT (SELECT count(*) FROM cp_nb) = before, 'malformed structure recorded';
END;
$$;

-- Overwrite rules, one case per row: commands queued (code, selector,
-- blueb), comdig, expected result and handed-out structure prefix.
RESET ROLE;
SET LOCAL ROLE :"causu_user";
DO $$
DECLARE
    c record;
    q text;
    r record;
    n_taken bigint;
BEGIN
    FOR c IN SELECT * FROM (VALUES
        ('nothing queued',               '{}'::text[],              1, 0, NULL),
        ('plain command waits',          '{010 00}',                1, 0, NULL),
        ('code 24 replaces',             '{010 00,240 00}',         0, 1, '1240'),
        ('code 24 before older load',    '{381 00,240 00}',         1, 1, '1240'),
        ('chained template load',        '{010 00,381 00}',         1, 1, '1381'),
        ('chained 39',                   '{391 00}',                1, 1, '1391'),
        ('chained 53',                   '{531 00}',                1, 1, '1531'),
        ('chained 54',                   '{541 00}',                1, 1, '1541'),
        ('chained 56',                   '{561 00}',                1, 1, '1561'),
        ('chained 57',                   '{571 00}',                1, 1, '1571'),
        ('template without load running','{381 00}',                0, 0, NULL),
        ('template selector 0',          '{380 00}',                1, 0, NULL),
        ('selector 1, not a template',   '{011 00}',                1, 0, NULL),
        ('code 24 for another server',   '{240 01}',                0, 0, NULL)
    ) AS t(name, queued, comdig, ret, struct) LOOP
        DELETE FROM cp_nb WHERE end_ip = '010.000.099.003';
        FOREACH q IN ARRAY c.queued LOOP
            INSERT INTO cp_nb (end_ip, cod, sel, blueb)
            VALUES ('010.000.099.003', substr(q, 1, 2), substr(q, 3, 1), substr(q, 5, 2));
        END LOOP;
        SELECT * INTO r FROM sqlolha_overwrite_appl('010.000.099.003', 'CP_NB', c.comdig);
        SELECT count(*) INTO n_taken FROM cp_nb WHERE end_ip = '010.000.099.003' AND st = '6';
        IF r.retsql IS DISTINCT FROM c.ret
           OR substr(r.mensagem, 16, 4) IS DISTINCT FROM c.struct
           OR (c.struct IS NOT NULL AND char_length(r.mensagem) <> 34)
           OR n_taken <> c.ret THEN
            RAISE EXCEPTION 'overwrite, %: result % "%", % taken', c.name, r.retsql, r.mensagem, n_taken;
        END IF;
        IF c.ret = 1 THEN
            -- Taken once only.
            q := r.mensagem;
            SELECT * INTO r FROM sqlolha_overwrite_appl('010.000.099.003', 'CP_NB', c.comdig);
            ASSERT r.mensagem IS DISTINCT FROM q, format('overwrite, %s: handed out twice', c.name);
        END IF;
    END LOOP;
END;
$$;

-- Untyped comdig, as the server passes it.
INSERT INTO cp_nb (end_ip, cod, sel) VALUES ('010.000.099.004', '38', '0');
INSERT INTO cp_nb (end_ip, cod, sel) VALUES ('010.000.099.004', '38', '1');
CREATE TEMP TABLE running AS EXECUTE olha('010.000.099.004', 'CP_NB');
CREATE TEMP TABLE chained AS EXECUTE overwrite('010.000.099.004', 'CP_NB', '1');
-- The chained load is recorded first, then the running one fails.
CREATE TEMP TABLE rec4 AS EXECUTE grava('010.000.099.004', 'CP_NB', '0381               ');
CREATE TEMP TABLE rec5 AS EXECUTE grava('010.000.099.004', 'CP_NB', '3380               ');
DO $$
BEGIN
    ASSERT (SELECT retsql FROM running) = 0 AND (SELECT substr(mensagem, 16, 4) FROM running) = '1380',
        'running load not handed out';
    ASSERT (SELECT retsql FROM chained) = 1 AND (SELECT substr(mensagem, 16, 4) FROM chained) = '1381',
        'chained load not handed out';
    ASSERT (SELECT retorno FROM rec4) = 0 AND (SELECT retorno FROM rec5) = 0, 'recording failed';
    ASSERT (SELECT string_agg(sel || st, ',' ORDER BY id) FROM cp_nb WHERE end_ip = '010.000.099.004')
           = '03,10', 'chained and running results recorded on the wrong rows';
END;
$$;

-- Notices.
CREATE TEMP TABLE notice AS
    SELECT * FROM sqlavisa_cpbb_novell_tcp('010.000.099.001' || '35' || '8' || rpad('&0A1B2', 30));
CREATE TEMP TABLE notice_null AS SELECT * FROM sqlavisa_cpbb_novell_tcp(NULL);
CREATE TEMP TABLE geral AS
    SELECT * FROM sqlatu_geral2('010.000.099.005', '010.000.099.005' || '35' || '8' || repeat('5', 30),
                                '0', '010101000000');
CREATE TEMP TABLE forc AS SELECT * FROM sqlatu_forcdat07('010.000.099.006', '1', '240131120000');
DO $$
DECLARE
    n record;
BEGIN
    ASSERT (SELECT nretsem FROM notice) = 0, 'notice not stored';
    ASSERT (SELECT nretsem FROM notice_null) = -1, 'NULL notice accepted';
    SELECT * INTO n FROM cp_bn WHERE end_ip = '010.000.099.001';
    ASSERT n.cod = '35' AND n.st = '8' AND n.dados = rpad('&0A1B2', 30)
           AND n.registro = '010.000.099.00135' || '8' || rpad('&0A1B2', 30) AND n.created_at IS NOT NULL,
        format('notice fields: %s', row_to_json(n));

    ASSERT (SELECT ret FROM geral) = 0, 'sqlatu_geral2 failed';
    ASSERT (SELECT cod || st || dados FROM cp_bn WHERE end_ip = '010.000.099.005') = '358' || repeat('5', 30),
        'sqlatu_geral2 notice not stored';
    ASSERT (SELECT tipo || data_af FROM forcdat WHERE end_ip = '010.000.099.005') = '0010101000000',
        'sqlatu_geral2 forced-update date not stored';
    ASSERT (SELECT ret FROM forc) = 0
           AND (SELECT tipo || data_af FROM forcdat WHERE end_ip = '010.000.099.006') = '1240131120000',
        'forced-update date not stored';
    PERFORM sqlatu_forcdat07('010.000.099.006', '0', '010101000000');
    ASSERT (SELECT tipo || data_af FROM forcdat WHERE end_ip = '010.000.099.006') = '0010101000000',
        'forced-update date not replaced';
END;
$$;

-- Terminal clock: "DD/MM/YYYY HH:MI:SSWW", the server reads the BCD pairs at
-- characters 12, 15, 18, 1, 4, 9 and 20 (weekday 01 Sunday .. 07 Saturday).
INSERT INTO fuso_horario (end_ip, offset_min) VALUES
    ('010.000.099.007', 90), ('010.000.099.008', -1440), ('010.000.099.009', 0);
DO $$
DECLARE
    c record;
    r record;
    t timestamp;
BEGIN
    FOR c IN SELECT * FROM (VALUES
        ('010.000.099.010', 0),       -- no row
        ('010.000.099.009', 0),
        ('010.000.099.007', 90),
        ('010.000.099.008', -1440)
    ) AS v(ip, mins) LOOP
        SELECT * INTO r FROM sqlfuso_horario_tcp2(c.ip);
        t := localtimestamp + c.mins * interval '1 minute';
        IF r.nretorno <> 0 OR r.cdata IS NULL OR char_length(r.cdata) <> 21
           OR r.cdata !~ '^[0-3][0-9]/[01][0-9]/[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9]0[1-7]$'
           OR substr(r.cdata, 12, 2) <> to_char(t, 'HH24') OR substr(r.cdata, 15, 2) <> to_char(t, 'MI')
           OR substr(r.cdata, 18, 2) <> to_char(t, 'SS') OR substr(r.cdata, 1, 2) <> to_char(t, 'DD')
           OR substr(r.cdata, 4, 2) <> to_char(t, 'MM') OR substr(r.cdata, 9, 2) <> to_char(t, 'YY')
           OR substr(r.cdata, 7, 4) <> to_char(t, 'YYYY') OR substr(r.cdata, 20, 2) <> '0' || to_char(t, 'D') THEN
            RAISE EXCEPTION 'clock of % (offset %): % "%", expected about %', c.ip, c.mins, r.nretorno, r.cdata, t;
        END IF;
    END LOOP;
END;
$$;

-- Pending-list counters, reload marks, automatic fingerprint loads.
CREATE TEMP TABLE cnt1 AS EXECUTE onoff('0', '120', '010.000.099.001', '45');
CREATE TEMP TABLE cnt2 AS EXECUTE atu2('4', '1', '010.000.099.001');
CREATE TEMP TABLE cnt3 AS EXECUTE onoff('0', '7', '010.000.099.001', '8');
INSERT INTO recarga (end_ip) VALUES ('010.000.099.001');
INSERT INTO dig002 (end_ip, status) VALUES ('010.000.099.002', '0');
DO $$
DECLARE
    p record;
BEGIN
    ASSERT (SELECT nretorno FROM cnt1) = 0 AND (SELECT nretorno FROM cnt2) = 0
           AND (SELECT nretorno FROM cnt3) = 0, 'counter update failed';
    SELECT * INTO p FROM pend_on002cnt WHERE end_ip = '010.000.099.001';
    ASSERT p.flag = '0' AND p.livre_on = 7 AND p.livre_off = 8 AND p.carga = '4' AND p.carga_livre = 1
           AND p.livre_at IS NOT NULL AND p.carga_at IS NOT NULL,
        format('counters: %s', row_to_json(p));

    ASSERT (SELECT retpen FROM sqlapl_recarga('010.000.099.001')) = 1, 'reload mark not seen';
    ASSERT (SELECT retpen FROM sqlapl_recarga('010.000.099.001')) = 0, 'reload mark not cleared';
    ASSERT (SELECT retpen FROM sqlapl_recarga('010.000.099.002')) = 0, 'reload without a mark';

    ASSERT (SELECT ret FROM sqlapl_dig002('010.000.099.001')) = 0, 'fingerprint load not queued';
    ASSERT (SELECT ret FROM sqlapl_dig002('010.000.099.001')) = 0, 'fingerprint load queued twice fails';
    ASSERT (SELECT ret FROM sqlapl_dig002('010.000.099.002')) = 0, 'fingerprint load not requeued';
    ASSERT (SELECT array_agg(end_ip ORDER BY end_ip) FROM (
                select end_ip  from dig002 where status='1' order by end_ip) AS l
             WHERE end_ip LIKE '010.000.099.%') = ARRAY['010.000.099.001', '010.000.099.002'],
        'fingerprint load list';
END;
$$;

-- Two server sessions (application_name) with commands of the same code in
-- progress on one terminal: each result closes the row its own session took,
-- and within a session the latest taken (an older one was left by a session
-- that ended).
DO $$
DECLARE
    old_a bigint;
    a bigint;
    b bigint;
BEGIN
    DELETE FROM cp_nb WHERE end_ip = '010.000.099.011';
    INSERT INTO cp_nb (end_ip, cod, param) VALUES
        ('010.000.099.011', '01', ''), ('010.000.099.011', '01', ''), ('010.000.099.011', '01', '');
    PERFORM set_config('application_name', 'server_a', true);
    old_a := substr((SELECT mensagem FROM sqlolha_alarme_appl('010.000.099.011', 'CP_NB')), 1, 15)::bigint;
    UPDATE cp_nb SET taken_at = taken_at - interval '10 minutes' WHERE id = old_a;
    PERFORM set_config('application_name', 'server_b', true);
    b := substr((SELECT mensagem FROM sqlolha_alarme_appl('010.000.099.011', 'CP_NB')), 1, 15)::bigint;
    PERFORM set_config('application_name', 'server_a', true);
    a := substr((SELECT mensagem FROM sqlolha_alarme_appl('010.000.099.011', 'CP_NB')), 1, 15)::bigint;

    PERFORM set_config('application_name', 'server_b', true);
    ASSERT (SELECT retorno FROM sqlgrava_cp_novell_appl('010.000.099.011', 'CP_NB', '3010')) = 0;
    ASSERT (SELECT st FROM cp_nb WHERE id = b) = '3' AND (SELECT st FROM cp_nb WHERE id = old_a) = '6'
           AND (SELECT st FROM cp_nb WHERE id = a) = '6',
        format('session b closed another row: %s', (SELECT string_agg(id || st, ',' ORDER BY id) FROM cp_nb
                                                      WHERE end_ip = '010.000.099.011'));
    PERFORM set_config('application_name', 'server_a', true);
    ASSERT (SELECT retorno FROM sqlgrava_cp_novell_appl('010.000.099.011', 'CP_NB', '0010')) = 0;
    ASSERT (SELECT st FROM cp_nb WHERE id = a) = '0' AND (SELECT st FROM cp_nb WHERE id = old_a) = '6',
        'session a did not close its latest row';
    PERFORM set_config('application_name', '', true);
END;
$$;

-- A command left in progress longer than the time-out (its server died) is
-- closed as failed with a failure notice when commands are next handed out;
-- a younger one is left alone.
DO $$
DECLARE
    stale bigint;
    young bigint;
    r record;
BEGIN
    DELETE FROM cp_nb WHERE end_ip IN ('010.000.099.012', '010.000.099.013');
    INSERT INTO cp_nb (end_ip, cod, param, st, taken_at, taken_by)
    VALUES ('010.000.099.012', '18', '3', '6', now() - cmd_stranded_after() - interval '1 second', 'dead')
    RETURNING id INTO stale;
    INSERT INTO cp_nb (end_ip, cod, param, st, taken_at, taken_by)
    VALUES ('010.000.099.012', '01', '', '6', now() - cmd_stranded_after() + interval '1 minute', 'alive')
    RETURNING id INTO young;
    SELECT * INTO r FROM sqlolha_alarme_appl('010.000.099.013', 'CP_NB');
    ASSERT r.retsql = 1, 'nothing queued, yet a command handed out';
    ASSERT (SELECT st || (done_at IS NOT NULL)::text FROM cp_nb WHERE id = stale) = '3true',
        format('stranded command: %s', (SELECT row_to_json(c) FROM cp_nb AS c WHERE id = stale));
    ASSERT (SELECT st FROM cp_nb WHERE id = young) = '6', 'command in progress closed before its time-out';
    ASSERT (SELECT registro FROM cp_bn WHERE end_ip = '010.000.099.012') = '010.000.099.012' || '18' || '9'
           || repeat(' ', 30), 'no failure notice for the stranded command';
    PERFORM cmd_close_stranded();
    ASSERT (SELECT count(*) FROM cp_bn WHERE end_ip = '010.000.099.012') = 1, 'stranded command closed twice';
END;
$$;

-- A terminal is held by the server it last logged on to (application_name):
-- only the holder is handed its commands, pending lists and fingerprint
-- list; a logon on another server takes it over, and the commands the old
-- holder had in progress are closed as failed with a notice.
DO $$
DECLARE
    c record;
    ip constant text := '010.000.099.014';
    running bigint;
    got boolean;
BEGIN
    DELETE FROM cp_nb WHERE end_ip = ip;
    INSERT INTO cp_nb (end_ip, cod) VALUES (ip, '01'), (ip, '24'), (ip, '02'), (ip, '24'), (ip, '03');
    INSERT INTO pend_item (end_ip, lista, nserial, ident) VALUES (ip, '1', 1, '00000000000001');
    INSERT INTO dig_carga (end_ip, matricula) SELECT ip, matricula FROM pessoa LIMIT 1;

    PERFORM set_config('application_name', 'server_a', true);
    ASSERT (SELECT retorno FROM sqllogon_terminal(ip)) = 0;
    running := substr((SELECT mensagem FROM sqlolha_alarme_appl(ip, 'CP_NB')), 1, 15)::bigint;
    ASSERT running IS NOT NULL, 'holder not handed its command';
    PERFORM set_config('application_name', 'server_b', true);
    ASSERT (SELECT retorno FROM sqllogon_terminal(ip)) = 0;
    ASSERT (SELECT st FROM cp_nb WHERE id = running) = '3'
           AND (SELECT count(*) FROM cp_bn WHERE end_ip = ip AND st = '9') = 1,
        'the old holder''s command in progress not closed at the takeover';

    FOR c IN SELECT * FROM (VALUES ('server_b', true), ('server_a', false)) AS v(server, holds) LOOP
        PERFORM set_config('application_name', c.server, true);
        got := (SELECT retsql FROM sqlolha_overwrite_appl(ip, 'CP_NB', 0)) = 1;
        ASSERT got = c.holds, format('%s: code 24 handed out %s', c.server, got);
        got := (SELECT retsql FROM sqlolha_alarme_appl(ip, 'CP_NB')) = 0;
        ASSERT got = c.holds, format('%s: command handed out %s', c.server, got);
        got := (SELECT retsql FROM sqller_pendon003(ip)) = 1;
        ASSERT got = c.holds, format('%s: pending list handed out %s', c.server, got);
        got := (SELECT retsql FROM sqller_comldig2(ip)) = 1;
        ASSERT got = c.holds, format('%s: fingerprint list handed out %s', c.server, got);
    END LOOP;
    ASSERT (SELECT st FROM pend_item WHERE end_ip = ip) = '2', 'pending item sent by the holder taken back';
    PERFORM set_config('application_name', '', true);
END;
$$;

-- The list queries run as written.
\o /dev/null
select end_ip  from pend_on002on where status='1' order by end_ip;
select end_ip  from pend_on002off where status_off='1' order by end_ip;
select end_ip  from pend_on002lpz where status_lpz='1' order by end_ip;
\o

ROLLBACK;
\echo test_commands: all checks passed
