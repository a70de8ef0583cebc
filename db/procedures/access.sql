-- The terminal's configuration with the event date (DDMMYY): 2 when the date
-- is a holiday at the terminal's plant, 1 otherwise, 0 and NULL when the
-- terminal is not configured.
CREATE OR REPLACE FUNCTION sqlcons_term_fer_tcp718(OUT retorno integer, IN cend_ip text, IN cdatafer text,
                                                   OUT cbuf text)
LANGUAGE plpgsql
AS $$
DECLARE
    event_day date;
BEGIN
    SELECT t.config INTO cbuf FROM terminal t WHERE t.end_ip = cend_ip;
    IF cbuf IS NULL THEN
        retorno := 0;
        RETURN;
    END IF;
    retorno := 1;
    IF cdatafer ~ '^[0-9]{6}$' THEN
        BEGIN
            event_day := to_date(cdatafer, 'DDMMYY');
        EXCEPTION WHEN others THEN
            event_day := NULL;
        END;
        IF event_day IS NOT NULL AND EXISTS (SELECT 1 FROM feriado f
                                             WHERE f.plant = substr(cbuf, 6, 3) AND f.day = event_day) THEN
            retorno := 2;
        END IF;
    END IF;
END;
$$;

-- The terminal's configuration without a date: 1, or 0 and NULL when the
-- terminal is not configured.
CREATE OR REPLACE FUNCTION sqlcons_term_tcpoff218(OUT retorno integer, IN cend_ip text, OUT cbuf text)
LANGUAGE sql
AS $$
    SELECT CASE WHEN t.config IS NULL THEN 0 ELSE 1 END, t.config
    FROM (SELECT NULL::integer) AS one
    LEFT JOIN terminal t ON t.end_ip = cend_ip;
$$;

-- ---------------------------------------------------------------------------
-- Online access lookup.
-- ---------------------------------------------------------------------------

-- Offset added, with the character's index 0-5, to each password digit to
-- scramble it (the server subtracts the same): "123456" is sent as "BDFHJL".
CREATE OR REPLACE FUNCTION acc_senha(senha text) RETURNS text
LANGUAGE sql IMMUTABLE
AS $$
    SELECT string_agg(chr(ascii(substr(senha, i + 1, 1)) + i + 17), '' ORDER BY i)
      FROM generate_series(0, 5) AS i;
$$;

-- A presented matricula as stored: surrounding blanks dropped, up to 12
-- digits padded with leading zeros; anything else is kept as it is.
CREATE OR REPLACE FUNCTION acc_mat(cmatric text) RETURNS text
LANGUAGE sql IMMUTABLE
AS $$
    SELECT CASE WHEN btrim(cmatric) ~ '^[0-9]{1,12}$' THEN lpad(btrim(cmatric), 12, '0')
                ELSE btrim(cmatric) END;
$$;

-- The digits of a presented number without leading zeros ('' when none).
CREATE OR REPLACE FUNCTION acc_digitos(valor text) RETURNS text
LANGUAGE sql IMMUTABLE
AS $$
    SELECT ltrim(regexp_replace(coalesce(valor, ''), '[^0-9]', '', 'g'), '0');
$$;

-- Date-time as DDMMYYHHMM, or the given default when NULL.
CREATE OR REPLACE FUNCTION acc_dh(t timestamp, padrao text) RETURNS text
LANGUAGE sql IMMUTABLE
AS $$
    SELECT coalesce(to_char(t, 'DDMMYYHH24MI'), padrao);
$$;

-- One interval as HHMMHHMM; 00000000 (never matches) when absent.
CREATE OR REPLACE FUNCTION acc_int(inicio time, fim time) RETURNS text
LANGUAGE sql IMMUTABLE
AS $$
    SELECT coalesce(to_char(inicio, 'HH24MI') || to_char(fim, 'HH24MI'), '00000000');
$$;

