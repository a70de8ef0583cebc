-- Pending lists, pending updates and person messages of the reference
-- database.
--
-- Run against a cluster made by scripts/pgcluster.sh:
--   scripts/pgcluster.sh psql DIR -v ON_ERROR_STOP=1 -f tests/sql/test_pending.sql
-- A failed check raises an error (non-zero exit). Everything runs in one
-- transaction that is rolled back, as the server's login role app_user.

\ir preamble.sql

DO $$
BEGIN
    PERFORM pg_temp.expect_arguments(name, args) FROM (VALUES
        ('sqller_pendon003',     'OUT retsql integer, nome text, OUT clistans text, OUT clistaid text, OUT chorexp text'),
        ('sqller_pendon004',     'OUT retsql integer, nome text, OUT clistans text, OUT clistaid text, OUT clistacpo text, OUT clistainfo text'),
        ('sqller_pendon005',     'OUT retsql integer, nome text, OUT clistans text, OUT clistaid text, OUT clistaatu text'),
        ('sqlatu_pendon002_off', 'OUT nretorno integer, ccarga text, nlivre integer, cendip text'),
        ('sqlatu2_pendon002',    'OUT nretorno integer, ccarga text, nlivre integer, cendip text'),
        ('sqlatu_pendon002_lpz', 'OUT nretorno integer, ccarga text, nlivre integer, cendip text, nlivreaux integer'),
        ('sqller_atupendon2',    'OUT nretorno integer, cidbusca text, cnserial text, cendip text, OUT cidentif text, OUT rescampos text, OUT resvalores text, OUT residentif text'),
        ('sqlins_pendon007',     'OUT retsql integer, cresp text, cnserial text, cendip text, nlivre integer, nlivreoff integer, cdatacod text, cdatafim text, cevento text'),
        ('sqlproc_matmens',      'OUT ret integer, cmatric text, OUT cmensagem text')
    ) AS t(name, args);
END;
$$;

-- Calls shaped like the server's: untyped parameters, IN values only.
PREPARE pend_on AS SELECT * FROM sqller_pendon003($1);
PREPARE pend_off AS SELECT * FROM sqller_pendon004($1);
PREPARE pend_lpz AS SELECT * FROM sqller_pendon005($1);
PREPARE ans_on AS SELECT * FROM sqlatu2_pendon002($1, $2, $3);
PREPARE ans_off AS SELECT * FROM sqlatu_pendon002_off($1, $2, $3);
PREPARE ans_lpz AS SELECT * FROM sqlatu_pendon002_lpz($1, $2, $3, $4);
PREPARE atu AS SELECT * FROM sqller_atupendon2($1, $2, $3);
PREPARE conf AS SELECT * FROM sqlins_pendon007($1, $2, $3, $4, $5, $6, $7, $8);
PREPARE mens AS SELECT * FROM sqlproc_matmens($1);

-- Items of terminal 010.000.098.001: two online, one offline, one cleaning.
INSERT INTO pend_item (end_ip, lista, nserial, ident, hor_exp) VALUES
    ('010.000.098.001', '1', 4001001, '15032610300001', 7),
    ('010.000.098.001', '1', 4294967295, '00000000000000', 7);
INSERT INTO pend_item (end_ip, lista, nserial, ident, campo, info) VALUES
    ('010.000.098.001', '0', 12, '11111111111111', 24, '300');
INSERT INTO pend_item (end_ip, lista, nserial, ident, atu) VALUES
    ('010.000.098.001', '2', 13, '22222222222222', '1');
INSERT INTO pend_on002on (end_ip, status) VALUES ('010.000.098.001', '1');
INSERT INTO pend_on002off (end_ip, status_off) VALUES ('010.000.098.001', '1');
INSERT INTO pend_on002lpz (end_ip, status_lpz) VALUES ('010.000.098.001', '1');

SET LOCAL ROLE :"app_user";

-- The online list read, answered as loaded: the items are done and the
-- mark is cleared only with the answer.
CREATE TEMP TABLE r_on AS EXECUTE pend_on('010.000.098.001');
DO $$
DECLARE
    r record;
BEGIN
    SELECT * INTO r FROM r_on;
    ASSERT r.retsql = 2 AND r.clistans = '00040010014294967295'
           AND r.clistaid = '1503261030000100000000000000' AND r.chorexp = '007', format('online list: %s', row_to_json(r));
    ASSERT (SELECT array_agg(st ORDER BY id) FROM pend_item WHERE end_ip = '010.000.098.001' AND lista = '1')
           = ARRAY['2', '2'], 'online items not marked sent';
    ASSERT (SELECT status FROM pend_on002on WHERE end_ip = '010.000.098.001') = '1', 'mark cleared before the answer';
END;
$$;
CREATE TEMP TABLE a_on AS EXECUTE ans_on('0', '480', '010.000.098.001');
DO $$
BEGIN
    ASSERT (SELECT nretorno FROM a_on) = 0, 'online answer';
    ASSERT (SELECT array_agg(st ORDER BY id) FROM pend_item WHERE end_ip = '010.000.098.001' AND lista = '1')
           = ARRAY['0', '0'], 'online items not done';
    ASSERT (SELECT status FROM pend_on002on WHERE end_ip = '010.000.098.001') = '0', 'online mark not cleared';
    ASSERT (SELECT carga_livre FROM pend_on002cnt WHERE end_ip = '010.000.098.001') = 480, 'free count';
END;
$$;

-- The offline list: a time-out ('3') offers the item again; read again and
-- answered as not loaded ('1') it stays waiting; a batch never answered is
-- offered again by the next read.
CREATE TEMP TABLE r_off AS EXECUTE pend_off('010.000.098.001');
CREATE TEMP TABLE a_off AS EXECUTE ans_off('3', '1', '010.000.098.001');
DO $$
DECLARE
    r record;
