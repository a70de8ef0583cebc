-- ---------------------------------------------------------------------------
-- Alarms, input states and collector status.
-- ---------------------------------------------------------------------------

-- Emergency alarm: 0 when stored, or stored already (the same record from the
-- same terminal). A record that is not one the server builds (length, code,
-- the '1', the hexadecimal digits) raises an error; the server tries again and
-- in the end closes the terminal, which keeps the alarm.
-- begin :nRetorno := sqlalarme_kelvo_tcp ( :pt_alm , :mensagem:ind1 ) ; END ;
CREATE OR REPLACE FUNCTION sqlalarme_kelvo_tcp(OUT nretorno integer, IN pt_alm text, INOUT mensagem text)
LANGUAGE plpgsql
AS $$
DECLARE
    reg text := pt_alm;
BEGIN
    IF reg IS NULL OR char_length(reg) <> 33 OR substr(reg, 16, 2) NOT IN ('55', '56', '57', '58', '59')
       OR substr(reg, 18, 1) <> '1' OR substr(reg, 19, 11) !~ '^[0-9A-F]{11}$' THEN
        RAISE EXCEPTION USING ERRCODE = 'invalid_parameter_value',
            MESSAGE = format('alarm record "%s" is not a 33-character alarm record', reg);
    END IF;
    INSERT INTO alarme (registro, end_ip, codigo, tipo, data_hora, digito)
    VALUES (reg, substr(reg, 1, 15), substr(reg, 16, 2),
            CASE WHEN substr(reg, 16, 2) = '59' THEN NULL ELSE substr(reg, 16, 2)::integer - 54 END,
            pas_data_hora(substr(reg, 19, 10)), substr(reg, 29, 1))
    ON CONFLICT DO NOTHING;
    nretorno := 0;
    mensagem := '';
END;
$$;

-- Input states: 0 when stored, or stored already. A record that is not one
-- the server builds answers -1801: the server does not try it again, reports
-- its raw body to the event log and answers the terminal.
-- begin :nRetorno := sqlentrada_kelvo ( 2 , :pt_ent ) ; END ;
CREATE OR REPLACE FUNCTION sqlentrada_kelvo(OUT nretorno integer, IN norigem integer, IN pt_ent text)
LANGUAGE plpgsql
AS $$
DECLARE
    reg text := pt_ent;
BEGIN
    IF reg IS NULL OR char_length(reg) <> 87 OR substr(reg, 16, 12) !~ '^[0-9A-F]{12}$'
       OR substr(reg, 28, 1) <> '0' OR substr(reg, 29, 29) !~ '^[0-7]{24}[01]{3}00$'
       OR substr(reg, 58, 1) <> '0' OR substr(reg, 59, 29) !~ '^[01]{27}00$' THEN
        nretorno := -1801;
        RETURN;
    END IF;
    INSERT INTO entrada_situacao (registro, end_ip, data_hora, estados, marcas, estado_25, marca_25,
                                  extensao_estado, extensao_marca)
    VALUES (reg, substr(reg, 1, 15), pas_data_hora(substr(reg, 16, 12)), substr(reg, 29, 24),
            substr(reg, 59, 24), substr(reg, 53, 1), substr(reg, 83, 1), substr(reg, 54, 2),
            substr(reg, 84, 2))
    ON CONFLICT DO NOTHING;
    nretorno := 0;
END;
$$;

-- Collector status: the latest record of each address, and of each
-- instance's own (kind '4'), the instance being the session's
-- application_name (the server's INSTANCIA). 0 when stored; -1 for a record of
-- another length or a kind other than '2' (terminal) or '4' (server), which
-- ends the server's pass.
-- begin :nRetorno := sqlsit_coletor ( :cTipo , :pt_sit ) ; END ;
CREATE OR REPLACE FUNCTION sqlsit_coletor(OUT nretorno integer, IN ctipo text, IN pt_sit text)
LANGUAGE plpgsql
AS $$
DECLARE
    reg text := pt_sit;
    relogio text;
BEGIN
    IF reg IS NULL OR char_length(reg) <> 50 OR ctipo IS NULL OR btrim(ctipo) NOT IN ('2', '4') THEN
        nretorno := -1;
        RETURN;
    END IF;
    relogio := substr(reg, 36, 12);  -- HHMISSDDMMYY
    INSERT INTO situacao_coletor AS s (end_ip, tipo, registro, servidor, data_hora_bd, instancia)
    VALUES (substr(reg, 1, 15), btrim(ctipo), reg, substr(reg, 20, 15),
            pas_data_hora(substr(relogio, 7, 6) || substr(relogio, 1, 6)),
            coalesce(current_setting('application_name', true), ''))
    ON CONFLICT (end_ip, chave) DO UPDATE
        SET tipo = excluded.tipo, registro = excluded.registro, servidor = excluded.servidor,
            data_hora_bd = excluded.data_hora_bd, instancia = excluded.instancia, atualizado_em = now(),
            passagens = s.passagens + 1;
    nretorno := 0;
END;
$$;
