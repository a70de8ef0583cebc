-- Access lookup functions and tables of the reference database.
--
-- Run against a cluster made by scripts/pgcluster.sh (demo data loaded):
--   scripts/pgcluster.sh psql DIR -v ON_ERROR_STOP=1 -f tests/sql/test_access.sql
-- A failed check raises an error (non-zero exit). Everything runs in one
-- transaction that is rolled back, as the server's login role app_user.

\ir preamble.sql

-- Signatures: IN values by position, OUT values read by position.
DO $$
DECLARE
    lookup constant text := 'OUT retsql integer, cmatric text, ctipterm text, cend_ip text, cfazlock text, '
        'OUT registro text, OUT cfxadom text, OUT cfxaseg text, OUT cfxater text, OUT cfxaqua text, '
        'OUT cfxaqui text, OUT cfxasex text, OUT cfxasab text, OUT cfxaref text, OUT cfxa1 text, '
        'OUT cfxa2 text, OUT cfxa3 text, OUT cfxa4 text, OUT cfxa5 text, OUT cfxa6 text, '
        'INOUT cposic text, OUT regisnovo text, OUT regisha text';
BEGIN
    PERFORM pg_temp.expect_arguments(name, args) FROM (VALUES
        ('sqlcon_acesso_seg',   lookup),
        ('sqlcon_cpf3',         lookup),
        ('sqlcon_numserialseg', lookup),
        ('sqlcon_bdccseg',      lookup || ', OUT regisadic text'),
        ('sqlcon_lista_negra',  'OUT retorno integer, cmatric text, OUT mensagem text'),
        ('sqlver_funcmat',      'OUT nretorno integer, cmatric text, ncodfuncao integer'),
        ('sqlver_matvei2',      'OUT ret integer, cmatric text, cveiculo text, OUT cvalidade text, OUT cbloqvei text'),
        ('sqlver_matplaca',     'OUT ret integer, cmatric text, OUT cdatarec text, OUT cplaca text'),
        ('sqlver_matbmens',     'OUT ret integer, cmatric text, chora text, OUT cmens text'),
        ('sqlcons_contplanta',  'OUT retorno integer, cmatric text, cplanta text, OUT cdatahorav text'),
        ('sqlgrp_set_fx_tcp',   'OUT retorno integer, cend_ip text, cgrupo text, OUT cfaixa text'),
        ('sqlproc_fer2',        'OUT ret integer, creg text, cpta text, OUT mens text'),
        ('sqlexiste_tabela',    'OUT nretorno integer, ctabela text'),
        ('sqlver_matkelvo_tcp', 'OUT nretorno integer, cmatric text, cendip text, cdiasem text, '
                                'OUT cfaixa text, OUT claces text')
    ) AS t(name, args);
END;
$$;

-- Calls shaped like the server's: untyped parameters, IN and INOUT values only.
PREPARE by_mat AS SELECT * FROM sqlcon_acesso_seg($1, $2, $3, $4, $5);
PREPARE by_cpf AS SELECT * FROM sqlcon_cpf3($1, $2, $3, $4, $5);
PREPARE by_serial AS SELECT * FROM sqlcon_numserialseg($1, $2, $3, $4, $5);
PREPARE by_card AS SELECT * FROM sqlcon_bdccseg($1, $2, $3, $4, $5);
PREPARE lista AS SELECT * FROM sqlcon_lista_negra($1);
PREPARE funcmat AS SELECT * FROM sqlver_funcmat($1, $2);

SET LOCAL ROLE :"app_user";

CREATE TEMP TABLE lk AS
    SELECT 'ana'::text AS who, * FROM sqlcon_acesso_seg('000000001001', '1', '010.000.000.015', '0', '')
    UNION ALL SELECT 'bruno', * FROM sqlcon_acesso_seg('000000001002', '1', '010.000.000.015', '0', '')
    UNION ALL SELECT 'carla', * FROM sqlcon_acesso_seg('000000001003', '1', '010.000.000.015', '0', '')
    UNION ALL SELECT 'davi',  * FROM sqlcon_acesso_seg('000000001004', '1', '010.000.000.015', '0', '');