-- A person's seven weekly intervals of a weekday (56 digits).
CREATE OR REPLACE FUNCTION acc_janela_pessoa(p_mat text, p_dia integer) RETURNS text
LANGUAGE sql STABLE
AS $$
    SELECT string_agg(acc_int(j.inicio, j.fim), '' ORDER BY s.n)
      FROM generate_series(1, 7) AS s(n)
      LEFT JOIN pessoa_janela AS j ON j.matricula = p_mat AND j.dia = p_dia AND j.seq = s.n;
$$;

-- Terminal's local time: the database's local time moved by its offset.
CREATE OR REPLACE FUNCTION acc_agora(p_end_ip text) RETURNS timestamp
LANGUAGE sql STABLE
AS $$
    SELECT localtimestamp(0)
           + make_interval(mins => coalesce((SELECT f.offset_min FROM fuso_horario AS f
                                              WHERE f.end_ip = p_end_ip), 0));
$$;

-- Everything the access lookup sends for a person (all NULL when there is no
-- such matricula):
--   registro   the 600-character access record (layout below)
--   fxa[1..7]  weekly windows Sunday..Saturday, 56 digits each
--   fxaref     break windows, one interval per weekday from Sunday
--   ref[1..6]  meal windows, 8 digits each
--   regisnovo  29 characters: 0 matricula, 12 '0', 13 refuse, 14 final digit,
--              15 longest meal break (h), 18 shortest (min), 21 meal-interval
--              rule, 22 extra window limit (min), 25 extra rule, 26 lookup-key
--              digit for CPF lookups, 27 last tag FA
--   regisha    72 characters: 0 matricula, then DDMMYYHHMMSS of the break mark
--              (12), break exit (24), last entry (36), last exit (48), last
--              area-level passage (60); 010106000000 when unset
--   regisadic  card data: state (0 accepted, 1 refused), copy number (2),
--              card validity DDMMYYHHMM
CREATE OR REPLACE FUNCTION acc_registro(p_mat text, OUT registro text, OUT fxa text[],
                                        OUT fxaref text, OUT ref text[], OUT regisnovo text,
                                        OUT regisha text, OUT regisadic text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    p pessoa%ROWTYPE;
    e pessoa_estado%ROWTYPE;
    af afastamento%ROWTYPE;
    msg pessoa_mensagem%ROWTYPE;
    cd cartao_dados%ROWTYPE;
    refeicoes text;
    aux text;
    sem_ha constant text := '010106000000';
BEGIN
    SELECT * INTO p FROM pessoa AS x WHERE x.matricula = p_mat;
    IF NOT FOUND THEN
        RETURN;
    END IF;
    SELECT * INTO e FROM pessoa_estado AS x WHERE x.matricula = p_mat;
    SELECT * INTO af FROM afastamento AS x
     WHERE x.matricula = p_mat AND x.fim >= current_date
     ORDER BY x.inicio LIMIT 1;
    SELECT * INTO msg FROM pessoa_mensagem AS x WHERE x.matricula = p_mat;
    SELECT * INTO cd FROM cartao_dados AS x WHERE x.matricula = p_mat;

    SELECT string_agg(lpad(coalesce(r.refeicoes, 0)::text, 2, '0') || '0000', '' ORDER BY s.n),
           array_agg(acc_int(r.inicio, r.fim) ORDER BY s.n)
      INTO refeicoes, ref
      FROM generate_series(1, 6) AS s(n)
      LEFT JOIN pessoa_refeicao AS r ON r.matricula = p_mat AND r.janela = s.n;

    SELECT string_agg(coalesce(g.grupo || acc_dh(g.inicio, '') || acc_dh(g.fim, ''),
                               '000' || repeat('0', 20)), '' ORDER BY s.n)
      INTO aux
      FROM generate_series(1, 3) AS s(n)
      LEFT JOIN pessoa_grupo_aux AS g ON g.matricula = p_mat AND g.seq = s.n;

    SELECT array_agg(acc_janela_pessoa(p_mat, d) ORDER BY d) INTO fxa
      FROM generate_series(1, 7) AS d;
    SELECT string_agg(acc_int(i.inicio, i.fim), '' ORDER BY s.n) INTO fxaref
      FROM generate_series(1, 7) AS s(n)
      LEFT JOIN pessoa_intervalo AS i ON i.matricula = p_mat AND i.dia = s.n;

    registro :=
           p.matricula                                            --   0 matricula
        || p.grupo                                                --  12 default group
        || acc_senha(p.senha)                                     --  15 password
        || p.tipo || p.situacao || p.nivel_area                   --  21 kind, 22 situation, 23 level
        || coalesce(e.grupo_passagem, p.grupo)                    --  25 group of the last passage
        || coalesce(e.planta_passagem, p.planta)                  --  28 plant of the last passage
        || repeat('0', 196)                                       --  31 weekly windows (overlaid)
        || acc_dh(p.validade, '3112492359')                       -- 227 validity limit
        || acc_dh(e.ult_passagem, '0101060000')                   -- 237 last passage date, 243 time
        || rpad(coalesce(e.ult_terminal, ''), 15)                 -- 247 last terminal
        || CASE WHEN p.intervalo_regra THEN '1' ELSE '0' END      -- 262 break rule
        || CASE WHEN p.intervalo_flag THEN '1' ELSE '0' END       -- 263 break flag
        || acc_dh(e.intervalo_marca, '0101060000')                -- 264 last break mark
        || lpad(p.intervalo_min::text, 3, '0')                    -- 274 minimum break
        || repeat('0', 28)                                        -- 277 break windows (overlaid)
        || coalesce(to_char(af.inicio, 'DDMMYY'), '000000')       -- 305 leave start
        || coalesce(to_char(af.fim, 'DDMMYY'), '000000')          -- 311 leave end
        || rpad(coalesce(msg.texto, ''), 32)                      -- 317 message
        || CASE WHEN msg.matricula IS NULL THEN '000000'          -- 349 message date
                ELSE coalesce(to_char(msg.dia, 'DDMMYY'), '999999') END
        || lpad(coalesce(msg.exibicoes, 0)::text, 2, '0')         -- 355 displays left
        || refeicoes                                              -- 357 meals allowed + windows
        || acc_dh(e.ult_refeicao, repeat(' ', 10))                -- 393 last meal
        || coalesce(p.substituto, repeat(' ', 12))                -- 403 substitute
        || aux                                                    -- 415 auxiliary groups
        || p.grupo_sab || p.grupo_dom || p.grupo_fer              -- 484, 487, 490
        || CASE WHEN p.ctl_nivel THEN '1' ELSE '0' END            -- 493 area level control
        || CASE WHEN p.restricao THEN '1' ELSE '0' END            -- 494 restriction
        || p.classe_janela                                        -- 495 window class
        || CASE WHEN p.ctl_grupo THEN '1' ELSE '0' END            -- 496 group check
        || CASE WHEN p.ctl_validade THEN '1' ELSE '0' END         -- 497 validity check
        || CASE WHEN p.ctl_afastamento THEN '1' ELSE '0' END      -- 498 leave check
        || p.modo_refeicao                                        -- 499 meal mode
        || CASE WHEN p.bloq_nivel_zero THEN '1' ELSE '0' END      -- 500 level-0 refusal
        || CASE WHEN p.regra_descanso THEN '1' ELSE '0' END       -- 501 rest rule
        || acc_dh(e.ult_jornada, '0000000000')                    -- 502 last work mark, 508 time
        || lpad(p.descanso_min::text, 3, '0')                     -- 512 minimum rest
        || lpad(p.tolerancia1::text, 2, '0')                      -- 515 tolerance
        || lpad(p.tolerancia2::text, 2, '0')                      -- 517 second tolerance
        || acc_smart(p_mat);                                      -- 519 card data (templates overlay it)
    IF char_length(registro) <> 600 THEN
        RAISE EXCEPTION 'access record of % has % characters', p_mat, char_length(registro);
    END IF;

    regisnovo := p.matricula || '0'
        || CASE WHEN p.recusa THEN '1' ELSE '0' END
        || p.digito_final
        || lpad(p.refeicao_max_h::text, 3, '0')
        || lpad(p.refeicao_min_min::text, 3, '0')
        || CASE WHEN p.regra_refeicao THEN '1' ELSE '0' END
        || lpad(p.extra_min::text, 3, '0')
        || CASE WHEN p.regra_extra THEN '1' ELSE '0' END
        || p.chave_cpf
        || coalesce(e.tag_fa, '99');

    regisha := p.matricula
        || coalesce(to_char(e.ha_intervalo, 'DDMMYYHH24MISS'), sem_ha)
        || coalesce(to_char(e.ha_saida_interv, 'DDMMYYHH24MISS'), sem_ha)
        || coalesce(to_char(e.ha_entrada, 'DDMMYYHH24MISS'), sem_ha)
        || coalesce(to_char(e.ha_saida, 'DDMMYYHH24MISS'), sem_ha)
        || coalesce(to_char(e.ha_nivel, 'DDMMYYHH24MISS'), sem_ha);

    regisadic := coalesce(cd.estado, '0')
        || lpad(coalesce(cd.via, 0)::text, 2, '0')
        || acc_dh(cd.validade, '3112492359');
END;
$$;

-- The four person lookups of the access query. Each answers 1 and the
-- person's data when found, -2 and NULL outputs when not; cposic comes back as
-- the person's matricula (the row the passage record is written for).
-- ctipterm and cfazlock are accepted and not used.

-- Lookup by matricula.
-- begin :RetSql := sqlcon_acesso_seg ( :cMatric , :cTipTerm , :cEnd_IP , :cFazLock , :Registro , :cFxaDom ...
--   :cFxaSab , :cFxaRef , :cFxa1 ... :cFxa6 , :cPosic , :Regisnovo , :RegisHA ) ; END ;
CREATE OR REPLACE FUNCTION sqlcon_acesso_seg(
    OUT retsql integer, IN cmatric text, IN ctipterm text, IN cend_ip text, IN cfazlock text,
    OUT registro text, OUT cfxadom text, OUT cfxaseg text, OUT cfxater text, OUT cfxaqua text,
    OUT cfxaqui text, OUT cfxasex text, OUT cfxasab text, OUT cfxaref text,
    OUT cfxa1 text, OUT cfxa2 text, OUT cfxa3 text, OUT cfxa4 text, OUT cfxa5 text, OUT cfxa6 text,
    INOUT cposic text, OUT regisnovo text, OUT regisha text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    r record;
BEGIN
    SELECT * INTO r FROM acc_registro(acc_mat(cmatric));
    IF r.registro IS NULL THEN
        retsql := -2;
        RETURN;
    END IF;
    retsql := 1;
    registro := r.registro;
    cfxadom := r.fxa[1]; cfxaseg := r.fxa[2]; cfxater := r.fxa[3]; cfxaqua := r.fxa[4];
    cfxaqui := r.fxa[5]; cfxasex := r.fxa[6]; cfxasab := r.fxa[7];
    cfxaref := r.fxaref;
    cfxa1 := r.ref[1]; cfxa2 := r.ref[2]; cfxa3 := r.ref[3];
    cfxa4 := r.ref[4]; cfxa5 := r.ref[5]; cfxa6 := r.ref[6];
    cposic := left(r.registro, 12);
    regisnovo := r.regisnovo;
    regisha := r.regisha;
END;
$$;

-- Lookup by CPF (as presented: the digits count, leading zeros may be missing).
CREATE OR REPLACE FUNCTION sqlcon_cpf3(
    OUT retsql integer, IN cmatric text, IN ctipterm text, IN cend_ip text, IN cfazlock text,
    OUT registro text, OUT cfxadom text, OUT cfxaseg text, OUT cfxater text, OUT cfxaqua text,
    OUT cfxaqui text, OUT cfxasex text, OUT cfxasab text, OUT cfxaref text,
    OUT cfxa1 text, OUT cfxa2 text, OUT cfxa3 text, OUT cfxa4 text, OUT cfxa5 text, OUT cfxa6 text,
    INOUT cposic text, OUT regisnovo text, OUT regisha text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    k text := acc_digitos(cmatric);
    m text;
BEGIN
    IF k <> '' AND char_length(k) <= 11 THEN
        SELECT p.matricula INTO m FROM pessoa AS p WHERE p.cpf = lpad(k, 11, '0');
    END IF;
    IF m IS NULL THEN
        retsql := -2;
        RETURN;
    END IF;
    SELECT * INTO retsql, registro, cfxadom, cfxaseg, cfxater, cfxaqua, cfxaqui, cfxasex,
                  cfxasab, cfxaref, cfxa1, cfxa2, cfxa3, cfxa4, cfxa5, cfxa6, cposic,
                  regisnovo, regisha
      FROM sqlcon_acesso_seg(m, ctipterm, cend_ip, cfazlock, cposic);
END;
$$;

-- Lookup by card serial number (active cards only).
CREATE OR REPLACE FUNCTION sqlcon_numserialseg(
    OUT retsql integer, IN cmatric text, IN ctipterm text, IN cend_ip text, IN cfazlock text,
    OUT registro text, OUT cfxadom text, OUT cfxaseg text, OUT cfxater text, OUT cfxaqua text,
    OUT cfxaqui text, OUT cfxasex text, OUT cfxasab text, OUT cfxaref text,
    OUT cfxa1 text, OUT cfxa2 text, OUT cfxa3 text, OUT cfxa4 text, OUT cfxa5 text, OUT cfxa6 text,
    INOUT cposic text, OUT regisnovo text, OUT regisha text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    k text := acc_digitos(cmatric);
    m text;
BEGIN
    IF k <> '' AND char_length(k) <= 18 THEN
        SELECT c.matricula INTO m FROM cartao AS c WHERE c.nserial = k::bigint AND c.ativo;
    END IF;
    IF m IS NULL THEN
        retsql := -2;
        RETURN;
    END IF;
    SELECT * INTO retsql, registro, cfxadom, cfxaseg, cfxater, cfxaqua, cfxaqui, cfxasex,
                  cfxasab, cfxaref, cfxa1, cfxa2, cfxa3, cfxa4, cfxa5, cfxa6, cposic,
                  regisnovo, regisha
      FROM sqlcon_acesso_seg(m, ctipterm, cend_ip, cfazlock, cposic);
END;
$$;

-- Lookup by matricula for a smartcard presentation: as sqlcon_acesso_seg, plus
-- regisadic, the issued card's data (first character '1' refuses the card).
CREATE OR REPLACE FUNCTION sqlcon_bdccseg(
    OUT retsql integer, IN cmatric text, IN ctipterm text, IN cend_ip text, IN cfazlock text,
    OUT registro text, OUT cfxadom text, OUT cfxaseg text, OUT cfxater text, OUT cfxaqua text,
    OUT cfxaqui text, OUT cfxasex text, OUT cfxasab text, OUT cfxaref text,
    OUT cfxa1 text, OUT cfxa2 text, OUT cfxa3 text, OUT cfxa4 text, OUT cfxa5 text, OUT cfxa6 text,
    INOUT cposic text, OUT regisnovo text, OUT regisha text, OUT regisadic text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT * INTO retsql, registro, cfxadom, cfxaseg, cfxater, cfxaqua, cfxaqui, cfxasex,
                  cfxasab, cfxaref, cfxa1, cfxa2, cfxa3, cfxa4, cfxa5, cfxa6, cposic,
                  regisnovo, regisha
      FROM sqlcon_acesso_seg(cmatric, ctipterm, cend_ip, cfazlock, cposic);
    IF retsql > 0 THEN
        SELECT r.regisadic INTO regisadic FROM acc_registro(left(registro, 12)) AS r;
    END IF;
END;
$$;

-- Accepted list: 0 when the matricula is on it and not expired (mensagem: the
-- name), -2 when not (mensagem NULL).
CREATE OR REPLACE FUNCTION sqlcon_lista_negra(OUT retorno integer, IN cmatric text,
                                              OUT mensagem text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT l.nome INTO mensagem FROM lista_aceitos AS l
     WHERE l.matricula = acc_mat(cmatric)
       AND (l.validade IS NULL OR l.validade >= localtimestamp(0));
    retorno := CASE WHEN FOUND THEN 0 ELSE -2 END;
END;
$$;

-- Function-key permission 0-3 of a person (0 when none is registered).
CREATE OR REPLACE FUNCTION sqlver_funcmat(OUT nretorno integer, IN cmatric text,
                                          IN ncodfuncao integer)
LANGUAGE sql STABLE
AS $$
    SELECT coalesce((SELECT f.permissao FROM pessoa_funcao AS f
                      WHERE f.matricula = acc_mat(cmatric) AND f.cod_funcao = ncodfuncao), 0);
$$;

-- Vehicle of a person: 1, its validity DDMMYYHHMM and '1' when blocked (else
-- '0'); 0 and NULLs when the person has no such vehicle.
CREATE OR REPLACE FUNCTION sqlver_matvei2(OUT ret integer, IN cmatric text, IN cveiculo text,
                                          OUT cvalidade text, OUT cbloqvei text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT acc_dh(v.validade, ''), CASE WHEN v.bloqueado THEN '1' ELSE '0' END
      INTO cvalidade, cbloqvei
      FROM pessoa_veiculo AS v
     WHERE v.matricula = acc_mat(cmatric)
       AND acc_digitos(v.veiculo) = acc_digitos(cveiculo) AND acc_digitos(cveiculo) <> '';
    ret := CASE WHEN FOUND THEN 1 ELSE 0 END;
END;
$$;

-- Latest plate registration of a person: 1, when (DDMMYYHHMM) and the plate;
-- 0 and NULLs when there is none.
CREATE OR REPLACE FUNCTION sqlver_matplaca(OUT ret integer, IN cmatric text,
                                           OUT cdatarec text, OUT cplaca text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT acc_dh(r.registrado_em, ''), r.placa INTO cdatarec, cplaca
      FROM placa_registro AS r
     WHERE r.matricula = acc_mat(cmatric)
     ORDER BY r.registrado_em DESC, r.id DESC LIMIT 1;
    ret := CASE WHEN FOUND THEN 1 ELSE 0 END;
END;
$$;

-- Today's message for a person at the time chora (HHMM): 1 and the text, or
-- 0 and NULL when there is none (or the time is not HHMM). The latest
-- registered message wins when several apply.
CREATE OR REPLACE FUNCTION sqlver_matbmens(OUT ret integer, IN cmatric text, IN chora text,
                                           OUT cmens text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    h time;
BEGIN
    ret := 0;
    IF coalesce(btrim(chora) !~ '^([01][0-9]|2[0-3])[0-5][0-9]$', true) THEN
        RETURN;
    END IF;
    h := make_time(substr(btrim(chora), 1, 2)::integer, substr(btrim(chora), 3, 2)::integer, 0);
    SELECT m.texto INTO cmens FROM mensagem_diaria AS m
     WHERE m.matricula = acc_mat(cmatric) AND m.dia = current_date
       AND h BETWEEN m.hora_ini AND m.hora_fim
     ORDER BY m.id DESC LIMIT 1;
    IF FOUND THEN
        ret := 1;
    END IF;
END;
$$;

-- Validity of a person at a plant: 1 and the limit DDMMYYHHMM, or 0 and NULL
-- when the plant sets no limit for the person.
CREATE OR REPLACE FUNCTION sqlcons_contplanta(OUT retorno integer, IN cmatric text,
                                              IN cplanta text, OUT cdatahorav text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT acc_dh(v.validade, '') INTO cdatahorav FROM validade_planta AS v
     WHERE v.matricula = acc_mat(cmatric) AND v.planta = btrim(cplanta);
    retorno := CASE WHEN FOUND THEN 1 ELSE 0 END;
END;
$$;

-- Group window at a terminal: the number of the terminal's sector and the
-- group's seven intervals there for the terminal's current weekday. -1 and
-- NULL when the group has no access to that sector, -2 and NULL when the
-- terminal belongs to no sector.
CREATE OR REPLACE FUNCTION sqlgrp_set_fx_tcp(OUT retorno integer, IN cend_ip text,
                                             IN cgrupo text, OUT cfaixa text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    s integer;
    d integer := extract(dow FROM acc_agora(cend_ip))::integer + 1;
BEGIN
    SELECT t.setor INTO s FROM terminal_setor AS t WHERE t.end_ip = cend_ip;
    IF NOT FOUND THEN
        retorno := -2;
        RETURN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM grupo_setor AS g WHERE g.grupo = btrim(cgrupo) AND g.setor = s) THEN
        retorno := -1;
        RETURN;
    END IF;
    SELECT string_agg(acc_int(j.inicio, j.fim), '' ORDER BY n.n) INTO cfaixa
      FROM generate_series(1, 7) AS n(n)
      LEFT JOIN grupo_janela AS j
        ON j.grupo = btrim(cgrupo) AND j.setor = s AND j.dia = d AND j.seq = n.n;
    retorno := s;
END;
$$;

-- Holiday check: 1 when the date (DDMMYY) is a holiday at the plant (mens
-- 'FERIADO'), 0 when not (mens ''), -1 when the date is not valid.
CREATE OR REPLACE FUNCTION sqlproc_fer2(OUT ret integer, IN creg text, IN cpta text,
                                        OUT mens text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    dia date;
BEGIN
    mens := '';
    IF coalesce(btrim(creg) !~ '^[0-9]{6}$', true) THEN
        ret := -1;
        RETURN;
    END IF;
    BEGIN
        dia := to_date(btrim(creg), 'DDMMYY');
    EXCEPTION WHEN others THEN
        ret := -1;
        RETURN;
    END;
    -- to_date accepts day 31 of a short month by rolling over; refuse it.
    IF to_char(dia, 'DDMMYY') <> btrim(creg) THEN
        ret := -1;
        RETURN;
    END IF;
    IF EXISTS (SELECT 1 FROM feriado AS f WHERE f.plant = btrim(cpta) AND f.day = dia) THEN
        ret := 1;
        mens := 'FERIADO';
    ELSE
        ret := 0;
    END IF;
END;
$$;

-- 1 when a table of that name (any case, surrounding blanks ignored) exists
-- in the current schema, else 0. The name is only compared with the catalog.
CREATE OR REPLACE FUNCTION sqlexiste_tabela(OUT nretorno integer, IN ctabela text)
LANGUAGE sql STABLE
AS $$
    SELECT CASE WHEN EXISTS (SELECT 1 FROM pg_catalog.pg_tables AS t
                              WHERE t.schemaname = current_schema()
                                AND lower(t.tablename) = lower(btrim(ctabela)))
                THEN 1 ELSE 0 END;
$$;

-- Per-terminal window of a person. cdiasem is two characters: the day to look
-- for first ('8' on a holiday, else the weekday '1'-'7'), then the weekday.
-- 1 with the seven intervals and the code for the first day that has a row;
-- 0 and NULLs when neither has.
CREATE OR REPLACE FUNCTION sqlver_matkelvo_tcp(OUT nretorno integer, IN cmatric text,
                                               IN cendip text, IN cdiasem text,
                                               OUT cfaixa text, OUT claces text)
LANGUAGE plpgsql STABLE
AS $$
DECLARE
    m text := acc_mat(cmatric);
    v_dia text;
BEGIN
    nretorno := 0;
    SELECT k.dia, k.laces INTO v_dia, claces FROM matkelvo AS k
     WHERE k.matricula = m AND k.end_ip = cendip
       AND k.dia IN (substr(cdiasem, 1, 1), substr(cdiasem, 2, 1))
     ORDER BY k.dia = substr(cdiasem, 1, 1) DESC
     LIMIT 1;
    IF NOT FOUND THEN
        RETURN;
    END IF;
    SELECT string_agg(acc_int(j.inicio, j.fim), '' ORDER BY n.n) INTO cfaixa
      FROM generate_series(1, 7) AS n(n)
      LEFT JOIN matkelvo_janela AS j
        ON j.matricula = m AND j.end_ip = cendip AND j.dia = v_dia AND j.seq = n.n;
    nretorno := 1;
END;
$$;
