-- Fingerprint templates of the reference database: the signatures the server
-- calls, registration per technology with its refusals, the lookups in
-- pieces, duress templates, levels, and the automatic load list from
-- generation to close.
--
-- Run against a cluster made by scripts/pgcluster.sh:
--   scripts/pgcluster.sh psql DIR -v ON_ERROR_STOP=1 -f tests/sql/test_templates.sql
-- A failed check raises an error (non-zero exit). Everything runs in one
-- transaction that is rolled back, as the server's login role app_user.

\ir preamble.sql

DO $$
BEGIN
    PERFORM pg_temp.expect_arguments(name, args) FROM (VALUES
        ('sqlatualiza_handkey_digital', 'OUT nretorno integer, cmatric text, ctempl1 text, cnivel text'),
        ('sqlatu_veri_tarvo', 'OUT nretorno integer, cmatric text, ntipochave integer, ctempl1 text, ctempl2 text, ctempl3 text, ctempl4 text, ntipotempl integer, cnumdedo text, cnivel text, ctempl5 text'),
        ('sqlatu_geomok_tarvo', 'OUT nretorno integer, cmatric text, ntipochave integer, ctempl1 text, ctempl2 text, ctempl3 text, ctempl4 text, ntipotempl integer, cnumdedo text, cnivel text, ctempl5 text, ctempl6 text'),
        ('sqlatu_sagem_tarvo', 'OUT nretorno integer, cmatric text, ntipochave integer, ctempl1 text, ctempl2 text, ctempl3 text, ctempl4 text, ntipotempl integer, cnumdedo text, cnivel text'),
        ('sqlatu_tsi1_tarvo', 'OUT nretorno integer, cmatric text, ntipochave integer, ctempl1 text, ctempl2 text, ctempl3 text, ctempl4 text, ctempl5 text, ntipotempl integer, cnumdedo text, cnivel text'),
        ('sqlcon_handkey_tcp2', 'OUT retsql integer, cmatric text, ctipterm text, OUT ctempltit1 text'),
        ('sqlcon_veri_digital_tcp7', 'OUT retsql integer, cmatric text, ctipterm text, OUT ctempltit1 text, OUT ctempltit2 text, OUT ctempltit3 text, OUT ctempltit4 text, OUT ctemplalt1 text, OUT ctemplalt2 text, OUT ctemplalt3 text, OUT ctemplalt4 text, OUT ctempltit5 text, OUT ctemplalt5 text, OUT cnivaux text, OUT mensagem text'),
        ('sqlcon_tsi1_digital', 'OUT retsql integer, cmatric text, ctipterm text, OUT ctempltit1 text, OUT ctempltit2 text, OUT ctempltit3 text, OUT ctempltit4 text, OUT ctemplalt1 text, OUT ctemplalt2 text, OUT ctemplalt3 text, OUT ctemplalt4 text, OUT ctempltit5 text, OUT ctemplalt5 text, OUT ctempltit6 text, OUT ctemplalt6 text, OUT mensagem text'),
        ('sqlcon_coacao_sagem', 'OUT retcoa integer, cmatric text, OUT ctemplcoa1 text, OUT ctemplcoa2 text, OUT ctemplcoa3 text, OUT ctemplcoa4 text'),
        ('sqlver_mensagem', 'OUT nretmens integer, cmatric text, OUT cmens text'),
        ('sqlident_niv_template_tcp', 'OUT retorno integer, cmatric text, OUT cniv text'),
        ('sqlident_veri_niv_template_tcp', 'OUT retorno integer, cmatric text, OUT cniv text'),
        ('sqlnivel_geomoksag', 'OUT retorno integer, cend_ip text, cbb text, ckelvo text, OUT cbio text'),
        ('p_gerdigital3', ''),
        ('sqller_comldig2', 'OUT retsql integer, nome text, OUT clistamat text'),
        ('sqlload_listadig2', 'OUT ret integer, cmatric text, cendip text, cstatus text'),
        ('sqlfim_ldig', 'OUT ret integer, cendip text, cstatus text')
    ) AS t(name, args);
