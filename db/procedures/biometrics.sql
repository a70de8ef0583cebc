-- ---------------------------------------------------------------------------
-- Fingerprint templates.
-- ---------------------------------------------------------------------------

-- The template table of a technology number (1 handkey ... 5 tsi1).
CREATE OR REPLACE FUNCTION dig_tabela(tec integer)
RETURNS text
LANGUAGE sql IMMUTABLE
AS $$
    SELECT (ARRAY['digital_handkey', 'digital_veri', 'digital_omok', 'digital_sagem', 'digital_tsi1'])[tec];
$$;

-- The technology number of a terminal's template technology character.
CREATE OR REPLACE FUNCTION dig_tecnologia(ctec text)
RETURNS integer
LANGUAGE sql IMMUTABLE
AS $$
    SELECT CASE ctec WHEN '1' THEN 1 WHEN '2' THEN 2 WHEN '3' THEN 2 WHEN '4' THEN 3 WHEN '5' THEN 3
                     WHEN '6' THEN 4 WHEN '7' THEN 4 WHEN '8' THEN 5 ELSE 0 END;
$$;

-- Stores one enrolled template: 0; -1 the person is unknown; -2 the pieces
-- do not make a template of the technology (upper-case hexadecimal of the
-- enrolled size); -3 a template type other than 0 (titular), 1 (alternate)
-- or, for omok, sagem and tsi1, 2 (duress).
CREATE OR REPLACE FUNCTION dig_grava(tec integer, cmatric text, p_modelo text, p_nivel text, p_chave integer,
                                     p_tipo integer, p_dedo text)
RETURNS integer
LANGUAGE plpgsql
AS $$
DECLARE
    tamanho integer := (ARRAY[9, 348, 413, 320, 384])[tec];
    v_slot text;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pessoa AS p WHERE p.matricula = cmatric) THEN
        RETURN -1;
    END IF;
    IF p_modelo IS NULL OR char_length(p_modelo) <> 2 * tamanho OR p_modelo !~ '^[0-9A-F]*$' THEN
        RETURN -2;
    END IF;
    IF tec = 1 THEN
        INSERT INTO digital_handkey AS d (matricula, slot, modelo, nivel) VALUES (cmatric, 'T', p_modelo, p_nivel)
        ON CONFLICT (matricula, slot) DO UPDATE SET modelo = excluded.modelo, nivel = excluded.nivel,
                                                    gravado_em = now();
        RETURN 0;
    END IF;
    v_slot := CASE WHEN p_tipo = 0 THEN 'T' WHEN p_tipo = 1 THEN 'A' WHEN p_tipo = 2 AND tec >= 3 THEN 'C' END;
    IF v_slot IS NULL THEN
        RETURN -3;
    END IF;
    EXECUTE format('INSERT INTO %I AS d (matricula, slot, modelo, nivel, tipo_chave, tipo_templ, dedo) '
                   'VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (matricula, slot) DO UPDATE SET '
                   'modelo = excluded.modelo, nivel = excluded.nivel, tipo_chave = excluded.tipo_chave, '
                   'tipo_templ = excluded.tipo_templ, dedo = excluded.dedo, gravado_em = now()', dig_tabela(tec))
        USING cmatric, v_slot, p_modelo, p_nivel, coalesce(p_chave, 0), p_tipo, coalesce(p_dedo, '01');
    RETURN 0;
END;
$$;

-- begin :nRetorno := sqlatualiza_handkey_digital ( :cMatric , :cTempl1 , :cNivel ) ; END ;
CREATE OR REPLACE FUNCTION sqlatualiza_handkey_digital(OUT nretorno integer, IN cmatric text, IN ctempl1 text,
                                                       IN cnivel text)
LANGUAGE sql
AS $$ SELECT dig_grava(1, cmatric, ctempl1, cnivel, 0, 0, '01'); $$;

-- begin :nRetorno := sqlatu_VERI_TARVO ( :cMatric , :nTipoChave , :cTempl1 , ... , :cTempl5 ) ; END ;
CREATE OR REPLACE FUNCTION sqlatu_veri_tarvo(OUT nretorno integer, IN cmatric text, IN ntipochave integer,
                                             IN ctempl1 text, IN ctempl2 text, IN ctempl3 text, IN ctempl4 text,
                                             IN ntipotempl integer, IN cnumdedo text, IN cnivel text,
                                             IN ctempl5 text)
