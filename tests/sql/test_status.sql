-- Alarm, input-state and collector-status functions of the reference
-- database.
--
-- Run against a cluster made by scripts/pgcluster.sh:
--   scripts/pgcluster.sh psql DIR -v ON_ERROR_STOP=1 -f tests/sql/test_status.sql
-- A failed check raises an error (non-zero exit). Everything runs in one
-- transaction that is rolled back, as the server's login roles.

\ir preamble.sql

-- Signatures: IN values by position, OUT values read by position.
DO $$
BEGIN
    PERFORM pg_temp.expect_arguments(name, args) FROM (VALUES
        ('sqlalarme_kelvo_tcp', 'OUT nretorno integer, pt_alm text, INOUT mensagem text'),
        ('sqlentrada_kelvo',    'OUT nretorno integer, norigem integer, pt_ent text'),
        ('sqlsit_coletor',      'OUT nretorno integer, ctipo text, pt_sit text'),
        ('sqlget_dh',           'OUT data text')
    ) AS t(name, args);
END;
$$;

-- The records as the server builds them.
CREATE FUNCTION pg_temp.alm(ip text, code text, dia text, hora text, digito text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$ SELECT ip || code || '1' || dia || hora || digito || '    '; $$;
CREATE FUNCTION pg_temp.ent(ip text, dh text, estados text, marcas text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$ SELECT ip || dh || '0' || estados || '0' || marcas; $$;
CREATE FUNCTION pg_temp.sit(ip text, servidor text, kind text, relogio text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$ SELECT ip || '0000' || servidor || kind || relogio || '100'; $$;

-- Calls shaped like the server's: untyped parameters, IN and INOUT values only.
DEALLOCATE ALL;
PREPARE alarme AS SELECT * FROM sqlalarme_kelvo_tcp($1, $2);
PREPARE entrada AS SELECT * FROM sqlentrada_kelvo(2, $1);
PREPARE sit AS SELECT * FROM sqlsit_coletor($1, $2);

DELETE FROM alarme;
DELETE FROM entrada_situacao;
DELETE FROM situacao_coletor;

SET LOCAL ROLE :"app_user";

SELECT pg_temp.alm('010.000.000.015', '56', '050326', '0745', 'A') AS a1 \gset
CREATE TEMP TABLE srv_alarme AS EXECUTE alarme(:'a1', '');
CREATE TEMP TABLE srv_alarme_again AS EXECUTE alarme(:'a1', '');

-- An alarm is stored with its fields split, once however often it is sent;
-- any other kind is kept without a kind, and a date that is none stays raw.
DO $$
DECLARE
    r record;
    c record;
    ip constant text := '010.000.000.015';
BEGIN
    ASSERT (SELECT nretorno FROM srv_alarme) = 0 AND (SELECT nretorno FROM srv_alarme_again) = 0,
        'server-shaped alarm calls answer 0';
    ASSERT (SELECT count(*) FROM alarme) = 1, format('%s alarms stored', (SELECT count(*) FROM alarme));
    SELECT * INTO r FROM alarme;
    ASSERT r.registro = pg_temp.alm(ip, '56', '050326', '0745', 'A') AND r.end_ip = ip AND r.codigo = '56'
           AND r.tipo = 2 AND r.data_hora = '2026-03-05 07:45' AND r.digito = 'A',
        format('stored alarm %s', r);
    FOR c IN SELECT * FROM (VALUES
        (pg_temp.alm(ip, '59', '050326', '0746', '0'), NULL::integer, '2026-03-05 07:46'::timestamp),
        (pg_temp.alm(ip, '55', '1A0326', '0800', 'F'), 1, NULL),
        (pg_temp.alm(ip, '58', '300226', '0800', '1'), 4, NULL)
    ) AS t(reg, tipo, quando) LOOP
        ASSERT (SELECT nretorno FROM sqlalarme_kelvo_tcp(c.reg, '')) = 0, c.reg;
        SELECT * INTO r FROM alarme WHERE registro = c.reg;
        ASSERT r.tipo IS NOT DISTINCT FROM c.tipo AND r.data_hora IS NOT DISTINCT FROM c.quando,
            format('alarm %s stored as %s', c.reg, r);
    END LOOP;
    -- Records the server does not build are refused with an error.
    FOR c IN SELECT * FROM (VALUES
        (left(pg_temp.alm(ip, '56', '050326', '0745', 'A'), 32)),
        (pg_temp.alm(ip, '54', '050326', '0745', 'A')),
        (pg_temp.alm(ip, '56', '05032x', '0745', 'A')),
        (NULL)
    ) AS t(reg) LOOP
        BEGIN
            PERFORM sqlalarme_kelvo_tcp(c.reg, '');
            RAISE EXCEPTION 'alarm % accepted', c.reg;
        EXCEPTION WHEN invalid_parameter_value THEN
            NULL;
        END;
    END LOOP;
    ASSERT (SELECT count(*) FROM alarme) = 4, 'refused alarms are not stored';
END;
$$;

SELECT pg_temp.ent('010.000.000.015', '050326074512', '100000000000000000000001' || '1' || '10' || '00',
                   '010000000000000000000000' || '0' || '11' || '00') AS e1 \gset
CREATE TEMP TABLE srv_entrada AS EXECUTE entrada(:'e1');
CREATE TEMP TABLE srv_entrada_again AS EXECUTE entrada(:'e1');

-- Input states: stored once with their fields split, one row per input in
-- the view; three-bit states are kept; a record the server does not build
-- answers -1801 and is not stored.
DO $$
DECLARE
    r record;
    c record;
    ip constant text := '010.000.000.015';
BEGIN
    ASSERT (SELECT nretorno FROM srv_entrada) = 0 AND (SELECT nretorno FROM srv_entrada_again) = 0,
        'server-shaped input calls answer 0';
    ASSERT (SELECT count(*) FROM entrada_situacao) = 1, 'input states stored once';
    SELECT * INTO r FROM entrada_situacao;
    ASSERT r.end_ip = ip AND r.data_hora = '2026-03-05 07:45:12' AND r.estados = '100000000000000000000001'
           AND r.marcas = '010000000000000000000000' AND r.estado_25 = '1' AND r.marca_25 = '0'
           AND r.extensao_estado = '10' AND r.extensao_marca = '11',
        format('stored input states %s', r);
    ASSERT (SELECT count(*) FROM entrada_estado WHERE id = r.id) = 24, 'one view row per input';
    ASSERT (SELECT string_agg(estado::text, '' ORDER BY entrada) FROM entrada_estado WHERE id = r.id)
           = r.estados, 'view states in input order';
    ASSERT (SELECT array_agg(entrada ORDER BY entrada) FROM entrada_estado WHERE id = r.id AND marca) = '{2}',
        'view flags';
    ASSERT (SELECT nretorno FROM sqlentrada_kelvo(2, pg_temp.ent(ip, '0503260745FF', '770000000000000000000007'
                                                  || '00000', repeat('0', 29)))) = 0, 'three-bit states';
    ASSERT (SELECT data_hora FROM entrada_situacao WHERE estados = '770000000000000000000007') IS NULL,
        'a date that is none stays raw';
    FOR c IN SELECT * FROM (VALUES
        (left(pg_temp.ent(ip, '050326074512', repeat('0', 29), repeat('0', 29)), 86)),
        (pg_temp.ent(ip, '050326074512', '8' || repeat('0', 28), repeat('0', 29))),
        (pg_temp.ent(ip, '050326074512', repeat('0', 27) || '11', repeat('0', 29))),
        (pg_temp.ent(ip, '050326074512', repeat('0', 29), '2' || repeat('0', 28))),
        (pg_temp.ent(ip, '05032607451g', repeat('0', 29), repeat('0', 29))),
        (NULL)
    ) AS t(reg) LOOP
        ASSERT (SELECT nretorno FROM sqlentrada_kelvo(2, c.reg)) = -1801, format('input record %s', c.reg);
    END LOOP;
    ASSERT (SELECT count(*) FROM entrada_situacao) = 2, 'refused input records are not stored';
END;
$$;

RESET ROLE;
SET LOCAL ROLE :"causu_user";

SELECT pg_temp.sit('010.000.000.015', '010.000.000.005', '1', '074512050326') AS s1 \gset
CREATE TEMP TABLE srv_sit AS EXECUTE sit('2', :'s1');

-- Collector status: the latest record per address, counted; the server's
-- own record beside it; anything else is refused with a negative answer.
DO $$
DECLARE
    r record;
    srv constant text := '010.000.000.005';
BEGIN
    ASSERT (SELECT nretorno FROM srv_sit) = 0, 'server-shaped status call answers 0';
    ASSERT (SELECT nretorno FROM sqlsit_coletor('2', pg_temp.sit('010.000.000.015', srv, '1', '074612050326'))) = 0;
    ASSERT (SELECT nretorno FROM sqlsit_coletor('4', pg_temp.sit(srv, srv, '2', '074612050326'))) = 0;
    SELECT * INTO r FROM situacao_coletor WHERE end_ip = '010.000.000.015';
    ASSERT r.tipo = '2' AND r.registro = pg_temp.sit('010.000.000.015', srv, '1', '074612050326')
           AND r.servidor = srv AND r.data_hora_bd = '2026-03-05 07:46:12' AND r.passagens = 2,
        format('terminal status %s', r);
    SELECT * INTO r FROM situacao_coletor WHERE end_ip = srv;
    ASSERT r.tipo = '4' AND r.passagens = 1, format('server status %s', r);
    ASSERT (SELECT nretorno FROM sqlsit_coletor('3', pg_temp.sit(srv, srv, '2', '074612050326'))) = -1;
    ASSERT (SELECT nretorno FROM sqlsit_coletor('2', left(pg_temp.sit(srv, srv, '2', '074612050326'), 49))) = -1;
    ASSERT (SELECT count(*) FROM situacao_coletor) = 2, 'refused status records are not stored';
    ASSERT (SELECT data FROM sqlget_dh()) ~ '^[0-9]{12}0[1-7]$', 'database clock';
END;
$$;

-- Instances that share the database (each session's application_name is its
-- INSTANCIA) keep a server row each under one IPSCA; a terminal keeps one row,
-- marked with the instance that wrote it last.
DO $$
DECLARE
    instance text;
BEGIN
    FOREACH instance IN ARRAY ARRAY['norte', 'sul'] LOOP
        PERFORM set_config('application_name', instance, true);
        ASSERT (SELECT nretorno FROM sqlsit_coletor('4', pg_temp.sit('010.000.000.006', '010.000.000.006', '2',
                                                                     '074612050326'))) = 0;
        ASSERT (SELECT nretorno FROM sqlsit_coletor('2', pg_temp.sit('010.000.000.016', '010.000.000.006', '1',
                                                                     '074612050326'))) = 0;
    END LOOP;
    ASSERT (SELECT string_agg(instancia || ':' || passagens, ',' ORDER BY instancia) FROM situacao_coletor
             WHERE end_ip = '010.000.000.006') = 'norte:1,sul:1', 'a server row per instance';
    ASSERT (SELECT string_agg(instancia || ':' || passagens, ',') FROM situacao_coletor
             WHERE end_ip = '010.000.000.016') = 'sul:2', 'one row per terminal, the last instance''s';
END;
$$;

ROLLBACK;
\echo test_status: all checks passed
