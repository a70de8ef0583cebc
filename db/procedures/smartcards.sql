-- ==== Smartcards ====

-- The card data of a person as the person lookup places it at position 519
-- of the access record (81 characters; spaces when the person has no card):
-- 519 counter, 521 control date-time, 531 terminal, 546 value 20, 548 value
-- 18, 550 meal band (3 digits), 553 meal date-time, 563 status, 564 group,
-- 567 work-day control '1'/'0', 568 settings, 570 '1' card data present.
CREATE OR REPLACE FUNCTION acc_smart(p_mat text) RETURNS text
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    c smart_cartao%ROWTYPE;
BEGIN
    SELECT * INTO c FROM smart_cartao AS x WHERE x.matricula = p_mat;
    IF NOT FOUND THEN
        RETURN repeat(' ', 81);
    END IF;
    RETURN rpad(c.contador || c.controle || rpad(c.end_ip, 15) || c.valor20 || c.valor18
                || lpad(c.faixa::text, 3, '0') || c.refeicao || c.status || c.grupo
                || CASE WHEN c.jornada THEN '1' ELSE '0' END || c.ajustes || '1', 81);
END;
$$;

-- DDMMYYHHMMSS (12 characters) as a timestamp; NULL when it is no date or
-- the lookup's "no mark" text.
CREATE OR REPLACE FUNCTION smart_marca(t text) RETURNS timestamp
LANGUAGE plpgsql IMMUTABLE
AS $$
BEGIN
    IF t IS NULL OR t !~ '^[0-9]{12}$' OR t = '010106000000' THEN   -- '010106000000': no mark
        RETURN NULL;
    END IF;
    RETURN make_timestamp(CASE WHEN substr(t, 5, 2)::int <= 50 THEN 2000 ELSE 1900 END + substr(t, 5, 2)::int,
                          substr(t, 3, 2)::int, substr(t, 1, 2)::int, substr(t, 7, 2)::int,
                          substr(t, 9, 2)::int, substr(t, 11, 2)::int);
EXCEPTION WHEN datetime_field_overflow OR invalid_parameter_value THEN
    RETURN NULL;
END;
$$;

-- A card passage moved the card data forward: cregistro is the 62-character
-- card record (0 matricula, 12 counter, 14 "000", 17 control date, 23
-- control time, 27 terminal, 42 value 20, 44 value 18, 46 meal date-time, 56
-- status, 57 group, 60 settings), cregdh the five 12-character work-day
-- fields (the fourth the start, the fifth the end of the work day), nfaixa
-- the meal band and ntipo the update flags (1 control, 2 meal, 4 work day).
-- 0 stored; -2 the person has no card data; -3 the card data is being
-- changed by another call (try again). A malformed record raises an error.
-- begin :Retorno := sqlat_dados_smartseg ( :cRegistro , :cRegdh , :nFaixa , :nTipo ) ; END ;
CREATE OR REPLACE FUNCTION sqlat_dados_smartseg(OUT retorno integer, IN cregistro text, IN cregdh text,
                                                IN nfaixa integer, IN ntipo integer)
LANGUAGE plpgsql
AS $$
DECLARE
    m text;
    r text;
BEGIN
    IF cregistro IS NULL OR char_length(cregistro) <> 62 OR ntipo IS NULL OR ntipo NOT BETWEEN 0 AND 7
       OR substr(cregistro, 18, 10) !~ '^[0-9]{10}$' OR substr(cregistro, 47, 10) !~ '^[0-9]{10}$'
       OR substr(cregistro, 57, 1) !~ '^[0-9]$' OR coalesce(nfaixa, -1) NOT BETWEEN 0 AND 255 THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('card record "%s" with flags %s', coalesce(cregistro, 'NULL'),
                             coalesce(ntipo::text, 'NULL'));
    END IF;
    r := cregistro;
    m := substr(r, 1, 12);
    BEGIN
        PERFORM 1 FROM smart_cartao AS c WHERE c.matricula = m FOR UPDATE NOWAIT;
    EXCEPTION WHEN lock_not_available THEN
        retorno := -3;
        RETURN;
    END;
    IF NOT FOUND THEN
        retorno := -2;
        RETURN;
    END IF;
    IF ntipo & 3 <> 0 THEN
        UPDATE smart_cartao AS c
           SET contador = substr(r, 13, 2), controle = substr(r, 18, 10), end_ip = rtrim(substr(r, 28, 15)),
               valor20 = substr(r, 43, 2), valor18 = substr(r, 45, 2), faixa = nfaixa,
               refeicao = substr(r, 47, 10), status = substr(r, 57, 1), grupo = substr(r, 58, 3),
               atualizado_em = now()
         WHERE c.matricula = m;
    END IF;
    IF ntipo & 4 <> 0 AND cregdh IS NOT NULL AND char_length(cregdh) = 60 THEN
        INSERT INTO pessoa_estado AS e (matricula, ha_entrada, ha_saida)
        VALUES (m, smart_marca(substr(cregdh, 37, 12)), smart_marca(substr(cregdh, 49, 12)))
        ON CONFLICT (matricula) DO UPDATE
            SET ha_entrada = coalesce(excluded.ha_entrada, e.ha_entrada),
                ha_saida = coalesce(excluded.ha_saida, e.ha_saida);
    END IF;
    retorno := 0;
