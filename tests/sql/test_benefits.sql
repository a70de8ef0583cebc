-- Benefit functions and tables of the reference database.
--
-- Run against a cluster made by scripts/pgcluster.sh (demo data loaded):
--   scripts/pgcluster.sh psql DIR -v ON_ERROR_STOP=1 -f tests/sql/test_benefits.sql
-- A failed check raises an error (non-zero exit). Everything runs in one
-- transaction that is rolled back, as the server's login role app_user.

\ir preamble.sql

-- Signatures: IN values by position, OUT values read by position.
DO $$
BEGIN
    PERFORM pg_temp.expect_arguments(name, args) FROM (VALUES
        ('sqlver_lista_b_tcp',   'OUT retorno integer, cend_ip text, OUT clst text, OUT cind text'),
        ('sqlcons_benef2',       'OUT retorno integer, cindice text, cmatric text, OUT ccreditos text, OUT mensagem text, OUT cposic text'),
        ('sqlat_tab_benef2',     'OUT retorno integer, cindice text, cregistro text, cposic text'),
        ('sqlbloco_col_dev_tcp', 'OUT ret integer, creg text'),
        ('sqlins_credlog',       'OUT nretorno integer, cmatric text, cdataref text, ntipo integer'),
        ('sqllim_tempo_cred2',   'OUT nretorno integer, cmatric text, cdataref text, ntipo integer')
    ) AS t(name, args);
END;
$$;

-- Calls shaped like the server's: untyped parameters, IN values only.
PREPARE lista AS SELECT * FROM sqlver_lista_b_tcp($1);
PREPARE consulta AS SELECT * FROM sqlcons_benef2($1, $2);
PREPARE usa AS SELECT * FROM sqlat_tab_BENEF2($1, $2, $3);
PREPARE devedor_grava AS SELECT * FROM sqlbloco_col_dev_tcp($1);
PREPARE credlog_grava AS SELECT * FROM sqlins_credlog($1, $2, $3);
PREPARE limite AS SELECT * FROM sqllim_tempo_cred2($1, $2, $3);

-- A list with a long name, for the server to cut.
INSERT INTO beneficio_lista (indice, nome) VALUES ('77', 'Cafe da manha estendido');
INSERT INTO beneficio_terminal (end_ip, indice) VALUES ('010.000.077.001', '77');

SET LOCAL ROLE :"app_user";

CREATE TEMP TABLE srv_lista AS EXECUTE lista('010.000.000.016');
CREATE TEMP TABLE srv_lista_longa AS EXECUTE lista('010.000.077.001');
CREATE TEMP TABLE srv_sem_lista AS EXECUTE lista('010.000.000.015');
CREATE TEMP TABLE srv_igor AS EXECUTE consulta('1', '000000006001');
CREATE TEMP TABLE srv_julia AS EXECUTE consulta('1', '000000006002');
CREATE TEMP TABLE srv_kaio AS EXECUTE consulta('1', '000000006003');
CREATE TEMP TABLE srv_outra_lista AS EXECUTE consulta('77', '000000006001');

DO $$
BEGIN
    ASSERT (SELECT retorno = 1 AND clst = 'Almoco' AND cind = '1' FROM srv_lista), 'demo list';
    ASSERT (SELECT retorno = 1 AND clst = 'Cafe da manha estendido' FROM srv_lista_longa), 'long name as stored';
    ASSERT (SELECT retorno = 0 AND clst IS NULL AND cind IS NULL FROM srv_sem_lista), 'terminal without a list';
    ASSERT (SELECT retorno = 1 AND ccreditos = '02' AND cposic = 'REFEITORIO A' FROM srv_igor), 'Igor: 2 credits';
    ASSERT (SELECT retorno = -3 AND ccreditos = '00' FROM srv_julia), 'Julia: exhausted';
    ASSERT (SELECT retorno = -2 AND ccreditos IS NULL AND cposic IS NULL FROM srv_kaio), 'Kaio: not in the list';
    ASSERT (SELECT retorno = -2 FROM srv_outra_lista), 'Igor is not in list 77';
END;
$$;

-- Credit use: one credit each call, never below 0, only in its own list.
CREATE TEMP TABLE srv_uso1 AS EXECUTE usa('1', '00000000600101', '');
CREATE TEMP TABLE srv_uso2 AS EXECUTE usa('1', '00000000600100', '');
CREATE TEMP TABLE srv_uso3 AS EXECUTE usa('1', '00000000600100', '');
CREATE TEMP TABLE srv_uso_kaio AS EXECUTE usa('1', '00000000600300', '');
CREATE TEMP TABLE srv_uso_curto AS EXECUTE usa('1', '', '');
DO $$
BEGIN
    ASSERT (SELECT retorno FROM srv_uso1) = 0, 'first use';
    ASSERT (SELECT retorno FROM srv_uso2) = 0, 'second use';
    ASSERT (SELECT retorno FROM srv_uso3) = -2, 'third use: nothing left';
    ASSERT (SELECT retorno FROM srv_uso_kaio) = -2, 'not in the list';
    ASSERT (SELECT retorno FROM srv_uso_curto) = -2, 'empty record';
    ASSERT (SELECT creditos FROM beneficio_credito WHERE indice = '1' AND matricula = '000000006001') = 0,
        'Igor spent both credits';