BEGIN
    SELECT * INTO r FROM r_off;
    ASSERT r.retsql = 1 AND r.clistacpo = '24;' AND r.clistainfo = '300;', format('offline list: %s', row_to_json(r));
    ASSERT (SELECT st FROM pend_item WHERE end_ip = '010.000.098.001' AND lista = '0') = '1', 'time-out not undone';
    ASSERT (SELECT status_off FROM pend_on002off WHERE end_ip = '010.000.098.001') = '1', 'offline mark lost';
END;
$$;
CREATE TEMP TABLE r_off2 AS EXECUTE pend_off('010.000.098.001');
CREATE TEMP TABLE r_off3 AS EXECUTE pend_off('010.000.098.001');
DO $$
BEGIN
    ASSERT (SELECT retsql FROM r_off2) = 1 AND (SELECT retsql FROM r_off3) = 1, 'unanswered batch not offered again';
END;
$$;

-- The server could not encode entry 1: it is set aside, not offered again.
CREATE TEMP TABLE a_off2 AS EXECUTE ans_off('9', '1', '010.000.098.001');
CREATE TEMP TABLE r_off4 AS EXECUTE pend_off('010.000.098.001');
DO $$
BEGIN
    ASSERT (SELECT st FROM pend_item WHERE end_ip = '010.000.098.001' AND lista = '0') = 'E', 'entry not set aside';
    ASSERT (SELECT retsql FROM r_off4) = 0, 'set-aside entry offered again';
    ASSERT (SELECT status_off FROM pend_on002off WHERE end_ip = '010.000.098.001') = '0', 'offline mark kept';
END;
$$;

-- The cleaning list with the second free count.
CREATE TEMP TABLE r_lpz AS EXECUTE pend_lpz('010.000.098.001');
CREATE TEMP TABLE a_lpz AS EXECUTE ans_lpz('0', '5', '010.000.098.001', '10');
DO $$
DECLARE
    p record;
BEGIN
    ASSERT (SELECT clistaatu FROM r_lpz) = '1', 'cleaning flags';
    ASSERT (SELECT st FROM pend_item WHERE end_ip = '010.000.098.001' AND lista = '2') = '0', 'cleaning not done';
    SELECT * INTO p FROM pend_on002cnt WHERE end_ip = '010.000.098.001';
    ASSERT p.carga = '0' AND p.carga_livre = 5 AND p.carga_livre_aux = 10, format('cleaning counts: %s', row_to_json(p));
END;
$$;

-- Pending updates: found by serial and identifier (01010100000000 matches
-- any), confirmed only by a result 0.
RESET ROLE;
INSERT INTO pend_atu (end_ip, nserial, ident, novo_ident, campos, valores) VALUES
    ('010.000.098.001', 77, '01020304050607', '15032610300001', '13[;', 'ANA[');
SET LOCAL ROLE :"app_user";
DO $$
DECLARE
    r record;
BEGIN
    SELECT * INTO r FROM sqller_atupendon2('01020304050607', '0000000077', '010.000.098.001');
    ASSERT r.nretorno = 1 AND r.cidentif = '15032610300001' AND r.rescampos = '13[;' AND r.resvalores = 'ANA['
           AND r.residentif = '', format('update: %s', row_to_json(r));
    ASSERT (SELECT nretorno FROM sqller_atupendon2('01010100000000', '0000000077', '010.000.098.001')) = 1, 'any id';
    SELECT * INTO r FROM sqller_atupendon2('99999999999999', '0000000077', '010.000.098.001');
    ASSERT r.nretorno = 0 AND r.cidentif IS NULL, 'other identifier found';
    ASSERT (SELECT nretorno FROM sqller_atupendon2('01020304050607', '0000000078', '010.000.098.001')) = 0,
        'other serial found';
    ASSERT (SELECT nretorno FROM sqller_atupendon2('01020304050607', '0000000077', '010.000.098.002')) = 0,
        'other terminal found';

    ASSERT (SELECT retsql FROM sqlins_pendon007('3', '0000000077', '010.000.098.001', 10, 20,
                                                '01020304050607', '15032610300001', '16')) = 0, 'refusal recorded';
    ASSERT (SELECT st || resp FROM pend_atu WHERE nserial = 77) = '13', 'refused update confirmed';
    ASSERT (SELECT retsql FROM sqlins_pendon007('0', '0000000077', '010.000.098.001', 10, 20,
                                                '01020304050607', '15032610300001', '19')) = 0, 'confirmation';
    ASSERT (SELECT st || resp || evento FROM pend_atu WHERE nserial = 77) = '0019', 'update not confirmed';
    ASSERT (SELECT nretorno FROM sqller_atupendon2('01020304050607', '0000000077', '010.000.098.001')) = 0,
        'confirmed update still pending';
    ASSERT (SELECT livre_on || '/' || livre_off FROM pend_on002cnt WHERE end_ip = '010.000.098.001') = '10/20',
        'free counts of the confirmation';
END;
$$;

-- Person messages.
CREATE TEMP TABLE m1 AS EXECUTE mens('000000001001');
CREATE TEMP TABLE m2 AS EXECUTE mens('000000001002');
DO $$
BEGIN
    ASSERT (SELECT ret FROM m1) = 1 AND (SELECT cmensagem FROM m1) = 'PROCURE O RH', 'demo message';
    ASSERT (SELECT ret FROM m2) = 0 AND (SELECT cmensagem FROM m2) IS NULL, 'message without a row';
END;
$$;

ROLLBACK;
\echo test_pending: all checks passed