END;
$$;

-- Calls shaped like the server's: untyped parameters, IN values only.
PREPARE reg_hk AS SELECT * FROM sqlatualiza_handkey_digital($1, $2, $3);
PREPARE reg_veri AS SELECT * FROM sqlatu_veri_tarvo($1, $2, $3, $4, $5, $6, $7, $8, $9, $10);
PREPARE reg_omok AS SELECT * FROM sqlatu_geomok_tarvo($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11);
PREPARE reg_sagem AS SELECT * FROM sqlatu_sagem_tarvo($1, $2, $3, $4, $5, $6, $7, $8, $9);
PREPARE con_hk AS SELECT * FROM sqlcon_handkey_tcp2($1, $2);
PREPARE con_omok AS SELECT * FROM sqlcon_omok_digital_tcp7($1, $2);
PREPARE con_sagem AS SELECT * FROM sqlcon_sagem_digital4($1, $2);
PREPARE coa_omok AS SELECT * FROM sqlcon_coacao_omok($1);
PREPARE coa_sagem AS SELECT * FROM sqlcon_coacao_sagem($1);
PREPARE list AS SELECT * FROM sqller_comldig2($1);
PREPARE mark AS SELECT * FROM sqlload_listadig2($1, $2, $3);
PREPARE fim AS SELECT * FROM sqlfim_Ldig($1, $2);

INSERT INTO pessoa (matricula, nome) VALUES ('000000003001', 'Templates um'), ('000000003002', 'Templates dois');
-- One terminal per technology tested, nothing else generates.
UPDATE terminal SET config = overlay(config PLACING '0' FROM 5 FOR 1);
INSERT INTO terminal (end_ip, config) VALUES
    ('010.000.097.004', '10004000000000000000'),
    ('010.000.097.006', '10006000000000000000');
SET LOCAL ROLE :"app_user";

-- Registration, by technology: stored whole (the pieces joined), a second
-- registration of a slot replaces it, and what is not a template is refused.
CREATE TEMP TABLE hk AS EXECUTE reg_hk('000000003001', '00112233445566778F', '3');
CREATE TEMP TABLE hk_bad AS EXECUTE reg_hk('000000003001', '00112233445566778', '3');
CREATE TEMP TABLE hk_unknown AS EXECUTE reg_hk('000000009999', '00112233445566778F', '3');
-- omok: five pieces of 160 and one of 26 characters; titular, alternate, duress.
CREATE TEMP TABLE om_t AS EXECUTE reg_omok('000000003001', '1', repeat('A', 160), repeat('B', 160), repeat('C', 160),
                                           repeat('D', 160), '0', '01', '2', repeat('E', 160), repeat('F', 26));
CREATE TEMP TABLE om_a AS EXECUTE reg_omok('000000003001', '0', repeat('1', 160), repeat('1', 160), repeat('1', 160),
                                           repeat('1', 160), '1', '01', '2', repeat('1', 160), repeat('2', 26));
CREATE TEMP TABLE om_c AS EXECUTE reg_omok('000000003001', '2', repeat('3', 160), repeat('3', 160), repeat('3', 160),
                                           repeat('3', 160), '2', '01', '2', repeat('3', 160), repeat('4', 26));
CREATE TEMP TABLE om_short AS EXECUTE reg_omok('000000003002', '0', repeat('1', 160), repeat('1', 160), repeat('1', 160),
                                               repeat('1', 160), '0', '01', '2', repeat('1', 160), repeat('2', 24));
CREATE TEMP TABLE om_lower AS EXECUTE reg_omok('000000003002', '0', repeat('a', 160), repeat('1', 160), repeat('1', 160),
                                               repeat('1', 160), '0', '01', '2', repeat('1', 160), repeat('2', 26));