LANGUAGE sql
AS $$ SELECT dig_grava(2, cmatric, ctempl1 || ctempl2 || ctempl3 || ctempl4 || ctempl5, cnivel, ntipochave,
                       ntipotempl, cnumdedo); $$;

-- begin :nRetorno := SQLATU_GEOMOK_TARVO ( ... , :cTempl5 , :cTempl6 ) ; END ;
CREATE OR REPLACE FUNCTION sqlatu_geomok_tarvo(OUT nretorno integer, IN cmatric text, IN ntipochave integer,
                                               IN ctempl1 text, IN ctempl2 text, IN ctempl3 text, IN ctempl4 text,
                                               IN ntipotempl integer, IN cnumdedo text, IN cnivel text,
                                               IN ctempl5 text, IN ctempl6 text)
LANGUAGE sql
AS $$ SELECT dig_grava(3, cmatric, ctempl1 || ctempl2 || ctempl3 || ctempl4 || ctempl5 || ctempl6, cnivel,
                       ntipochave, ntipotempl, cnumdedo); $$;

-- begin :nRetorno := sqlatu_sagem_tarvo ( ... , :cNivel ) ; END ;
CREATE OR REPLACE FUNCTION sqlatu_sagem_tarvo(OUT nretorno integer, IN cmatric text, IN ntipochave integer,
                                              IN ctempl1 text, IN ctempl2 text, IN ctempl3 text, IN ctempl4 text,
                                              IN ntipotempl integer, IN cnumdedo text, IN cnivel text)
LANGUAGE sql
AS $$ SELECT dig_grava(4, cmatric, ctempl1 || ctempl2 || ctempl3 || ctempl4, cnivel, ntipochave, ntipotempl,
                       cnumdedo); $$;

-- begin :nRetorno := sqlatu_tsi1_tarvo ( ... , :cTempl5 , :nTipoTempl , :cNumDedo , :cNivel ) ; END ;
CREATE OR REPLACE FUNCTION sqlatu_tsi1_tarvo(OUT nretorno integer, IN cmatric text, IN ntipochave integer,
                                             IN ctempl1 text, IN ctempl2 text, IN ctempl3 text, IN ctempl4 text,
                                             IN ctempl5 text, IN ntipotempl integer, IN cnumdedo text,
                                             IN cnivel text)
LANGUAGE sql
AS $$ SELECT dig_grava(5, cmatric, ctempl1 || ctempl2 || ctempl3 || ctempl4 || ctempl5, cnivel, ntipochave,
                       ntipotempl, cnumdedo); $$;

-- A person's templates of a technology: titular, alternate, duress (NULL
-- when absent) and the level (of the titular, else of the alternate).
CREATE OR REPLACE FUNCTION dig_consulta(tec integer, cmatric text,
                                        OUT tit text, OUT alt text, OUT coa text, OUT nivel text)
LANGUAGE plpgsql
AS $$
BEGIN
    EXECUTE format('SELECT max(modelo) FILTER (WHERE slot = ''T''), max(modelo) FILTER (WHERE slot = ''A''), '
                   'max(modelo) FILTER (WHERE slot = ''C''), '
                   'coalesce(max(nivel) FILTER (WHERE slot = ''T''), max(nivel) FILTER (WHERE slot = ''A'')) '
                   'FROM %I WHERE matricula = $1', dig_tabela(tec))
        INTO tit, alt, coa, nivel USING btrim(cmatric);
END;
$$;

-- Piece k (1-6) of a template text: 160 characters, NULL past its end.
CREATE OR REPLACE FUNCTION dig_pedaco(modelo text, k integer)
RETURNS text
LANGUAGE sql IMMUTABLE
AS $$ SELECT nullif(substr(modelo, 160 * (k - 1) + 1, 160), ''); $$;

