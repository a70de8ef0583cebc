-- Passage log, access-table update and credit log functions of the reference
-- database.
--
-- Run against a cluster made by scripts/pgcluster.sh (demo data loaded):
--   scripts/pgcluster.sh psql DIR -v ON_ERROR_STOP=1 -f tests/sql/test_passages.sql
-- A failed check raises an error (non-zero exit). Everything runs in one
-- transaction that is rolled back, as the server's login role app_user.

\ir preamble.sql

-- Signatures: IN values by position, OUT values read by position.
DO $$
DECLARE
    dam constant text := 'OUT ret integer, creg text, ntipo integer';
BEGIN
    PERFORM pg_temp.expect_arguments(name, args) FROM (VALUES
        ('sqlbloco_col_dam00_tcp1',  dam),
        ('sqlbloco_col_dam01_tcp1',  dam),
        ('sqlbloco_col_dam02_tcp1',  dam),
        ('sqlbloco_col_dam03_tcp1',  dam),
        ('sqlbloco_col_dam99_tcp',   'OUT ret integer, creg text, cregdoc text'),
        ('sqlat_tab_acesso_intjseg', 'OUT retorno integer, cregistro text, cposic text, cregistro_dthora text'),
        ('sqlat_tab_acessoseg',      'OUT retorno integer, cregistro text, cposic text'),
        ('sqlat_tab_datahora',       'OUT retorno integer, cregistro_dthora text'),
        ('sqlexiste_tabela',         'OUT nretorno integer, ctabela text'),
        ('sqlins_credlog',           'OUT nretorno integer, cmatric text, cdataref text, ntipo integer')
    ) AS t(name, args);
END;
$$;

-- Passage record positions 1-84 as the server sends them.
CREATE FUNCTION pg_temp.passagem(mat text, dia text, hora text, evento text, sentido text,
                                 end_ip text, online text, campo text DEFAULT '',
                                 posicao text DEFAULT '', chave text DEFAULT '00')
RETURNS text LANGUAGE sql IMMUTABLE
AS $$
    SELECT mat || dia || hora || 'FA' || evento || sentido || end_ip || '3C' || online
           || rpad(campo, 15) || rpad(posicao, 22) || chave;
$$;

-- The 83-character access-table record the server builds from a lookup.
CREATE FUNCTION pg_temp.registro_at(reg text, novo text) RETURNS text
LANGUAGE sql IMMUTABLE
AS $$
    SELECT left(reg, 12) || substr(reg, 23, 1) || substr(reg, 24, 2) || substr(reg, 26, 3)
           || substr(reg, 238, 10) || substr(reg, 248, 15) || substr(reg, 264, 11)
           || substr(reg, 356, 2)
           || (SELECT string_agg(substr(reg, 358 + 6 * i, 2), '' ORDER BY i) FROM generate_series(0, 5) AS i)
           || substr(reg, 394, 10) || substr(reg, 29, 3) || substr(novo, 28, 2);
$$;

-- Calls shaped like the server's: untyped parameters, IN values only.
DEALLOCATE ALL;  -- the files run in one session: earlier files prepared their own
PREPARE dam00 AS SELECT * FROM sqlbloco_col_dam00_tcp1($1, $2);
PREPARE dam99 AS SELECT * FROM sqlbloco_col_dam99_tcp($1, $2);
PREPARE at_hist AS SELECT * FROM sqlat_tab_acesso_intjseg($1, $2, $3);
PREPARE by_mat AS SELECT * FROM sqlcon_acesso_seg($1, $2, $3, $4, $5);
PREPARE existe AS SELECT * FROM sqlexiste_tabela($1);
PREPARE credlog AS SELECT * FROM sqlins_credlog($1, $2, $3);

SET LOCAL ROLE :"app_user";