CREATE TEMP TABLE om_type AS EXECUTE reg_omok('000000003002', '0', repeat('1', 160), repeat('1', 160), repeat('1', 160),
                                              repeat('1', 160), '7', '01', '2', repeat('1', 160), repeat('2', 26));
-- sagem: 320 bytes in four pieces.
CREATE TEMP TABLE sg AS EXECUTE reg_sagem('000000003002', '2', repeat('5', 160), repeat('6', 160), repeat('7', 160),
                                          repeat('8', 160), '0', '01', '5');
DO $$
BEGIN
    ASSERT (SELECT nretorno FROM hk) = 0 AND (SELECT nretorno FROM hk_bad) = -2
           AND (SELECT nretorno FROM hk_unknown) = -1, 'handkey registration results';
    ASSERT (SELECT modelo FROM digital_handkey WHERE matricula = '000000003001') = '00112233445566778F', 'handkey stored';
    ASSERT (SELECT nretorno FROM om_t) = 0 AND (SELECT nretorno FROM om_a) = 0 AND (SELECT nretorno FROM om_c) = 0,
           'omok registrations';
    ASSERT (SELECT nretorno FROM om_short) = -2 AND (SELECT nretorno FROM om_lower) = -2
           AND (SELECT nretorno FROM om_type) = -3, 'omok refusals';
    ASSERT (SELECT count(*) FROM digital_omok WHERE matricula = '000000003002') = 0, 'a refused template was stored';
    ASSERT (SELECT modelo FROM digital_omok WHERE matricula = '000000003001' AND slot = 'T')
           = repeat('A', 160) || repeat('B', 160) || repeat('C', 160) || repeat('D', 160) || repeat('E', 160)
             || repeat('F', 26), 'omok titular not stored in piece order';
    ASSERT (SELECT tipo_chave FROM digital_omok WHERE matricula = '000000003001' AND slot = 'T') = 1, 'key type';
    ASSERT (SELECT nretorno FROM sg) = 0, 'sagem registration';
END;
$$;

-- Lookups in pieces: handkey; omok with all three slots; sagem with only a
-- titular (the duress lookup answers 0); an unknown person has none.
CREATE TEMP TABLE c_hk AS EXECUTE con_hk('000000003001', '');
CREATE TEMP TABLE c_hk_none AS EXECUTE con_hk('000000003002', '');
CREATE TEMP TABLE c_om AS EXECUTE con_omok('000000003001', '');
CREATE TEMP TABLE k_om AS EXECUTE coa_omok('000000003001');
CREATE TEMP TABLE c_sg AS EXECUTE con_sagem('000000003002', '');
CREATE TEMP TABLE k_sg AS EXECUTE coa_sagem('000000003002');
CREATE TEMP TABLE c_none AS EXECUTE con_omok('000000009999', '');
DO $$
DECLARE
    r record;
BEGIN
    ASSERT (SELECT retsql FROM c_hk) = 0 AND (SELECT ctempltit1 FROM c_hk) = '00112233445566778F', 'handkey lookup';
    ASSERT (SELECT retsql FROM c_hk_none) = 1 AND (SELECT ctempltit1 FROM c_hk_none) IS NULL, 'handkey without template';
    SELECT * INTO r FROM c_om;
    ASSERT r.retsql = 0 AND r.ctempltit1 = repeat('A', 160) AND r.ctempltit4 = repeat('D', 160)
           AND r.ctempltit5 = repeat('E', 160) AND r.ctempltit6 = repeat('F', 26)
           AND r.ctemplalt6 = repeat('2', 26) AND r.cnivaux = '2', format('omok lookup: %s', row_to_json(r));
    SELECT * INTO r FROM k_om;
    ASSERT r.retcoa = 1 AND r.ctemplcoa1 = repeat('3', 160) AND r.ctemplcoa6 = repeat('4', 26), 'omok duress';
    SELECT * INTO r FROM c_sg;
    ASSERT r.retsql = 1 AND r.ctempltit4 = repeat('8', 160) AND r.ctempltit5 IS NULL AND r.ctemplalt1 IS NULL
           AND r.cnivaux = '5', format('sagem lookup: %s', row_to_json(r));
    ASSERT (SELECT retcoa FROM k_sg) = 0 AND (SELECT ctemplcoa1 FROM k_sg) IS NULL, 'sagem without duress';
    ASSERT (SELECT retsql FROM c_none) = 3, 'unknown person';