-- The lookup result: 0 both, 1 titular only, 2 alternate only, 3 none.
CREATE OR REPLACE FUNCTION dig_resultado(tit text, alt text)
RETURNS integer
LANGUAGE sql IMMUTABLE
AS $$
    SELECT CASE WHEN tit IS NOT NULL AND alt IS NOT NULL THEN 0 WHEN tit IS NOT NULL THEN 1
                WHEN alt IS NOT NULL THEN 2 ELSE 3 END;
$$;

-- begin :RetSql := sqlcon_handkey_tcp2 ( :cMatric , :cTipTerm , :cTemplTit1:ind1 ) ; END ;
-- 0 and the template, or 1 and NULL.
CREATE OR REPLACE FUNCTION sqlcon_handkey_tcp2(OUT retsql integer, IN cmatric text, IN ctipterm text,
                                               OUT ctempltit1 text)
LANGUAGE plpgsql
AS $$
DECLARE
    c record;
BEGIN
    SELECT * INTO c FROM dig_consulta(1, cmatric);
    ctempltit1 := c.tit;
    retsql := CASE WHEN c.tit IS NULL THEN 1 ELSE 0 END;
END;
$$;

-- begin :RetSql := sqlcon_veri_digital_tcp7 ( :cMatric , :cTipTerm , tit 1-4, alt 1-4, tit 5, alt 5,
-- :cNivAux , :mensagem ) ; END ;
CREATE OR REPLACE FUNCTION sqlcon_veri_digital_tcp7(
    OUT retsql integer, IN cmatric text, IN ctipterm text,
    OUT ctempltit1 text, OUT ctempltit2 text, OUT ctempltit3 text, OUT ctempltit4 text,
    OUT ctemplalt1 text, OUT ctemplalt2 text, OUT ctemplalt3 text, OUT ctemplalt4 text,
    OUT ctempltit5 text, OUT ctemplalt5 text, OUT cnivaux text, OUT mensagem text)
LANGUAGE plpgsql
AS $$
DECLARE
    c record;
BEGIN
    SELECT * INTO c FROM dig_consulta(2, cmatric);
    retsql := dig_resultado(c.tit, c.alt);
    ctempltit1 := dig_pedaco(c.tit, 1); ctempltit2 := dig_pedaco(c.tit, 2);
    ctempltit3 := dig_pedaco(c.tit, 3); ctempltit4 := dig_pedaco(c.tit, 4);
    ctempltit5 := dig_pedaco(c.tit, 5);
    ctemplalt1 := dig_pedaco(c.alt, 1); ctemplalt2 := dig_pedaco(c.alt, 2);
    ctemplalt3 := dig_pedaco(c.alt, 3); ctemplalt4 := dig_pedaco(c.alt, 4);
    ctemplalt5 := dig_pedaco(c.alt, 5);
    cnivaux := c.nivel;
    mensagem := NULL;
END;
$$;

-- The six-piece lookups of omok, sagem (both with the level) and tsi1.
CREATE OR REPLACE FUNCTION dig_consulta6(tec integer, cmatric text,
    OUT retsql integer,
    OUT ctempltit1 text, OUT ctempltit2 text, OUT ctempltit3 text, OUT ctempltit4 text,
    OUT ctemplalt1 text, OUT ctemplalt2 text, OUT ctemplalt3 text, OUT ctemplalt4 text,
    OUT ctempltit5 text, OUT ctemplalt5 text, OUT ctempltit6 text, OUT ctemplalt6 text,
    OUT cnivaux text)
LANGUAGE plpgsql
AS $$
DECLARE
    c record;
BEGIN
    c := dig_consulta(tec, cmatric);
    retsql := dig_resultado(c.tit, c.alt);
    ctempltit1 := dig_pedaco(c.tit, 1); ctempltit2 := dig_pedaco(c.tit, 2);
    ctempltit3 := dig_pedaco(c.tit, 3); ctempltit4 := dig_pedaco(c.tit, 4);
    ctempltit5 := dig_pedaco(c.tit, 5); ctempltit6 := dig_pedaco(c.tit, 6);
    ctemplalt1 := dig_pedaco(c.alt, 1); ctemplalt2 := dig_pedaco(c.alt, 2);
    ctemplalt3 := dig_pedaco(c.alt, 3); ctemplalt4 := dig_pedaco(c.alt, 4);
    ctemplalt5 := dig_pedaco(c.alt, 5); ctemplalt6 := dig_pedaco(c.alt, 6);
    cnivaux := c.nivel;