CREATE TEMP TABLE srv_mat AS EXECUTE by_mat('000000001001', '1', '010.000.000.015', '0', '');
CREATE TEMP TABLE srv_cpf AS EXECUTE by_cpf('12345678909', '1', '010.000.000.015', '0', '');
CREATE TEMP TABLE srv_serial AS EXECUTE by_serial('000004001001', '1', '010.000.000.015', '0', '');
CREATE TEMP TABLE srv_card AS EXECUTE by_card('000000001001', '1', '010.000.000.015', '0', '');
CREATE TEMP TABLE srv_unknown AS EXECUTE by_mat('000000009999', '1', '010.000.000.015', '0', '');
CREATE TEMP TABLE srv_list_eva AS EXECUTE lista('000000001005');
CREATE TEMP TABLE srv_list_unknown AS EXECUTE lista('000000009999');
CREATE TEMP TABLE srv_funcmat AS EXECUTE funcmat('000000001001', '1');

-- The demo people's records, at the positions the server reads.
DO $$
DECLARE
    c record;
    r record;
    all_day constant text := '00002359' || repeat('0', 48);
BEGIN
    FOR r IN SELECT * FROM lk LOOP
        ASSERT r.retsql = 1, format('%s: result %s', r.who, r.retsql);
        ASSERT char_length(r.registro) = 600, format('%s: record of %s', r.who, char_length(r.registro));
        ASSERT char_length(r.regisnovo) = 29 AND char_length(r.regisha) = 72,
            format('%s: Regisnovo "%s", RegisHA "%s"', r.who, r.regisnovo, r.regisha);
        ASSERT r.cposic = left(r.registro, 12), format('%s: cposic "%s"', r.who, r.cposic);
        ASSERT char_length(r.cfxaref) = 56 AND r.cfxa6 = '00000000', r.who || ': break/meal windows';
    END LOOP;

    FOR c IN SELECT * FROM (VALUES
        -- who, position, expected text
        ('ana',     0, '000000001001'),
        ('ana',    12, '001'),                        -- default group
        ('ana',    15, 'BDFHJL'),                     -- password 123456 scrambled
        ('ana',    21, '1099'),                       -- kind, situation, area level
        ('ana',    25, '001001'),                     -- group and plant of the passage
        ('ana',   227, '3112302359'),                 -- validity limit
        ('ana',   237, '0101060000' || repeat(' ', 15)), -- no passage yet
        ('ana',   262, '000101060000000'),            -- break rule off, no mark, 0 minutes
        ('ana',   305, '000000000000'),               -- no leave
        ('ana',   317, rpad('BEM-VINDA, ANA', 32) || '99999900'),
        ('ana',   357, '010000020000000000'),         -- meals allowed per window
        ('ana',   393, repeat(' ', 22)),              -- no last meal, no substitute
        ('ana',   415, '000' || repeat('0', 20)),     -- no auxiliary group
        ('ana',   484, '001001001'),                  -- Saturday, Sunday, holiday groups
        ('ana',   493, '001111000'),                  -- control flags 493-501
        ('ana',   502, repeat('0', 17)),              -- no work mark, no rest rule values
        ('ana',   519, repeat(' ', 81)),
        ('bruno',   0, '000000001002'),
        ('bruno', 495, '1'),
        ('carla', 227, '3101201800'),                 -- expired
        ('carla', 497, '1'),
        ('davi',  305, '010125311249'),               -- on leave
        ('davi',  495, '0'),                          -- no weekly window check
        ('davi',  498, '1')
    ) AS t(who, pos, expected) LOOP
        SELECT substr(l.registro, c.pos + 1, char_length(c.expected)) AS got INTO r
          FROM lk AS l WHERE l.who = c.who;
        ASSERT r.got = c.expected,
            format('%s at %s: "%s", expected "%s"', c.who, c.pos, r.got, c.expected);
    END LOOP;

    SELECT * INTO r FROM lk WHERE who = 'ana';
    ASSERT ARRAY[r.cfxadom, r.cfxaseg, r.cfxater, r.cfxaqua, r.cfxaqui, r.cfxasex, r.cfxasab]
           = array_fill(all_day, ARRAY[7]), 'ana: weekly windows';
    ASSERT r.cfxa1 = '11001330' AND r.cfxa2 = '22000200' AND r.cfxa3 = '00000000', 'ana: meal windows';
    ASSERT r.regisnovo = '000000001001' || '00' || '0' || '000000' || '0' || '000' || '0' || '2' || '99',
        format('ana: Regisnovo "%s"', r.regisnovo);
    ASSERT r.regisha = '000000001001' || repeat('010106000000', 5), format('ana: RegisHA "%s"', r.regisha);
    SELECT * INTO r FROM lk WHERE who = 'bruno';
    ASSERT ARRAY[r.cfxadom, r.cfxaseg, r.cfxater, r.cfxaqua, r.cfxaqui, r.cfxasex, r.cfxasab]
           = array_fill(repeat('0', 56), ARRAY[7]), 'bruno: weekly windows not empty';
