-- ---------------------------------------------------------------------------
-- Benefits and credits.
-- ---------------------------------------------------------------------------

-- The benefit list of a terminal: 1 with its name and index, 0 and NULLs
-- when the terminal has none.
-- begin :Retorno := sqlver_lista_b_tcp ( :cEnd_Ip , :cLst:ind1 , :cInd:ind2 ) ; END ;
CREATE OR REPLACE FUNCTION sqlver_lista_b_tcp(OUT retorno integer, IN cend_ip text, OUT clst text, OUT cind text)
LANGUAGE sql STABLE
AS $$
    SELECT CASE WHEN l.indice IS NULL THEN 0 ELSE 1 END, l.nome, l.indice
      FROM (SELECT NULL::integer) AS one
      LEFT JOIN beneficio_terminal AS t ON t.end_ip = btrim(cend_ip)
      LEFT JOIN beneficio_lista AS l ON l.indice = t.indice;
$$;

-- A person's credits in a list: 1 with the count (two digits) and the
-- position text; -3 with "00" when none are left; -2 and NULLs when the
-- person is not in the list.
-- begin :Retorno := sqlcons_benef2 ( :cIndice , :cMatric , :cCreditos:ind1 , :mensagem:ind2 , :cPosic:ind3 ) ; END ;
CREATE OR REPLACE FUNCTION sqlcons_benef2(OUT retorno integer, IN cindice text, IN cmatric text,
                                          OUT ccreditos text, OUT mensagem text, OUT cposic text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    n integer;
    pos text;
BEGIN
    SELECT c.creditos, c.posicao INTO n, pos FROM beneficio_credito AS c
     WHERE c.indice = btrim(cindice) AND c.matricula = acc_mat(cmatric);
    IF NOT FOUND THEN
        retorno := -2;
        RETURN;
    END IF;
    ccreditos := lpad(least(n, 99)::text, 2, '0');
    cposic := pos;
    mensagem := '';
    retorno := CASE WHEN n > 0 THEN 1 ELSE -3 END;
END;
$$;

-- Uses one credit of the person named by the first 12 characters of
-- cregistro (the server sends the count it expects to remain after the use in
-- characters 13-14; the credit is taken here, atomically, so two terminals
-- cannot spend the same credit): 0, or -2 when the person is not in the list
-- or has no credit left. cposic is not used.
-- begin :Retorno := sqlat_tab_BENEF2 ( :cIndice , :cRegistro , :cPosic ) ; END ;
CREATE OR REPLACE FUNCTION sqlat_tab_benef2(OUT retorno integer, IN cindice text, IN cregistro text,
                                            IN cposic text)
LANGUAGE plpgsql
AS $$
BEGIN
    UPDATE beneficio_credito AS c SET creditos = c.creditos - 1
     WHERE c.indice = btrim(cindice) AND c.matricula = acc_mat(substr(coalesce(cregistro, ''), 1, 12))
       AND c.creditos > 0;
    retorno := CASE WHEN FOUND THEN 0 ELSE -2 END;
END;
$$;

-- A debtor record (55 characters). 0; a record that is there already is
-- kept once. Any other length is refused with an error.
-- begin :Ret := sqlbloco_col_dev_tcp ( :cReg ) ; COMMIT ; END ;
CREATE OR REPLACE FUNCTION sqlbloco_col_dev_tcp(OUT ret integer, IN creg text)
LANGUAGE plpgsql
AS $$
BEGIN
    IF creg IS NULL OR char_length(creg) <> 55 THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('debtor record of %s characters, 55 expected',
                             coalesce(char_length(creg)::text, 'NULL'));
    END IF;
    INSERT INTO devedor (registro, matricula, end_ip, lista, situacao, data_hora)
    VALUES (creg, substr(creg, 1, 12), substr(creg, 25, 15), rtrim(substr(creg, 40, 15)), substr(creg, 55, 1),
            pas_data_hora(substr(creg, 13, 10)))
    ON CONFLICT (registro) DO NOTHING;
    ret := 0;
END;
$$;

-- ---- Smartcard collections --------------------------------------------------
-- One field record of a collection (82 characters: serial number, identifier,
-- field code, field value): kept as it came.
CREATE OR REPLACE FUNCTION sqlbloco_pend_smart_tcp2(OUT ret integer, IN creg text, IN ntip integer,
                                                    IN cendip text)
LANGUAGE plpgsql
AS $$
BEGIN
    IF creg IS NULL OR length(creg) <> 82 OR ntip NOT IN (0, 1) THEN
        ret := -1;
        RETURN;
    END IF;
    INSERT INTO coleta_smart (end_ip, tipo, registro) VALUES (cendip, ntip, creg);
    ret := 0;
END;
$$;

-- One backup record of a collection (69 characters; the terminal's address at 28-42).
CREATE OR REPLACE FUNCTION sqlbloco_backup_smart_tcp2(OUT ret integer, IN creg text)
LANGUAGE plpgsql
AS $$
BEGIN
    IF creg IS NULL OR length(creg) <> 69 THEN
        ret := -1;
        RETURN;
    END IF;
    INSERT INTO coleta_smart (end_ip, tipo, registro) VALUES (substr(creg, 28, 15), 9, creg);
    ret := 0;
END;
$$;