END;
$$;

CREATE OR REPLACE FUNCTION sqlcon_omok_digital_tcp7(
    OUT retsql integer, IN cmatric text, IN ctipterm text,
    OUT ctempltit1 text, OUT ctempltit2 text, OUT ctempltit3 text, OUT ctempltit4 text,
    OUT ctemplalt1 text, OUT ctemplalt2 text, OUT ctemplalt3 text, OUT ctemplalt4 text,
    OUT ctempltit5 text, OUT ctemplalt5 text, OUT ctempltit6 text, OUT ctemplalt6 text,
    OUT cnivaux text, OUT mensagem text)
LANGUAGE sql
AS $$ SELECT d.*, NULL::text FROM dig_consulta6(3, cmatric) AS d; $$;

CREATE OR REPLACE FUNCTION sqlcon_sagem_digital4(
    OUT retsql integer, IN cmatric text, IN ctipterm text,
    OUT ctempltit1 text, OUT ctempltit2 text, OUT ctempltit3 text, OUT ctempltit4 text,
    OUT ctemplalt1 text, OUT ctemplalt2 text, OUT ctemplalt3 text, OUT ctemplalt4 text,
    OUT ctempltit5 text, OUT ctemplalt5 text, OUT ctempltit6 text, OUT ctemplalt6 text,
    OUT cnivaux text, OUT mensagem text)
LANGUAGE sql
AS $$ SELECT d.*, NULL::text FROM dig_consulta6(4, cmatric) AS d; $$;

CREATE OR REPLACE FUNCTION sqlcon_tsi1_digital(
    OUT retsql integer, IN cmatric text, IN ctipterm text,
    OUT ctempltit1 text, OUT ctempltit2 text, OUT ctempltit3 text, OUT ctempltit4 text,
    OUT ctemplalt1 text, OUT ctemplalt2 text, OUT ctemplalt3 text, OUT ctemplalt4 text,
    OUT ctempltit5 text, OUT ctemplalt5 text, OUT ctempltit6 text, OUT ctemplalt6 text,
    OUT mensagem text)
LANGUAGE sql
AS $$
    SELECT d.retsql, d.ctempltit1, d.ctempltit2, d.ctempltit3, d.ctempltit4, d.ctemplalt1, d.ctemplalt2,
           d.ctemplalt3, d.ctemplalt4, d.ctempltit5, d.ctemplalt5, d.ctempltit6, d.ctemplalt6, NULL::text
      FROM dig_consulta6(5, cmatric) AS d;
$$;

