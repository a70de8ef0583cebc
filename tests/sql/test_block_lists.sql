-- Block-list functions and tables of the reference database.
--
-- Run against a cluster made by scripts/pgcluster.sh (demo data loaded):
--   scripts/pgcluster.sh psql DIR -v ON_ERROR_STOP=1 -f tests/sql/test_block_lists.sql
-- A failed check raises an error (non-zero exit). Everything runs in one
-- transaction that is rolled back, as the server's login role app_user.

\ir preamble.sql

-- Signatures: IN values by position, OUT values read by position.
DO $$
BEGIN
    PERFORM pg_temp.expect_arguments(name, args) FROM (VALUES
        ('sqlcon_sad_bloq',  'OUT retorno integer, cnumsad text, ctamsad text, OUT mensagem text'),
        ('sqlcon_tipo_bloq', 'OUT retorno integer, ctipo text, ctamtipo text, OUT mensagem text'),
        ('sqllst_exc_sad',   'OUT retorno integer, cmatric text, OUT mensagem text'),
        ('sqllst_exc_tipo',  'OUT retorno integer, cmatric text, OUT mensagem text')
    ) AS t(name, args);
END;
$$;

-- Calls shaped like the server's: untyped parameters, IN values only.
PREPARE sad AS SELECT * FROM sqlcon_sad_bloq($1, $2);
PREPARE tipo AS SELECT * FROM sqlcon_tipo_bloq($1, $2);
PREPARE exc_sad AS SELECT * FROM sqllst_exc_sad($1);
PREPARE exc_tipo AS SELECT * FROM sqllst_exc_tipo($1);

SET LOCAL ROLE :"app_user";

-- The demo's information blocks place groups the server accepts.
DO $$
BEGIN
    ASSERT (SELECT registro FROM sqlle_info_bloq('SAD')) = '0000005200', 'demo SAD block';
    ASSERT (SELECT registro FROM sqlle_info_bloq('TIPO')) = '0000007200', 'demo TIPO block';
END;
$$;

-- The server's calls, for a blocked SAD and a person exempted from it.
CREATE TEMP TABLE srv_sad AS EXECUTE sad('77', '2');
CREATE TEMP TABLE srv_tipo AS EXECUTE tipo('55', '2');
CREATE TEMP TABLE srv_exc_sad AS EXECUTE exc_sad('000077001013');
CREATE TEMP TABLE srv_exc_tipo AS EXECUTE exc_tipo('000077001013');

DO $$
DECLARE
    c record;
    r record;
BEGIN
    ASSERT (SELECT retorno = 1 AND mensagem = 'Lote de crachas extraviado' FROM srv_sad), 'server call: SAD 77';
    ASSERT (SELECT retorno = 1 AND mensagem = 'Visitantes suspensos' FROM srv_tipo), 'server call: type 55';
    ASSERT (SELECT retorno = 0 AND mensagem = 'Helena Pires' FROM srv_exc_sad), 'server call: SAD exception';
    ASSERT (SELECT retorno = -2 AND mensagem IS NULL FROM srv_exc_tipo), 'server call: no type exception';

    -- Blocked only as listed and with the width given.
    FOR c IN SELECT * FROM (VALUES
        ('77', '2', 1), ('00', '2', -2), ('7', '1', -2), ('077', '3', -2),
        ('77', '3', -2),                     -- width and group disagree
        ('', '0', -2),                       -- width 0: an empty group
        ('77', 'x', -2), ('77', '', -2), (NULL, '2', -2), ('77', NULL, -2)
    ) AS t(grp, tam, ret) LOOP
        SELECT * INTO r FROM sqlcon_sad_bloq(c.grp, c.tam);
        ASSERT r.retorno = c.ret AND (r.mensagem IS NULL) = (c.ret <> 1),
            format('SAD "%s" width "%s": %s', c.grp, c.tam, r);
    END LOOP;
    FOR c IN SELECT * FROM (VALUES
        ('55', '2', 1), ('00', '2', -2), ('550', '3', -2), ('5', '1', -2), ('', '0', -2), (NULL, NULL, -2)
    ) AS t(grp, tam, ret) LOOP
        SELECT * INTO r FROM sqlcon_tipo_bloq(c.grp, c.tam);
        ASSERT r.retorno = c.ret, format('type "%s" width "%s": %s', c.grp, c.tam, r);
    END LOOP;

    -- A group of another width is a different group.
    INSERT INTO sad_bloqueado (sad) VALUES ('0770');
    ASSERT (SELECT retorno FROM sqlcon_sad_bloq('0770', '4')) = 1, 'four-digit SAD';
    ASSERT (SELECT retorno FROM sqlcon_sad_bloq('77', '2')) = 1, 'two-digit SAD still blocked';

    -- Exceptions: by matricula as presented, until their limit.
    INSERT INTO sad_excecao (matricula, nome, validade) VALUES
        ('000000000001', 'Expired', '2020-01-01 00:00'),
        ('000000000002', 'Until later', '2049-12-31 23:59');
    INSERT INTO tipo_excecao (matricula, nome) VALUES ('000000551012', 'Gabriela Reis');
    FOR c IN SELECT * FROM (VALUES
        ('sad', '000077001013', 0), ('sad', '77001013', 0), ('sad', ' 000077001013 ', 0),
        ('sad', '000077001011', -2), ('sad', '000000000001', -2), ('sad', '000000000002', 0),
        ('sad', NULL, -2), ('sad', '', -2),
        ('tipo', '000000551012', 0), ('tipo', '000077001013', -2), ('tipo', NULL, -2)
    ) AS t(list, mat, ret) LOOP
        IF c.list = 'sad' THEN
            SELECT * INTO r FROM sqllst_exc_sad(c.mat);
        ELSE
            SELECT * INTO r FROM sqllst_exc_tipo(c.mat);
        END IF;
        ASSERT r.retorno = c.ret AND (r.mensagem IS NULL) = (c.ret <> 0),
            format('%s exception of "%s": %s', c.list, c.mat, r);
    END LOOP;
END;
$$;

-- The tables refuse values that could never match a badge.
DO $$
DECLARE
    bad text;
BEGIN
    FOREACH bad IN ARRAY ARRAY[
        'INSERT INTO sad_bloqueado (sad) VALUES (''12345'')',
        'INSERT INTO sad_bloqueado (sad) VALUES (''7a'')',
        'INSERT INTO sad_bloqueado (sad) VALUES ('''')',
        'INSERT INTO tipo_bloqueado (tipo) VALUES (''1234'')',
        'INSERT INTO sad_excecao (matricula) VALUES (''77001013'')',
        'INSERT INTO tipo_excecao (matricula) VALUES (''00000055101x'')'
    ] LOOP
        BEGIN
            EXECUTE bad;
            RAISE EXCEPTION 'accepted: %', bad;
        EXCEPTION WHEN check_violation THEN
            NULL;
        END;
    END LOOP;
END;
$$;

ROLLBACK;
\echo test_block_lists: all checks passed
