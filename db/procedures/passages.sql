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