-- Duress templates: 1 and the pieces, or 0 and NULL.
CREATE OR REPLACE FUNCTION sqlcon_coacao_omok(OUT retcoa integer, IN cmatric text,
    OUT ctemplcoa1 text, OUT ctemplcoa2 text, OUT ctemplcoa3 text, OUT ctemplcoa4 text, OUT ctemplcoa5 text,
    OUT ctemplcoa6 text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN c.coa IS NULL THEN 0 ELSE 1 END, dig_pedaco(c.coa, 1), dig_pedaco(c.coa, 2),
           dig_pedaco(c.coa, 3), dig_pedaco(c.coa, 4), dig_pedaco(c.coa, 5), dig_pedaco(c.coa, 6)
      FROM dig_consulta(3, cmatric) AS c;
$$;

CREATE OR REPLACE FUNCTION sqlcon_coacao_sagem(OUT retcoa integer, IN cmatric text,
    OUT ctemplcoa1 text, OUT ctemplcoa2 text, OUT ctemplcoa3 text, OUT ctemplcoa4 text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN c.coa IS NULL THEN 0 ELSE 1 END, dig_pedaco(c.coa, 1), dig_pedaco(c.coa, 2),
           dig_pedaco(c.coa, 3), dig_pedaco(c.coa, 4)
      FROM dig_consulta(4, cmatric) AS c;
$$;

CREATE OR REPLACE FUNCTION sqlcon_coacao_tsi1(OUT retcoa integer, IN cmatric text,
    OUT ctemplcoa1 text, OUT ctemplcoa2 text, OUT ctemplcoa3 text, OUT ctemplcoa4 text, OUT ctemplcoa5 text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN c.coa IS NULL THEN 0 ELSE 1 END, dig_pedaco(c.coa, 1), dig_pedaco(c.coa, 2),
           dig_pedaco(c.coa, 3), dig_pedaco(c.coa, 4), dig_pedaco(c.coa, 5)
      FROM dig_consulta(5, cmatric) AS c;
$$;

-- The person's message for the "y" reply: 1 and the text, or 0 and NULL.
-- begin :nRetMens := sqlver_mensagem ( :cMatric , :cMens:ind1 ) ; END ;
CREATE OR REPLACE FUNCTION sqlver_mensagem(OUT nretmens integer, IN cmatric text, OUT cmens text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN m.texto IS NULL THEN 0 ELSE 1 END, m.texto
      FROM (SELECT NULL::integer) AS one
      LEFT JOIN pessoa_mensagem AS m ON m.matricula = btrim(cmatric);
$$;

-- Template levels: 0 and the level, or 1 and NULL without a template.
CREATE OR REPLACE FUNCTION sqlident_niv_template_tcp(OUT retorno integer, IN cmatric text, OUT cniv text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN c.nivel IS NULL THEN 1 ELSE 0 END, c.nivel FROM dig_consulta(1, cmatric) AS c;
$$;
CREATE OR REPLACE FUNCTION sqlident_veri_niv_template_tcp(OUT retorno integer, IN cmatric text, OUT cniv text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN c.nivel IS NULL THEN 1 ELSE 0 END, c.nivel FROM dig_consulta(2, cmatric) AS c;
$$;

-- The terminal's biometric level: 0 and the level, or 1 and NULL.
-- begin :Retorno := sqlnivel_geomoksag ( :cEnd_Ip , :cBB , :cKelvo , :cBio:ind1 ) ; END ;
CREATE OR REPLACE FUNCTION sqlnivel_geomoksag(OUT retorno integer, IN cend_ip text, IN cbb text, IN ckelvo text,
                                              OUT cbio text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN b.nivel IS NULL THEN 1 ELSE 0 END, b.nivel
      FROM (SELECT NULL::integer) AS one
      LEFT JOIN terminal_biometria AS b ON b.end_ip = cend_ip;
$$;

-- Automatic load generation: every terminal with a template technology gets
-- an entry for each person with templates of that technology that were never
-- loaded there, changed since, or failed; terminals with waiting entries are
-- marked in dig002.
-- Every server of the site calls it on its own timer; one generation per
-- period serves them all: a call does nothing while another generation runs,
-- or when one was made since this caller's previous call (so the caller that
-- generated last keeps generating, once per its period, and another takes
-- over when it stops). A caller's first call generates, unless the last
-- generation's caller is not yet due again (its period: the time between its
-- last two calls; after its first call only, taken as not yet due): servers
-- started together, or one started beside a running one, do not generate
-- twice in a period. Such a caller generates at its next call when nobody
-- did meanwhile.
-- begin p_gerdigital3 ; END ;
CREATE OR REPLACE FUNCTION p_gerdigital3()
RETURNS void
LANGUAGE plpgsql
AS $$
DECLARE
    t record;
    v_me     text := current_setting('application_name');
    v_now    timestamptz := clock_timestamp();
    v_prev   timestamptz;
    v_last   timestamptz;
    v_period interval;
BEGIN
    IF NOT pg_try_advisory_xact_lock(hashtext('p_gerdigital3')) THEN
        RETURN;
    END IF;
    SELECT g.chamada INTO v_prev FROM dig_geracao AS g WHERE g.caller = v_me;
    SELECT g.gerada, g.chamada - g.anterior INTO v_last, v_period
      FROM dig_geracao AS g WHERE g.gerada IS NOT NULL ORDER BY g.gerada DESC LIMIT 1;
    INSERT INTO dig_geracao AS g (caller, chamada) VALUES (v_me, v_now)
    ON CONFLICT (caller) DO UPDATE SET chamada = excluded.chamada, anterior = g.chamada;
    IF v_prev IS NULL THEN
        IF v_last IS NOT NULL AND (v_period IS NULL OR v_now < v_last + v_period) THEN
            RETURN;
        END IF;
    ELSIF v_last > v_prev THEN
        RETURN;
    END IF;
    UPDATE dig_geracao SET gerada = v_now WHERE caller = v_me;
    FOR t IN SELECT end_ip, dig_tecnologia(substr(config, 5, 1)) AS tec FROM terminal
              WHERE dig_tecnologia(substr(config, 5, 1)) > 0 LOOP
        EXECUTE format(
            'INSERT INTO dig_carga AS c (end_ip, matricula, st) '
            'SELECT $1, d.matricula, ''1'' FROM %1$I AS d GROUP BY d.matricula '
            'ON CONFLICT (end_ip, matricula) DO UPDATE SET st = ''1'', gerado_em = now() '
            'WHERE c.st = ''2'' OR (c.st = ''0'' AND (c.carregado_em IS NULL OR c.carregado_em < '
            '(SELECT max(x.gravado_em) FROM %1$I AS x WHERE x.matricula = c.matricula)))',
            dig_tabela(t.tec)) USING t.end_ip;
    END LOOP;
    INSERT INTO dig002 AS d (end_ip, status)
    SELECT DISTINCT c.end_ip, '1' FROM dig_carga AS c WHERE c.st = '1'
    ON CONFLICT (end_ip) DO UPDATE SET status = '1';
END;
$$;

-- A terminal's waiting entries: their number and their matriculas (12
-- characters each, at most 116), or 0 and NULL (also for a server that does
-- not hold the terminal).
-- begin :RetSql := sqller_comldig2 ( :nome , :cListaMat:ind1 ) ; END ;
CREATE OR REPLACE FUNCTION sqller_comldig2(OUT retsql integer, IN nome text, OUT clistamat text)
LANGUAGE sql
AS $$
    SELECT count(*)::integer, string_agg(e.matricula, '' ORDER BY e.matricula)
      FROM (SELECT c.matricula FROM dig_carga AS c WHERE c.end_ip = nome AND c.st = '1' AND lease_held(nome)
             ORDER BY c.matricula LIMIT 116) AS e;
$$;

-- Marks one entry: '0' loaded, '2' failed. 0, or -1 for an unknown entry or
-- status.
-- begin :Ret := sqlload_listadig2 ( :cMatric , :cEndip , :cStatus ) ; END ;
CREATE OR REPLACE FUNCTION sqlload_listadig2(OUT ret integer, IN cmatric text, IN cendip text, IN cstatus text)
LANGUAGE plpgsql
AS $$
BEGIN
    IF cstatus NOT IN ('0', '2') THEN
        ret := -1;
        RETURN;
    END IF;
    UPDATE dig_carga AS c
       SET st = cstatus, carregado_em = CASE WHEN cstatus = '0' THEN now() ELSE c.carregado_em END
     WHERE c.end_ip = cendip AND c.matricula = cmatric;
    ret := CASE WHEN FOUND THEN 0 ELSE -1 END;
END;
$$;

-- Closes a terminal's load: '0' done, '3' failed, '1' still pending (the
-- failed entries wait again at once). The terminal stays marked in dig002
-- while it has waiting entries (a list longer than one load). 0, or -1 for
-- another status.
-- begin :Ret := sqlfim_Ldig ( :cEndip , :cStatus ) ; END ;
CREATE OR REPLACE FUNCTION sqlfim_ldig(OUT ret integer, IN cendip text, IN cstatus text)
LANGUAGE plpgsql
AS $$
BEGIN
    IF cstatus NOT IN ('0', '1', '3') THEN
        ret := -1;
        RETURN;
    END IF;
    INSERT INTO dig_fim (end_ip, status) VALUES (cendip, cstatus);
    IF cstatus = '1' THEN
        UPDATE dig_carga AS c SET st = '1' WHERE c.end_ip = cendip AND c.st = '2';
    END IF;
    UPDATE dig002 AS d
       SET status = CASE WHEN EXISTS (SELECT 1 FROM dig_carga AS c WHERE c.end_ip = cendip AND c.st = '1')
                         THEN '1' ELSE '0' END
     WHERE d.end_ip = cendip;
    ret := 0;
END;
$$;