SELECT pg_temp.passagem('000000001001', '050326', '0745', '01', '0', '010.000.000.015', '1') AS rec \gset
SELECT rpad('0000000001001', 38, 'C') || 'EXTRA-DATA' AS doc \gset
CREATE TEMP TABLE srv_dam00 AS EXECUTE dam00(:'rec', '1');
CREATE TEMP TABLE srv_dam00_again AS EXECUTE dam00(:'rec', '1');
CREATE TEMP TABLE srv_dam99 AS EXECUTE dam99(:'rec', :'doc');
CREATE TEMP TABLE srv_existe AS EXECUTE existe('CREDLOG');
CREATE TEMP TABLE srv_existe_nope AS EXECUTE existe('NOPE');
CREATE TEMP TABLE srv_credlog AS EXECUTE credlog('000000001001', '20260305074599', '0');

-- A passage sent twice is stored once, with its fields split; the document
-- joins the stored passage.
DO $$
DECLARE
    r record;
BEGIN
    ASSERT (SELECT ret FROM srv_dam00) = 0 AND (SELECT ret FROM srv_dam00_again) = 0
           AND (SELECT ret FROM srv_dam99) = 0, 'server-shaped calls answer 0';
    ASSERT (SELECT count(*) FROM passagem) = 1, format('%s passages stored', (SELECT count(*) FROM passagem));
    SELECT * INTO r FROM passagem;
    ASSERT r.registro = pg_temp.passagem('000000001001', '050326', '0745', '01', '0', '010.000.000.015', '1')
           AND r.ntipo = 1 AND r.origem = 'dam00' AND r.matricula = '000000001001'
           AND r.data_hora = '2026-03-05 07:45' AND r.cod_evento = '01' AND r.sentido = '0'
           AND r.end_ip = '010.000.000.015' AND r.online,
        format('stored passage %s', r);
    SELECT * INTO r FROM passagem_doc;
    ASSERT r.passagem_id = (SELECT id FROM passagem) AND r.cartao = repeat('C', 25)
           AND r.extra = 'EXTRA-DATA' AND char_length(r.registro) = 48,
        format('stored document %s', r);
END;
$$;

-- What each writer stores, and which records count as the same passage.
DO $$
DECLARE
    c record;
    r record;
    n bigint;
    ip constant text := '010.000.000.015';
    pos constant text := '12.345.6789.01.2345.6742';