END;
$$;

-- Server-shaped calls: the four keys find the same person; unknown is -2 with
-- every output NULL (cposic comes back as sent).
DO $$
DECLARE
    r record;
    ana text := (SELECT registro FROM lk WHERE who = 'ana');
BEGIN
    ASSERT (SELECT registro FROM srv_mat) = ana, 'matricula lookup';
    ASSERT (SELECT registro FROM srv_cpf) = ana, 'CPF lookup';
    ASSERT (SELECT registro FROM srv_serial) = ana, 'card serial lookup';
    SELECT * INTO r FROM srv_card;
    ASSERT r.retsql = 1 AND r.registro = ana AND r.regisadic = '0013112302359',
        format('card lookup: %s "%s"', r.retsql, r.regisadic);
    SELECT * INTO r FROM srv_unknown;
    ASSERT r.retsql = -2 AND num_nulls(r.registro, r.cfxadom, r.cfxasab, r.cfxaref, r.cfxa1, r.cfxa6,
                                       r.regisnovo, r.regisha) = 8 AND r.cposic = '',
        'unknown matricula';
    ASSERT (SELECT retorno FROM srv_list_eva) = 0 AND (SELECT mensagem FROM srv_list_eva) IS NOT NULL,
        'accepted list: Eva';
    ASSERT (SELECT retorno FROM srv_list_unknown) = -2, 'accepted list: unknown';
    ASSERT (SELECT nretorno FROM srv_funcmat) = 2, 'function key permission';
END;
$$;

-- Key forms, not-found and NULL inputs of the lookups.
DO $$
DECLARE
    c record;
    r record;