END;
$$;

-- The automatic load: the generation lists each person with templates of the
-- terminal's technology; entries are marked one by one; a failed entry and
-- one whose template changed come back with the next generation; a close
-- with '1' offers the failed entries again at once.
DO $$ BEGIN PERFORM p_gerdigital3(); END $$;
CREATE TEMP TABLE l1 AS EXECUTE list('010.000.097.004');
CREATE TEMP TABLE l_sg AS EXECUTE list('010.000.097.006');
CREATE TEMP TABLE m1 AS EXECUTE mark('000000003001', '010.000.097.004', '0');
CREATE TEMP TABLE m2 AS EXECUTE mark('000000003002', '010.000.097.006', '2');
CREATE TEMP TABLE m_bad AS EXECUTE mark('000000009999', '010.000.097.004', '0');
CREATE TEMP TABLE f1 AS EXECUTE fim('010.000.097.004', '0');
CREATE TEMP TABLE f2 AS EXECUTE fim('010.000.097.006', '3');
CREATE TEMP TABLE l2 AS EXECUTE list('010.000.097.004');
CREATE TEMP TABLE l_sg2 AS EXECUTE list('010.000.097.006');
DO $$
BEGIN
    ASSERT (SELECT retsql FROM l1) = 1 AND (SELECT clistamat FROM l1) = '000000003001', 'omok list';
    ASSERT (SELECT retsql FROM l_sg) = 1 AND (SELECT clistamat FROM l_sg) = '000000003002', 'sagem list';
    ASSERT (SELECT ret FROM m1) = 0 AND (SELECT ret FROM m2) = 0 AND (SELECT ret FROM m_bad) = -1, 'marks';
    ASSERT (SELECT ret FROM f1) = 0 AND (SELECT ret FROM f2) = 0, 'closes';
    ASSERT (SELECT retsql FROM l2) = 0 AND (SELECT clistamat FROM l2) IS NULL, 'loaded entry offered again';
    ASSERT (SELECT retsql FROM l_sg2) = 0, 'failed entry offered again before the next generation';
    ASSERT (SELECT array_agg(status ORDER BY end_ip) FROM dig002 WHERE end_ip LIKE '010.000.097.%')
           = ARRAY['0', '0'], 'marks left after the closes';
END;
$$;
-- Nothing changed for 003001 at the omok terminal; 003002 failed at sagem.
DO $$ BEGIN PERFORM p_gerdigital3(); END $$;
CREATE TEMP TABLE l3 AS EXECUTE list('010.000.097.004');
CREATE TEMP TABLE l_sg3 AS EXECUTE list('010.000.097.006');
CREATE TEMP TABLE m3 AS EXECUTE mark('000000003002', '010.000.097.006', '2');
CREATE TEMP TABLE f3 AS EXECUTE fim('010.000.097.006', '1');
CREATE TEMP TABLE l_sg4 AS EXECUTE list('010.000.097.006');
DO $$
BEGIN
    ASSERT (SELECT retsql FROM l3) = 0, 'an unchanged loaded person listed again';
    ASSERT (SELECT retsql FROM l_sg3) = 1, 'a failed person not listed again by the generation';
    ASSERT (SELECT retsql FROM l_sg4) = 1, 'a close with 1 did not offer the failed entry again';
    ASSERT (SELECT status FROM dig002 WHERE end_ip = '010.000.097.006') = '1', 'pending close cleared the mark';
    ASSERT (SELECT array_agg(status ORDER BY id) FROM dig_fim WHERE end_ip = '010.000.097.006') = ARRAY['3', '1'],
           'closes not recorded';