BEGIN
    FOR c IN SELECT * FROM (VALUES
        -- writer, record, type, document, new row?, origin and type stored, event date-time
        ('dam03', pg_temp.passagem('000000001001', '050326', '0745', '01', '0', ip, '0'), 1, NULL,
         false, NULL, NULL, NULL::timestamp),                      -- resent offline: same passage
        ('dam00', pg_temp.passagem('000000001001', '050326', '0745', '01', '1', ip, '1'), 1, NULL,
         true, 'dam00', 1, '2026-03-05 07:45'),                     -- exit: another passage
        ('dam00', pg_temp.passagem('000000001001', '050326', '0746', '19', '0', ip, '1', '',
                                   left(pos, 22), '01'), 3, NULL,
         true, 'dam00', 3, '2026-03-05 07:46'),                     -- with position field
        ('dam01', left(pg_temp.passagem('000000001002', '310126', '2359', '01', '0', ip, '0'), 60),
         3, NULL, true, 'dam01', 3, '2026-01-31 23:59'),           -- short smartcard record
        ('dam02', pg_temp.passagem('000000001002', '1A0126', '0800', '01', '0', ip, '0'), 1, NULL,
         true, 'dam02', 1, NULL),                                   -- no valid date: kept raw
        ('dam03', pg_temp.passagem('000000009999', '300226', '0800', '30', '0', ip, '0'), 1, NULL,
         true, 'dam03', 1, NULL),                                   -- 30 February
        ('dam99', pg_temp.passagem('000000001003', '050326', '0900', '01', '0', ip, '1', '',
                                   left(pos, 22)), NULL, '0000000001003XYZ',
         true, 'dam99', 3, '2026-03-05 09:00'),                     -- document cut short
        ('dam99', pg_temp.passagem('000000001003', '050326', '0900', '01', '0', ip, '1', '',
                                   left(pos, 22)), NULL, '0000000001003XYZ',
         false, NULL, NULL, NULL),                                  -- and sent again
        ('dam00', pg_temp.passagem('000000001001', '050326', '0800', '01', '0', ip, '1'), 1, NULL,
         true, 'dam00', 1, '2026-03-05 08:00'),
        ('dam99', pg_temp.passagem('000000001001', '050326', '0800', '01', '0', ip, '1'), NULL,
         '0000000001001DOC-0800',
         false, NULL, NULL, NULL)                                   -- its document comes later
    ) AS t(writer, rec, ntipo, doc, novo, origem, tipo, data_hora) LOOP
        SELECT count(*) INTO n FROM passagem;
        CASE c.writer
        WHEN 'dam00' THEN SELECT ret INTO r FROM sqlbloco_col_dam00_tcp1(c.rec, c.ntipo);
        WHEN 'dam01' THEN SELECT ret INTO r FROM sqlbloco_col_dam01_tcp1(c.rec, c.ntipo);
        WHEN 'dam02' THEN SELECT ret INTO r FROM sqlbloco_col_dam02_tcp1(c.rec, c.ntipo);
        WHEN 'dam03' THEN SELECT ret INTO r FROM sqlbloco_col_dam03_tcp1(c.rec, c.ntipo);
        ELSE SELECT ret INTO r FROM sqlbloco_col_dam99_tcp(c.rec, c.doc);
        END CASE;
        ASSERT r.ret = 0, format('%s %s: result %s', c.writer, c.rec, r.ret);
        ASSERT (SELECT count(*) FROM passagem) = n + CASE WHEN c.novo THEN 1 ELSE 0 END,
            format('%s %s: %s rows before, %s after', c.writer, c.rec, n, (SELECT count(*) FROM passagem));
        CONTINUE WHEN NOT c.novo;
        SELECT * INTO r FROM passagem ORDER BY id DESC LIMIT 1;
        ASSERT r.registro = rpad(c.rec, 84) AND r.origem = c.origem AND r.ntipo = c.tipo
               AND r.data_hora IS NOT DISTINCT FROM c.data_hora
               AND r.matricula = left(c.rec, 12) AND r.end_ip = ip,
            format('%s %s: stored %s', c.writer, c.rec, r);
    END LOOP;
    ASSERT (SELECT origem FROM passagem WHERE sentido = '0' AND data_hora = '2026-03-05 07:45') = 'dam00',
        'the first copy of a passage is the one kept';
    SELECT count(*) AS n, min(d.registro) AS registro INTO r
      FROM passagem_doc AS d JOIN passagem AS p ON p.id = d.passagem_id
     WHERE p.matricula = '000000001003';
    ASSERT r.n = 1 AND r.registro = rpad('0000000001003XYZ', 48), format('document sent twice: %s', r);
    ASSERT (SELECT d.cartao FROM passagem_doc AS d JOIN passagem AS p ON p.id = d.passagem_id
             WHERE p.data_hora = '2026-03-05 08:00') = rpad('DOC-0800', 25),
        'document of a passage stored before';
END;
$$;

-- Records the passage recording never writes are refused with an error.
DO $$
DECLARE
    c record;
    ok constant text := pg_temp.passagem('000000001001', '060326', '0745', '01', '0', '010.000.000.015', '1');
BEGIN
    FOR c IN SELECT * FROM (VALUES
        (left(ok, 44), 1, NULL),                       -- cut before the online flag
        (ok || 'X', 1, NULL),                          -- longer than 84
        (NULL, 1, NULL),
        (overlay(ok placing 'X1' from 25), 1, NULL),   -- event code
        (overlay(ok placing '2' from 27), 1, NULL),    -- direction
        (overlay(ok placing ' ' from 45), 1, NULL),    -- online flag
        (ok, NULL, NULL),                              -- no type
        (ok, NULL, '000000000100'),                    -- document without its matricula
        (ok, NULL, repeat('0', 49))
    ) AS t(rec, ntipo, doc) LOOP
        BEGIN
            IF c.doc IS NULL THEN
                PERFORM sqlbloco_col_dam00_tcp1(c.rec, c.ntipo);
            ELSE
                PERFORM sqlbloco_col_dam99_tcp(c.rec, c.doc);
            END IF;
            RAISE EXCEPTION 'accepted: "%" type % document "%"', c.rec, c.ntipo, c.doc;
        EXCEPTION WHEN invalid_parameter_value THEN
            NULL;
        END;
    END LOOP;
    ASSERT NOT EXISTS (SELECT 1 FROM passagem WHERE substr(registro, 13, 6) = '060326'), 'refused record stored';