BEGIN
    UPDATE cartao_dados SET estado = '1' WHERE matricula = '000000001001';
    INSERT INTO cartao (nserial, matricula, ativo) VALUES (555, '000000001002', false);
    FOR c IN SELECT * FROM (VALUES
        ('mat',    '1001',            '000000001001'),
        ('mat',    ' 000000001001 ',  '000000001001'),
        ('mat',    '000000001005',    NULL),          -- only on the accepted list
        ('mat',    '000000009999',    NULL),
        ('mat',    '',                NULL),
        ('mat',    NULL,              NULL),
        ('cpf',    '012345678909',    '000000001001'),
        ('cpf',    '123.456.789-09',  '000000001001'),
        ('cpf',    '98765432100',     '000000001002'),
        ('cpf',    '000000001001',    NULL),          -- a matricula is not a CPF
        ('cpf',    '00000000000',     NULL),
        ('cpf',    NULL,              NULL),
        ('serial', '4001001',         '000000001001'),
        ('serial', '000000000555',    NULL),          -- inactive card
        ('serial', '000000000000',    NULL),
        ('serial', '99999999999999999999', NULL),
        ('card',   '000000001001',    '000000001001'),
        ('card',   '000000009999',    NULL)
    ) AS t(kind, k, expected) LOOP
        CASE c.kind
        WHEN 'mat' THEN
            SELECT retsql, registro, regisnovo, NULL::text AS regisadic INTO r
              FROM sqlcon_acesso_seg(c.k, '1', '010.000.000.015', '0', '');
        WHEN 'cpf' THEN
            SELECT retsql, registro, regisnovo, NULL::text AS regisadic INTO r
              FROM sqlcon_cpf3(c.k, '1', '010.000.000.015', '0', '');
        WHEN 'serial' THEN
            SELECT retsql, registro, regisnovo, NULL::text AS regisadic INTO r
              FROM sqlcon_numserialseg(c.k, '1', '010.000.000.015', '0', '');
        ELSE
            SELECT retsql, registro, regisnovo, regisadic INTO r
              FROM sqlcon_bdccseg(c.k, '1', '010.000.000.015', '0', '');
        END CASE;
        IF c.expected IS NULL THEN
            ASSERT r.retsql = -2 AND r.registro IS NULL AND r.regisnovo IS NULL AND r.regisadic IS NULL,
                format('%s "%s": %s, expected not found', c.kind, c.k, r.retsql);
        ELSE
            ASSERT r.retsql = 1 AND left(r.registro, 12) = c.expected,
                format('%s "%s": %s "%s"', c.kind, c.k, r.retsql, left(r.registro, 12));
            ASSERT c.kind <> 'card' OR left(r.regisadic, 1) = '1', 'card: refused card data';
        END IF;
    END LOOP;
END;
$$;

-- State and optional data reach their positions.
DO $$
DECLARE
    r record;
    reg text;
BEGIN
    INSERT INTO pessoa_estado (matricula, ult_passagem, ult_terminal, tag_fa, intervalo_marca,
                               ult_refeicao, ult_jornada, ha_entrada, ha_saida)
    VALUES ('000000001002', '2026-01-10 07:45', '010.000.000.015', '12', '2026-01-10 12:01',
            '2026-01-09 12:30', '2026-01-10 07:40', '2026-01-10 07:45:10', '2026-01-09 17:02:00');
    UPDATE pessoa SET situacao = '4', substituto = '000000001001', recusa = true, digito_final = '2',
                      intervalo_regra = true, intervalo_flag = true, intervalo_min = 45,
                      regra_descanso = true, descanso_min = 660, tolerancia1 = 5, tolerancia2 = 10,
                      regra_refeicao = true, refeicao_max_h = 2, refeicao_min_min = 30,
                      regra_extra = true, extra_min = 120, modo_refeicao = '3'
     WHERE matricula = '000000001002';
    INSERT INTO pessoa_intervalo (matricula, dia, inicio, fim) VALUES ('000000001002', 2, '12:00', '13:00');
    INSERT INTO pessoa_janela (matricula, dia, seq, inicio, fim) VALUES
        ('000000001002', 3, 2, '22:00', '06:00');
    INSERT INTO pessoa_grupo_aux (matricula, seq, grupo, inicio, fim) VALUES
        ('000000001002', 2, '002', '2026-02-01 00:00', '2026-02-28 23:59');
    INSERT INTO afastamento (matricula, inicio, fim) VALUES
        ('000000001002', '2020-01-01', '2020-01-31'),   -- over: not sent
        ('000000001002', '2048-03-01', '2048-03-31'),   -- next
        ('000000001002', '2049-01-01', '2049-01-31');
    INSERT INTO pessoa_mensagem (matricula, texto, dia, exibicoes) VALUES
        ('000000001002', 'PASSAR NO RH', '2026-03-05', 3);

    SELECT * INTO r FROM sqlcon_acesso_seg('000000001002', '1', '010.000.000.015', '0', '');
    reg := r.registro;
    ASSERT char_length(reg) = 600, 'record length with every field set';
    ASSERT substr(reg, 23, 1) = '4' AND substr(reg, 404, 12) = '000000001001', 'substitute';
    ASSERT substr(reg, 238, 25) = '1001260745010.000.000.015', format('last passage "%s"', substr(reg, 238, 25));
    ASSERT substr(reg, 263, 15) = '111001261201045', format('break data "%s"', substr(reg, 263, 15));
    ASSERT substr(reg, 306, 12) = '010348310348', format('next leave "%s"', substr(reg, 306, 12));
    ASSERT substr(reg, 318, 40) = rpad('PASSAR NO RH', 32) || '05032603', 'message, date and count';
    ASSERT substr(reg, 394, 10) = '0901261230', 'last meal';
    ASSERT substr(reg, 439, 23) = '002' || '0102260000' || '2802262359', 'auxiliary group 2';
    ASSERT substr(reg, 500, 20) = '301' || '1001260740' || '660' || '05' || '10',
        format('meal mode, rest rule and last work mark "%s"', substr(reg, 500, 20));
    ASSERT r.cfxaref = repeat('0', 8) || '12001300' || repeat('0', 40), 'break windows';
    ASSERT r.cfxater = repeat('0', 8) || '22000600' || repeat('0', 40), 'Tuesday windows';
    ASSERT r.regisnovo = '000000001002' || '0' || '1' || '2' || '002' || '030' || '1' || '120' || '1' || '2' || '12',
        format('Regisnovo "%s"', r.regisnovo);
    ASSERT r.regisha = '000000001002' || '010106000000' || '010106000000'
                       || '100126074510' || '090126170200' || '010106000000',
        format('RegisHA "%s"', r.regisha);
