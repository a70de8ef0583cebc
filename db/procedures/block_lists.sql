-- Block lists. A group is blocked when it is listed and has the width given
-- (one digit): 1 and the reason in mensagem; -2 and NULL when not.
CREATE OR REPLACE FUNCTION sqlcon_sad_bloq(OUT retorno integer, IN cnumsad text, IN ctamsad text,
                                           OUT mensagem text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT b.motivo INTO mensagem FROM sad_bloqueado AS b
     WHERE ctamsad ~ '^[0-9]$' AND b.sad = cnumsad AND char_length(cnumsad) = ctamsad::integer;
    retorno := CASE WHEN FOUND THEN 1 ELSE -2 END;
END;
$$;

CREATE OR REPLACE FUNCTION sqlcon_tipo_bloq(OUT retorno integer, IN ctipo text, IN ctamtipo text,
                                            OUT mensagem text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT b.motivo INTO mensagem FROM tipo_bloqueado AS b
     WHERE ctamtipo ~ '^[0-9]$' AND b.tipo = ctipo AND char_length(ctipo) = ctamtipo::integer;
    retorno := CASE WHEN FOUND THEN 1 ELSE -2 END;
END;
$$;

-- Exceptions: 0 when the person is exempted from the block and the exception
-- has not expired (mensagem: the name), -2 when not (mensagem NULL).
CREATE OR REPLACE FUNCTION sqllst_exc_sad(OUT retorno integer, IN cmatric text, OUT mensagem text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT e.nome INTO mensagem FROM sad_excecao AS e
     WHERE e.matricula = acc_mat(cmatric)
       AND (e.validade IS NULL OR e.validade >= localtimestamp(0));
    retorno := CASE WHEN FOUND THEN 0 ELSE -2 END;
END;
$$;

CREATE OR REPLACE FUNCTION sqllst_exc_tipo(OUT retorno integer, IN cmatric text, OUT mensagem text)
LANGUAGE plpgsql STABLE
AS $$
BEGIN
    SELECT e.nome INTO mensagem FROM tipo_excecao AS e
     WHERE e.matricula = acc_mat(cmatric)
       AND (e.validade IS NULL OR e.validade >= localtimestamp(0));
    retorno := CASE WHEN FOUND THEN 0 ELSE -2 END;
END;
$$;