END;
$$;

-- The access-table update comes back from the next lookup at the same
-- positions of Registro, Regisnovo and RegisHA.
CREATE TEMP TABLE ana_before AS EXECUTE by_mat('000000001001', '1', '010.000.000.015', '0', '');
SELECT overlay(overlay(overlay(overlay(overlay(overlay(overlay(overlay(overlay(overlay(
           pg_temp.registro_at(registro, regisnovo)
           placing '03' from 14)                     -- area level
           placing '002' from 16)                    -- group of the passage
           placing '0503260745' from 19)             -- last passage
           placing '010.000.000.016' from 29)        -- terminal
           placing '10503261200' from 44)            -- break flag and mark
           placing '07' from 55)                     -- message displays left
           placing '000105000000' from 57)           -- meals: window 1 none, 2 one, 3 has no window
           placing '0503261210' from 69)             -- last meal
           placing '003' from 79)                    -- plant of the passage
           placing 'A1' from 82) AS at_reg,          -- tag FA
       cposic AS at_posic
  FROM ana_before \gset
\set at_hist '050326120000050326130000050326074500040326170000050326074500'
CREATE TEMP TABLE srv_at AS EXECUTE at_hist(:'at_reg', :'at_posic', :'at_hist');
CREATE TEMP TABLE ana_after AS EXECUTE by_mat('000000001001', '1', '010.000.000.015', '0', '');

DO $$
DECLARE
    c record;
    r record;
    b record;
BEGIN
    ASSERT (SELECT retorno FROM srv_at) = 0, format('update: %s', (SELECT retorno FROM srv_at));
    SELECT * INTO r FROM ana_after;
    SELECT * INTO b FROM ana_before;
    FOR c IN SELECT * FROM (VALUES
        -- position, expected text
        (  0, '000000001001'),
        ( 21, '1003'),                                   -- kind, situation, area level
        ( 25, '002003'),                                 -- group and plant of the passage
        (237, '0503260745' || '010.000.000.016'),        -- last passage and terminal
        (262, '010503261200'),                           -- break rule, flag and mark
        (355, '07'),                                     -- message displays left
        (357, '000000' || '010000' || '000000'),         -- meals allowed per window
        (393, '0503261210')                              -- last meal
    ) AS t(pos, expected) LOOP
        ASSERT substr(r.registro, c.pos + 1, char_length(c.expected)) = c.expected,
            format('at %s: "%s", expected "%s"', c.pos,
                   substr(r.registro, c.pos + 1, char_length(c.expected)), c.expected);
    END LOOP;
    ASSERT overlay(overlay(overlay(overlay(overlay(overlay(overlay(overlay(b.registro
               placing '03' from 24) placing '002003' from 26) placing '0503260745010.000.000.016' from 238)
               placing '10503261200' from 264) placing '07' from 356) placing '00' from 358)
               placing '01' from 364) placing '0503261210' from 394) = r.registro,
        'nothing else in Registro changed';
    ASSERT r.regisnovo = left(b.regisnovo, 27) || 'A1', format('Regisnovo "%s"', r.regisnovo);
    ASSERT r.regisha = '000000001001' || '050326120000050326130000050326074500040326170000050326074500',
        format('RegisHA "%s"', r.regisha);
    ASSERT (SELECT registro FROM sqlcon_cpf3('12345678909', '1', '010.000.000.015', '0', '')) = r.registro
           AND (SELECT regisha FROM sqlcon_numserialseg('4001001', '1', '010.000.000.015', '0', '')) = r.regisha
           AND (SELECT regisnovo FROM sqlcon_bdccseg('000000001001', '1', '010.000.000.015', '0', '')) = r.regisnovo,
        'the other lookups see the update';