END;
$$;

-- Secondary lookups.
DO $$
DECLARE
    r record;
BEGIN
    INSERT INTO mensagem_diaria (matricula, dia, hora_ini, hora_fim, texto) VALUES
        ('000000001001', current_date, '08:00', '09:00', 'Retirar cracha na portaria');
    INSERT INTO lista_aceitos (matricula, validade) VALUES ('000000001006', '2020-01-01 00:00');

    ASSERT (SELECT nretorno FROM sqlver_funcmat('000000001001', 2)) = 0, 'function key without permission';
    ASSERT (SELECT nretorno FROM sqlver_funcmat('000000009999', 1)) = 0, 'function key: unknown person';
    ASSERT (SELECT nretorno FROM sqlver_funcmat(NULL, NULL)) = 0, 'function key: NULL';

    SELECT * INTO r FROM sqlver_matvei2('000000001001', '000000123456');
    ASSERT r.ret = 1 AND r.cvalidade = '3112302359' AND r.cbloqvei = '0', format('vehicle %s', r);
    UPDATE pessoa_veiculo SET bloqueado = true WHERE matricula = '000000001001';
    ASSERT (SELECT cbloqvei FROM sqlver_matvei2('000000001001', '123456')) = '1', 'vehicle blocked';
    SELECT * INTO r FROM sqlver_matvei2('000000001002', '000000123456');
    ASSERT r.ret = 0 AND r.cvalidade IS NULL AND r.cbloqvei IS NULL, 'vehicle of another person';
    ASSERT (SELECT ret FROM sqlver_matvei2('000000001001', '            ')) = 0, 'blank vehicle';

    SELECT * INTO r FROM sqlver_matplaca('000000001001');
    ASSERT r.ret = 1 AND r.cdatarec = '1001260745' AND r.cplaca = 'ABC1D23', format('plate %s', r);
    INSERT INTO placa_registro (matricula, placa, registrado_em) VALUES ('000000001001', 'XYZ9A99', '2026-01-11 08:00');
    ASSERT (SELECT cplaca FROM sqlver_matplaca('000000001001')) = 'XYZ9A99', 'latest plate';
    SELECT * INTO r FROM sqlver_matplaca('000000001002');
    ASSERT r.ret = 0 AND r.cdatarec IS NULL AND r.cplaca IS NULL, 'no plate';

    SELECT * INTO r FROM sqlver_matbmens('000000001001', '0800');
    ASSERT r.ret = 1 AND r.cmens = 'Retirar cracha na portaria', format('daily message %s', r);
    FOR r IN SELECT * FROM (VALUES ('0901'), ('0759'), ('2460'), ('abcd'), (NULL)) AS t(h) LOOP
        ASSERT (SELECT ret = 0 AND cmens IS NULL FROM sqlver_matbmens('000000001001', r.h)),
            format('daily message at "%s"', r.h);
    END LOOP;

    SELECT * INTO r FROM sqlcons_contplanta('000000001001', '001');
    ASSERT r.retorno = 1 AND r.cdatahorav = '3112301800', format('plant validity %s', r);
    SELECT * INTO r FROM sqlcons_contplanta('000000001001', '002');
    ASSERT r.retorno = 0 AND r.cdatahorav IS NULL, 'no plant validity';

    ASSERT (SELECT retorno FROM sqlcon_lista_negra('000000001006')) = -2, 'expired list entry accepted';
    ASSERT (SELECT retorno FROM sqlcon_lista_negra('1005')) = 0, 'short list key';
    ASSERT (SELECT retorno = -2 AND mensagem IS NULL FROM sqlcon_lista_negra(NULL)), 'NULL list key';