END;
$$;
-- A changed template is loaded again.
RESET ROLE;
UPDATE digital_omok SET gravado_em = now() + interval '1 minute' WHERE matricula = '000000003001' AND slot = 'T';
SET LOCAL ROLE :"app_user";
DO $$ BEGIN PERFORM p_gerdigital3(); END $$;
CREATE TEMP TABLE l4 AS EXECUTE list('010.000.097.004');
DO $$
BEGIN
    ASSERT (SELECT clistamat FROM l4) = '000000003001', 'a changed template not listed again';
END;
$$;

-- A list longer than 116 entries is given 116 at a time.
RESET ROLE;
INSERT INTO pessoa (matricula, nome) SELECT lpad((4000 + g)::text, 12, '0'), 'massa' FROM generate_series(1, 130) AS g;
INSERT INTO digital_omok (matricula, slot, modelo) SELECT lpad((4000 + g)::text, 12, '0'), 'T', repeat('0', 826)
  FROM generate_series(1, 130) AS g;
SET LOCAL ROLE :"app_user";
DO $$ BEGIN PERFORM p_gerdigital3(); END $$;
CREATE TEMP TABLE l5 AS EXECUTE list('010.000.097.004');
DO $$
BEGIN
    ASSERT (SELECT retsql FROM l5) = 116 AND char_length((SELECT clistamat FROM l5)) = 1392, 'long list';
END;
$$;

-- Levels and the message.
DO $$
BEGIN
    ASSERT (SELECT cniv FROM sqlident_niv_template_tcp('000000003001')) = '3', 'handkey level';
    ASSERT (SELECT retorno FROM sqlident_veri_niv_template_tcp('000000003002')) = 1, 'veri level without template';
    ASSERT (SELECT cbio FROM sqlnivel_geomoksag('010.000.097.004', '00', '00')) IS NULL, 'terminal without level';
    ASSERT (SELECT nretmens FROM sqlver_mensagem('000000003001')) = 0, 'message of a person without one';
    ASSERT (SELECT cmens FROM sqlver_mensagem('000000001001')) = 'BEM-VINDA, ANA', 'demo message';
END;
$$;

-- Two servers call the generation on their own timers: a call after another
-- server generated since the caller's previous call does nothing; the server
-- that generated last generates again, and another takes over once it stops.
-- A caller's first call generates unless the last generation's caller is not
-- yet due again (its period: between its last two calls; unknown after one
-- call), so servers started together generate once.
DO $$
DECLARE
    c record;
BEGIN
    DELETE FROM dig_geracao;
    FOR c IN SELECT * FROM (VALUES
        ('gen_a', '', true), ('gen_b', '', false), ('gen_a', '', true), ('gen_b', '', false),
        ('gen_a', '', true), ('gen_b', '', false), ('gen_b', '', true), ('gen_a', '', false),
        -- gen_b (the last to generate) calls every hour: a new server waits.
        ('gen_c', 'UPDATE dig_geracao SET anterior = chamada - interval ''1 hour'' WHERE caller = ''gen_b''', false),
        -- Two hours later gen_b has not called again: a new server generates.
        ('gen_d', 'UPDATE dig_geracao SET chamada = chamada - interval ''2 hours'', '
                  'gerada = gerada - interval ''2 hours'', anterior = anterior - interval ''2 hours''', true),
        ('gen_b', '', false)
    ) AS v(caller, before, generates) LOOP
        IF c.before <> '' THEN
            EXECUTE c.before;
        END IF;
        DELETE FROM dig_carga WHERE end_ip = '010.000.097.004';
        PERFORM set_config('application_name', c.caller, true);
        PERFORM p_gerdigital3();
        IF EXISTS (SELECT 1 FROM dig_carga WHERE end_ip = '010.000.097.004') IS DISTINCT FROM c.generates THEN
            RAISE EXCEPTION 'generation by %: expected %', c.caller, c.generates;
        END IF;
    END LOOP;
    PERFORM set_config('application_name', '', true);
END;
$$;

ROLLBACK;