END;
$$;

-- Writing back what the lookup sent changes nothing, for people with and
-- without passage data; unset fields stay unset.
DO $$
DECLARE
    m text;
    b record;
    a record;
BEGIN
    FOREACH m IN ARRAY ARRAY['000000001001', '000000001002', '000000001003', '000000001004'] LOOP
        SELECT * INTO b FROM sqlcon_acesso_seg(m, '1', '010.000.000.015', '0', '');
        ASSERT (SELECT retorno FROM sqlat_tab_acesso_intjseg(pg_temp.registro_at(b.registro, b.regisnovo),
                                                            b.cposic, substr(b.regisha, 13))) = 0,
            m || ': write-back';
        SELECT * INTO a FROM sqlcon_acesso_seg(m, '1', '010.000.000.015', '0', '');
        ASSERT (a.registro, a.regisnovo, a.regisha) = (b.registro, b.regisnovo, b.regisha),
            format('%s: changed by its own values: "%s" "%s"', m, a.registro, a.regisha);
    END LOOP;
    ASSERT (SELECT count(*) FROM pessoa_estado
             WHERE matricula <> '000000001001'
               AND num_nulls(ult_passagem, ult_terminal, intervalo_marca, ult_refeicao, ha_intervalo,
                             ha_saida_interv, ha_entrada, ha_saida, ha_nivel) = 9) = 3,
        'unset passage data stored as NULL';
END;
$$;

-- Without history, history only, the refusal, and the results for unknown
-- people and busy callers' mistakes.
DO $$
DECLARE
    c record;
    r record;
    reg text;
    ha text;
    ana constant text := '000000001001';
