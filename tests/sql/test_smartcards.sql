-- Smartcard functions of the reference database: the card data in the
-- person lookup, the card store with its flags, the pending card changes and
-- the card reports.
--
-- Run against a cluster made by scripts/pgcluster.sh:
--   scripts/pgcluster.sh psql DIR -v ON_ERROR_STOP=1 -f tests/sql/test_smartcards.sql
-- A failed check raises an error (non-zero exit). Everything runs in one
-- transaction that is rolled back, as the server's login role app_user.

\ir preamble.sql

DO $$
BEGIN
    PERFORM pg_temp.expect_arguments(name, args) FROM (VALUES
        ('sqlat_dados_smartseg',  'OUT retorno integer, cregistro text, cregdh text, nfaixa integer, ntipo integer'),
        ('sqller_atusmart2',      'OUT nretorno integer, identificador text, OUT nserial text, OUT rescampos text, OUT resvalores text'),
        ('sqlsm_atualizado',      'OUT ret integer, creg text, nlivre integer'),
        ('sqlins_limpatusmart',   'OUT ret integer, creg text'),
        ('sqlins_expireatusmart', 'OUT ret integer, creg text')
    ) AS t(name, args);
END;
$$;

SET LOCAL ROLE :"app_user";

PREPARE sm_look AS SELECT * FROM sqlcon_acesso_seg($1, '1', '010.000.000.030', '0', NULL);
PREPARE sm_store AS SELECT * FROM sqlat_dados_smartseg($1, $2, $3, $4);
PREPARE sm_atu AS SELECT * FROM sqller_atusmart2($1);

-- The card data at 519 of the access record; spaces without a card.
CREATE TEMP TABLE sm_l1 AS EXECUTE sm_look('000000007001');
CREATE TEMP TABLE sm_l2 AS EXECUTE sm_look('000000007002');
CREATE TEMP TABLE sm_l3 AS EXECUTE sm_look('000000001001');
DO $$
BEGIN
    ASSERT substr((SELECT registro FROM sm_l1), 520, 81) =
           rpad('05' || '0101260800' || '010.000.000.030' || '00' || '00' || '000' || '0101260800' || '1' || '001'
                || '1' || '00' || '1', 81), 'card data of Carla';
    ASSERT char_length((SELECT registro FROM sm_l1)) = 600, 'record length';
    ASSERT substr((SELECT registro FROM sm_l2), 520, 81) = repeat(' ', 81), 'no card data';
    ASSERT substr((SELECT registro FROM sm_l3), 520, 81) = repeat(' ', 81), 'existing demo person unchanged';
END;
$$;

-- The card store: control and meal data with flags 1 and 2, the work day with 4.
CREATE TEMP TABLE sm_s1 AS EXECUTE sm_store(
    '000000007001' || '12' || '000' || '020126' || '0915' || '010.000.000.030' || '56' || '34' || '0201260915'
    || '2' || '001' || '00',
    '000000007001' || '010106000000' || '010106000000' || '020126091530' || '010106000000', 2, 7);
CREATE TEMP TABLE sm_s2 AS EXECUTE sm_store(
    '000000007002' || '00' || '000' || '020126' || '0915' || '010.000.000.030' || '00' || '00' || '0201260915'
    || '0' || '000' || '00',
    repeat('0', 60), 0, 1);
DO $$
DECLARE
    c smart_cartao%ROWTYPE;
BEGIN
    ASSERT (SELECT retorno FROM sm_s1) = 0, 'stored';
    SELECT * INTO c FROM smart_cartao WHERE matricula = '000000007001';
    ASSERT c.contador = '12' AND c.controle = '0201260915' AND c.end_ip = '010.000.000.030' AND c.valor20 = '56'
           AND c.valor18 = '34' AND c.faixa = 2 AND c.refeicao = '0201260915' AND c.status = '2' AND c.grupo = '001'
           AND c.atualizado_em IS NOT NULL, 'card columns';
    ASSERT (SELECT ha_entrada FROM pessoa_estado WHERE matricula = '000000007001') = '2026-01-02 09:15:30',
           'work-day start';
    ASSERT (SELECT ha_saida FROM pessoa_estado WHERE matricula = '000000007001') IS NULL, 'no exit mark made up';
    ASSERT (SELECT retorno FROM sm_s2) = -2, 'a person without card data';
    ASSERT NOT EXISTS (SELECT 1 FROM smart_cartao WHERE matricula = '000000007002'), 'no card data made';
END;
$$;

-- A malformed card record is refused.
DO $$
BEGIN
    BEGIN
        PERFORM * FROM sqlat_dados_smartseg('short', repeat('0', 60), 0, 1);
        RAISE EXCEPTION 'a short record was taken';
    EXCEPTION WHEN invalid_parameter_value THEN
        NULL;
    END;
END;
$$;

-- Pending changes: read and marked sent; confirmed or expired by the reports.
CREATE TEMP TABLE sm_a1 AS EXECUTE sm_atu('20010000000001 ');
CREATE TEMP TABLE sm_a2 AS EXECUTE sm_atu('99999999999999');
DO $$
BEGIN
    ASSERT (SELECT nretorno || '|' || nserial || '|' || rescampos || '|' || resvalores FROM sm_a1) =
           '1|5002001|13[24[;|CARLA[300[', 'pending change';
    ASSERT (SELECT st FROM smart_atu WHERE ident = '20010000000001') = '2', 'marked sent';
    ASSERT (SELECT nretorno FROM sm_a2) = 0 AND (SELECT nserial FROM sm_a2) IS NULL, 'nothing pending';
    ASSERT (SELECT ret FROM sqlsm_atualizado('20010000000001' || '0005002001' || '150326' || '1030'
                                             || '010.000.000.030' || '0000', 480)) = 0, 'updated';
    ASSERT (SELECT st || '|' || livre FROM smart_atu WHERE ident = '20010000000001') = '0|480', 'confirmed';
    INSERT INTO smart_atu (ident, nserial, campos, valores) VALUES ('20010000000001', 5002001, '13[;', 'X[');
    ASSERT (SELECT ret FROM sqlins_limpatusmart('20010000000001' || '0005002001' || '150326' || '1030'
                                                || '010.000.000.030' || '0000')) = 0, 'cleaned';
    ASSERT (SELECT count(*) FROM smart_atu WHERE st = '1') = 1, 'a change not yet sent stays pending';
    ASSERT (SELECT ret FROM sqlins_expireatusmart('20010000000001' || '0005002001' || '150326' || '1030'
                                                  || '010.000.000.030' || '0000')) = 0, 'expired';
    ASSERT (SELECT string_agg(st, '' ORDER BY id) FROM smart_atu WHERE ident = '20010000000001') = '0X', 'expired';
    ASSERT (SELECT string_agg(tipo || ':' || nserial || ':' || coalesce(livre, -1), ',' ORDER BY id) FROM smart_relato)
           = 'atualizado:5002001:480,limpeza:5002001:-1,expirado:5002001:-1', 'reports';
    BEGIN
        PERFORM * FROM sqlins_limpatusmart('too short');
        RAISE EXCEPTION 'a short report was taken';
    EXCEPTION WHEN invalid_parameter_value THEN
        NULL;
    END;
END;
$$;

ROLLBACK;
\echo test_smartcards: all checks passed