END;
$$;

-- The pending changes of a card (identificador: the card identifier, its
-- first 14 characters count): 1 with the serial number, the field list and
-- the value list of the oldest open change, which is marked sent; 0 and NULL
-- outputs when the card has none.
-- begin :nRetorno := sqller_atusmart2 ( :identificador , :nSerial:ind1 , :rescampos:ind2 , :resvalores:ind3 ) ; END ;
CREATE OR REPLACE FUNCTION sqller_atusmart2(OUT nretorno integer, IN identificador text, OUT nserial text,
                                            OUT rescampos text, OUT resvalores text)
LANGUAGE plpgsql
AS $$
DECLARE
    a smart_atu%ROWTYPE;
BEGIN
    nretorno := 0;
    SELECT * INTO a FROM smart_atu AS x
     WHERE x.ident = left(coalesce(identificador, ''), 14) AND x.st IN ('1', '2')
     ORDER BY x.id LIMIT 1 FOR UPDATE;
    IF NOT FOUND THEN
        RETURN;
    END IF;
    UPDATE smart_atu SET st = '2', enviado_em = now() WHERE id = a.id;
    nretorno := 1;
    nserial := a.nserial::text;
    rescampos := a.campos;
    resvalores := a.valores;
END;
$$;

-- A card report: the 53-character record (0 identifier, 14 serial, 24 date,
-- 30 time, 34 terminal, 49 "00", 51 "00") stored with its kind; answers the
-- stored row. A malformed record raises an error.
CREATE OR REPLACE FUNCTION smart_relata(creg text, ctipo text, nlivre integer) RETURNS bigint
LANGUAGE plpgsql
AS $$
DECLARE
    v_id bigint;
BEGIN
    IF creg IS NULL OR char_length(creg) <> 53 OR substr(creg, 15, 10) !~ '^[0-9]{10}$' THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('card report "%s"', coalesce(creg, 'NULL'));
    END IF;
    INSERT INTO smart_relato (tipo, registro, ident, nserial, data, hora, end_ip, livre)
    VALUES (ctipo, creg, substr(creg, 1, 14), substr(creg, 15, 10)::bigint, substr(creg, 25, 6),
            substr(creg, 31, 4), substr(creg, 35, 15), nlivre)
    RETURNING id INTO v_id;
    RETURN v_id;
END;
$$;

-- The terminal updated the card: the changes sent to it are confirmed.
-- begin :Ret := sqlsm_atualizado ( :cReg , :nLivre ) ; END ;
CREATE OR REPLACE FUNCTION sqlsm_atualizado(OUT ret integer, IN creg text, IN nlivre integer)
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM smart_relata(creg, 'atualizado', nlivre);
    UPDATE smart_atu
       SET st = '0', confirmado_em = now(), livre = nlivre, end_ip = substr(creg, 35, 15)
     WHERE ident = substr(creg, 1, 14) AND st = '2';
    ret := 0;
END;
$$;

-- The terminal cleaned the card's pending data: as an update without a free count.
-- begin :Ret := sqlins_limpatusmart ( :cReg ) ; END ;
CREATE OR REPLACE FUNCTION sqlins_limpatusmart(OUT ret integer, IN creg text)
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM smart_relata(creg, 'limpeza', NULL);
    UPDATE smart_atu
       SET st = '0', confirmado_em = now(), end_ip = substr(creg, 35, 15)
     WHERE ident = substr(creg, 1, 14) AND st = '2';
    ret := 0;
END;
$$;

-- The card's pending data expired at the terminal: every open change of the
-- card is closed as expired.
-- begin :Ret := sqlins_expireatusmart ( :cReg ) ; END ;
CREATE OR REPLACE FUNCTION sqlins_expireatusmart(OUT ret integer, IN creg text)
LANGUAGE plpgsql
AS $$
BEGIN
    PERFORM smart_relata(creg, 'expirado', NULL);
    UPDATE smart_atu SET st = 'X', end_ip = substr(creg, 35, 15)
     WHERE ident = substr(creg, 1, 14) AND st IN ('1', '2');
    ret := 0;
END;
$$;