END;
$$;

-- Group, holiday and per-terminal windows.
DO $$
DECLARE
    c record;
    r record;
    all_day constant text := '00002359' || repeat('0', 48);
BEGIN
    FOR c IN SELECT * FROM (VALUES
        ('010.000.000.015', '001', 1, all_day),
        ('010.000.000.015', '999', -1, NULL),   -- group without access to the sector
        ('010.000.000.016', '001', -2, NULL),   -- terminal in no sector
        ('010.000.000.015', NULL, -1, NULL)
    ) AS t(ip, grp, ret, faixa) LOOP
        SELECT * INTO r FROM sqlgrp_set_fx_tcp(c.ip, c.grp);
        ASSERT r.retorno = c.ret AND r.cfaixa IS NOT DISTINCT FROM c.faixa,
            format('group %s at %s: %s', c.grp, c.ip, r);
    END LOOP;

    FOR c IN SELECT * FROM (VALUES
        ('251226', '001', 1), ('251226', '002', 0), ('241226', '001', 0),
        ('311126', '001', -1), ('2512', '001', -1), (NULL, '001', -1)
    ) AS t(dia, planta, ret) LOOP
        ASSERT (SELECT ret FROM sqlproc_fer2(c.dia, c.planta)) = c.ret,
            format('holiday %s at %s', c.dia, c.planta);
    END LOOP;

    ASSERT (SELECT nretorno FROM sqlexiste_tabela('MATKELVO')) = 1, 'MATKELVO exists';
    ASSERT (SELECT nretorno FROM sqlexiste_tabela('CREDLOG')) = 1, 'CREDLOG exists';

    INSERT INTO matkelvo (matricula, end_ip, dia, laces) VALUES ('000000001001', '010.000.000.015', '1', '002');
    INSERT INTO matkelvo_janela (matricula, end_ip, dia, seq, inicio, fim) VALUES
        ('000000001001', '010.000.000.015', '1', 3, '07:00', '17:00');
    FOR c IN SELECT * FROM (VALUES
        ('010.000.000.015', '81', 1, '08001200' || repeat('0', 48), '001'),   -- holiday row first
        ('010.000.000.015', '21', 1, repeat('0', 16) || '07001700' || repeat('0', 32), '002'),
        ('010.000.000.015', '11', 1, repeat('0', 16) || '07001700' || repeat('0', 32), '002'),
        ('010.000.000.015', '22', 0, NULL, NULL),
        ('010.000.000.016', '81', 0, NULL, NULL)
    ) AS t(ip, dias, ret, faixa, laces) LOOP
        SELECT * INTO r FROM sqlver_matkelvo_tcp('000000001001', c.ip, c.dias);
        ASSERT r.nretorno = c.ret AND r.cfaixa IS NOT DISTINCT FROM c.faixa
               AND r.claces IS NOT DISTINCT FROM c.laces,
            format('terminal window %s %s: %s', c.ip, c.dias, r);
    END LOOP;
END;
$$;

ROLLBACK;
\echo test_access: all checks passed