END;
$$;

-- Credit log: a benefit use (kind 1) is kept once per person and reference;
-- other kinds are kept every time.
CREATE TEMP TABLE srv_log1 AS EXECUTE credlog_grava('000000006001', '20261217110542', 1);
CREATE TEMP TABLE srv_log2 AS EXECUTE credlog_grava('6001', '20261217110542', 1);
CREATE TEMP TABLE srv_log3 AS EXECUTE credlog_grava('000000006001', '20261217110543', 1);
CREATE TEMP TABLE srv_log4 AS EXECUTE credlog_grava('000000006001', '2026121711059', 0);
CREATE TEMP TABLE srv_log5 AS EXECUTE credlog_grava('000000006001', '2026121711059', 0);
DO $$
BEGIN
    ASSERT (SELECT nretorno FROM srv_log1) = 0, 'first benefit use';
    ASSERT (SELECT nretorno FROM srv_log2) = 1, 'the same use again';
    ASSERT (SELECT nretorno FROM srv_log3) = 0, 'a second later is another use';
    ASSERT (SELECT nretorno FROM srv_log4) = 0 AND (SELECT nretorno FROM srv_log5) = 0, 'kind 0 twice';
    ASSERT (SELECT count(*) FROM credlog WHERE matricula = '000000006001' AND tipo = 1) = 2, 'two benefit uses';
    ASSERT (SELECT count(*) FROM credlog WHERE matricula = '000000006001' AND tipo = 0) = 2, 'two kind 0 rows';
END;
$$;

-- Minimum time, kind 1: the last benefit use above was 17/12/26 11:05; the
-- demo asks for 30 minutes.
CREATE TEMP TABLE srv_lim_cedo AS EXECUTE limite('000000006001', '1712261130', 1);
CREATE TEMP TABLE srv_lim_tarde AS EXECUTE limite('000000006001', '1712261136', 1);
CREATE TEMP TABLE srv_lim_outro AS EXECUTE limite('000000006002', '1712261110', 1);
CREATE TEMP TABLE srv_lim_ruim AS EXECUTE limite('000000006001', '3113261130', 1);
DO $$
BEGIN
    ASSERT (SELECT nretorno FROM srv_lim_cedo) = 0, 'within 30 minutes';
    ASSERT (SELECT nretorno FROM srv_lim_tarde) = 1, 'after 30 minutes';
    ASSERT (SELECT nretorno FROM srv_lim_outro) = 1, 'no use yet';
    ASSERT (SELECT nretorno FROM srv_lim_ruim) = 1, 'not a date';
END;
$$;

-- Debtor records: split into columns, kept once, wrong lengths refused.
CREATE TEMP TABLE srv_dev1 AS
    EXECUTE devedor_grava('000000006002' || '1712261105' || '42' || '010.000.000.016' || 'Almoco         ' || '1');
CREATE TEMP TABLE srv_dev2 AS
    EXECUTE devedor_grava('000000006002' || '1712261105' || '42' || '010.000.000.016' || 'Almoco         ' || '1');
DO $$
DECLARE
    bad text;
BEGIN
    ASSERT (SELECT ret FROM srv_dev1) = 0 AND (SELECT ret FROM srv_dev2) = 0, 'debtor written';
    ASSERT (SELECT count(*) FROM devedor WHERE matricula = '000000006002') = 1, 'kept once';
    ASSERT (SELECT end_ip = '010.000.000.016' AND lista = 'Almoco' AND situacao = '1'
                   AND data_hora = '2026-12-17 11:05' FROM devedor WHERE matricula = '000000006002'),
        'debtor columns';
    FOREACH bad IN ARRAY ARRAY['', '000000006002171226'] LOOP
        BEGIN
            PERFORM * FROM sqlbloco_col_dev_tcp(bad);
            RAISE EXCEPTION 'accepted a record of % characters', char_length(bad);
        EXCEPTION WHEN invalid_parameter_value THEN
            NULL;
        END;
    END LOOP;
END;
$$;

-- Credits stay within 0-99.
DO $$
BEGIN
    BEGIN
        UPDATE beneficio_credito SET creditos = -1 WHERE matricula = '000000006002';
        RAISE EXCEPTION 'negative credits accepted';
    EXCEPTION WHEN check_violation THEN
        NULL;
    END;
END;
$$;

ROLLBACK;
\echo test_benefits: all checks passed