BEGIN
    SELECT pg_temp.registro_at(registro, regisnovo) AS at, regisha INTO r
      FROM sqlcon_acesso_seg(ana, '1', '010.000.000.015', '0', '');
    reg := r.at;
    ha := r.regisha;

    -- Offline passage: level 99, newer passage; the history stays.
    ASSERT (SELECT retorno FROM sqlat_tab_acessoseg(overlay(overlay(reg placing '99' from 14)
                                                            placing '0603260800' from 19), ana)) = 0,
        'update without history';
    SELECT * INTO r FROM sqlcon_acesso_seg(ana, '1', '010.000.000.015', '0', '');
    ASSERT substr(r.registro, 24, 2) = '99' AND substr(r.registro, 238, 10) = '0603260800'
           AND r.regisha = ha, format('without history: "%s" "%s"', substr(r.registro, 24, 2), r.regisha);

    -- History only, with the whole RegisHA; 60 characters name nobody.
    ASSERT (SELECT retorno FROM sqlat_tab_datahora(ana || repeat('010106000000', 4) || '060326080000')) = 0,
        'history only';
    ASSERT (SELECT regisha FROM sqlcon_acesso_seg(ana, '1', '010.000.000.015', '0', ''))
           = ana || repeat('010106000000', 4) || '060326080000', 'history only: RegisHA';
    ASSERT (SELECT retorno FROM sqlat_tab_datahora(repeat('050326120000', 5))) = -2, 'history of nobody';
    ASSERT (SELECT regisha FROM sqlcon_acesso_seg(ana, '1', '010.000.000.015', '0', ''))
           = ana || repeat('010106000000', 4) || '060326080000', 'history of nobody written';

    -- The passage may refuse the person; it never re-activates one.
    reg := (SELECT pg_temp.registro_at(registro, regisnovo)
              FROM sqlcon_acesso_seg(ana, '1', '010.000.000.015', '0', ''));
    ASSERT (SELECT retorno FROM sqlat_tab_acessoseg(overlay(reg placing '1' from 13), ana)) = 0, 'refusal';
    ASSERT (SELECT situacao FROM pessoa WHERE matricula = ana) = '1', 'refusal written';
    ASSERT (SELECT retorno FROM sqlat_tab_acessoseg(reg, ana)) = 0, 'passage after the refusal';
    ASSERT (SELECT situacao FROM pessoa WHERE matricula = ana) = '1', 'refusal undone by the passage';

    -- Person key: cposic, else the record's matricula.
    ASSERT (SELECT retorno FROM sqlat_tab_acessoseg(reg, '')) = 0, 'blank cposic';
    ASSERT (SELECT retorno FROM sqlat_tab_acessoseg(overlay(reg placing '000000009999' from 1), '000000009999')) = -1,
        'unknown person';
    ASSERT (SELECT retorno FROM sqlat_tab_datahora('000000009999' || repeat('010106000000', 5))) = -1,
        'history of an unknown person';

    FOR c IN SELECT * FROM (VALUES
        ('seg',  left(reg, 82), ana, NULL::text),
        ('seg',  reg || ' ', ana, NULL),
        ('seg',  NULL, ana, NULL),
        ('seg',  reg, '000000001002', NULL),                      -- record of another person
        ('seg',  overlay(reg placing '3202260745' from 19), ana, NULL),   -- last passage
        ('seg',  overlay(reg placing '0503262400' from 19), ana, NULL),
        ('seg',  overlay(reg placing '05032612  ' from 45), ana, NULL),   -- break mark
        ('seg',  overlay(reg placing '1.' from 14), ana, NULL),           -- area level
        ('seg',  overlay(reg placing '2' from 44), ana, NULL),            -- break flag
        ('seg',  overlay(reg placing ' 7' from 55), ana, NULL),           -- message displays
        ('seg',  overlay(reg placing 'x' from 60), ana, NULL),            -- meals
        ('seg',  overlay(reg placing '0000000000' from 69), ana, NULL),   -- last meal
        ('hist', reg, ana, repeat('010106000000', 4)),                    -- history of 48
        ('hist', reg, ana, '000000001002' || repeat('010106000000', 5)),  -- another person's
        ('hist', reg, ana, repeat('010106000000', 4) || '010106000099'),
        ('hist', reg, ana, NULL),
        ('dh',   NULL, NULL, ana || repeat('010106000000', 4) || '0101060000'),
        ('dh',   NULL, NULL, NULL)
    ) AS t(fn, rec, posic, hist) LOOP
        BEGIN
            CASE c.fn
            WHEN 'seg' THEN PERFORM sqlat_tab_acessoseg(c.rec, c.posic);
            WHEN 'hist' THEN PERFORM sqlat_tab_acesso_intjseg(c.rec, c.posic, c.hist);
            ELSE PERFORM sqlat_tab_datahora(c.hist);
            END CASE;
            RAISE EXCEPTION 'accepted: % "%" "%" "%"', c.fn, c.rec, c.posic, c.hist;
        EXCEPTION WHEN invalid_parameter_value THEN
            NULL;
        END;
    END LOOP;
END;
$$;

-- The credit log: the table is there, and an entry is one row.
DO $$
DECLARE
    c record;
    r record;
BEGIN
    ASSERT (SELECT nretorno FROM srv_existe) = 1 AND (SELECT nretorno FROM srv_existe_nope) = 0,
        'server-shaped table checks';
    FOR c IN SELECT * FROM (VALUES
        ('credlog', 1), (' CredLog ', 1), ('passagem', 1), ('pg_class', 0), ('', 0), (NULL, 0)
    ) AS t(name, expected) LOOP
        ASSERT (SELECT nretorno FROM sqlexiste_tabela(c.name)) = c.expected, format('table "%s"', c.name);
    END LOOP;
    ASSERT (SELECT nretorno FROM srv_credlog) = 0, 'credit log answer';
    SELECT * INTO r FROM credlog;
    ASSERT (SELECT count(*) FROM credlog) = 1 AND r.matricula = '000000001001'
           AND r.data_ref = '20260305074599' AND r.tipo = 0, format('credit log row %s', r);
END;
$$;

ROLLBACK;
\echo test_passages: all checks passed
