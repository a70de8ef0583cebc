-- Demo data for a fresh Tarvo database.

SET client_min_messages = warning;

-- Information blocks read at every terminal start (with BLOQST=1): the SAD
-- group is the two digits at positions 5-6 of the matricula, the type group
-- the two digits at positions 7-8.
INSERT INTO info_bloq (name, contents) VALUES
    ('SAD',  '0000005200'),
    ('TIPO', '0000007200')
ON CONFLICT (name) DO NOTHING;

-- Two demo terminals: an ordinary one and a benefit (restaurant) terminal,
-- and a holiday at plant 001.
INSERT INTO terminal (end_ip, config, name) VALUES
    ('010.000.000.015', '10000001000000000000', 'Catraca portaria'),
    ('010.000.000.016', '50000001000000000000', 'Refeitorio')
ON CONFLICT (end_ip) DO NOTHING;
INSERT INTO feriado (plant, day) VALUES ('001', DATE '2026-12-25') ON CONFLICT DO NOTHING;

-- Access demo at the gate terminal 010.000.000.015 (plant 001, sector 1):
--   000000001001 Ana    allowed at any time (window 00:00-23:59 every day)
--   000000001002 Bruno  no weekly window registered: always outside
--   000000001003 Carla  access expired on 31/01/2020 18:00
--   000000001004 Davi   on leave from 01/01/2025 to 31/12/2049
--   000000001005 Eva    not registered, only on the accepted list
--   000000009999        unknown: no row anywhere
INSERT INTO setor (numero, nome) VALUES (1, 'Portaria') ON CONFLICT DO NOTHING;
INSERT INTO terminal_setor (end_ip, setor) VALUES ('010.000.000.015', 1) ON CONFLICT DO NOTHING;
INSERT INTO grupo (codigo, nome) VALUES ('001', 'Geral') ON CONFLICT DO NOTHING;
INSERT INTO grupo_setor (grupo, setor) VALUES ('001', 1) ON CONFLICT DO NOTHING;
INSERT INTO grupo_janela (grupo, setor, dia, seq, inicio, fim)
SELECT '001', 1, d, 1, '00:00', '23:59' FROM generate_series(1, 7) AS d
ON CONFLICT DO NOTHING;

INSERT INTO pessoa (matricula, nome, cpf, grupo, grupo_sab, grupo_dom, grupo_fer, senha,
                    planta, validade, classe_janela, ctl_grupo) VALUES
    ('000000001001', 'Ana Souza',     '12345678909', '001', '001', '001', '001', '123456',
     '001', '2030-12-31 23:59', '1', true),
    ('000000001002', 'Bruno Lima',    '98765432100', '001', '001', '001', '001', '000000',
     '001', '2030-12-31 23:59', '1', true),
    ('000000001003', 'Carla Mendes',  NULL,          '001', '001', '001', '001', '000000',
     '001', '2020-01-31 18:00', '1', true),
    ('000000001004', 'Davi Rocha',    NULL,          '001', '001', '001', '001', '000000',
     '001', '2030-12-31 23:59', '0', true)
ON CONFLICT DO NOTHING;

INSERT INTO pessoa_janela (matricula, dia, seq, inicio, fim)
SELECT m, d, 1, '00:00', '23:59'
  FROM unnest(ARRAY['000000001001', '000000001003']) AS m, generate_series(1, 7) AS d
ON CONFLICT DO NOTHING;
INSERT INTO pessoa_refeicao (matricula, janela, refeicoes, inicio, fim) VALUES
    ('000000001001', 1, 1, '11:00', '13:30'),
    ('000000001001', 2, 2, '22:00', '02:00')
ON CONFLICT DO NOTHING;
INSERT INTO pessoa_mensagem (matricula, texto, dia, exibicoes) VALUES
    ('000000001001', 'BEM-VINDA, ANA', NULL, 0)
ON CONFLICT DO NOTHING;
INSERT INTO afastamento (matricula, inicio, fim, motivo) VALUES
    ('000000001004', '2025-01-01', '2049-12-31', 'Licenca')
ON CONFLICT DO NOTHING;
INSERT INTO cartao (nserial, matricula) VALUES (4001001, '000000001001') ON CONFLICT DO NOTHING;
INSERT INTO cartao_dados (matricula, estado, via, validade) VALUES
    ('000000001001', '0', 1, '2030-12-31 23:59')
ON CONFLICT DO NOTHING;
INSERT INTO validade_planta (matricula, planta, validade) VALUES
    ('000000001001', '001', '2030-12-31 18:00')
ON CONFLICT DO NOTHING;
INSERT INTO pessoa_funcao (matricula, cod_funcao, permissao) VALUES
    ('000000001001', 1, 2)
ON CONFLICT DO NOTHING;
INSERT INTO pessoa_veiculo (matricula, veiculo, placa, validade) VALUES
    ('000000001001', '000000123456', 'ABC1D23', '2030-12-31 23:59')
ON CONFLICT DO NOTHING;
INSERT INTO placa_registro (matricula, placa, registrado_em)
SELECT '000000001001', 'ABC1D23', '2026-01-10 07:45'
 WHERE NOT EXISTS (SELECT 1 FROM placa_registro WHERE matricula = '000000001001');
INSERT INTO matkelvo (matricula, end_ip, dia, laces) VALUES
    ('000000001001', '010.000.000.015', '8', '001')
ON CONFLICT DO NOTHING;
INSERT INTO matkelvo_janela (matricula, end_ip, dia, seq, inicio, fim) VALUES
    ('000000001001', '010.000.000.015', '8', 1, '08:00', '12:00')
ON CONFLICT DO NOTHING;
INSERT INTO lista_aceitos (matricula, nome) VALUES ('000000001005', 'Eva Prestadora')
ON CONFLICT DO NOTHING;

-- Block-list demo (BLOQST=1), people allowed at the gate terminal like any
-- other; every demo person above has SAD 00 and type 00, which are not blocked:
--   000077001011 Fabio     SAD 77 is blocked
--   000000551012 Gabriela  type 55 is blocked
--   000077001013 Helena    SAD 77 is blocked, but she is exempted from it
INSERT INTO pessoa (matricula, nome, validade) VALUES
    ('000077001011', 'Fabio Nunes',   '2030-12-31 23:59'),
    ('000000551012', 'Gabriela Reis', '2030-12-31 23:59'),
    ('000077001013', 'Helena Pires',  '2030-12-31 23:59')
ON CONFLICT DO NOTHING;
INSERT INTO sad_bloqueado (sad, motivo) VALUES ('77', 'Lote de crachas extraviado') ON CONFLICT DO NOTHING;
INSERT INTO tipo_bloqueado (tipo, motivo) VALUES ('55', 'Visitantes suspensos') ON CONFLICT DO NOTHING;
INSERT INTO sad_excecao (matricula, nome) VALUES ('000077001013', 'Helena Pires') ON CONFLICT DO NOTHING;

-- Pending-list demo at the gate terminal 010.000.000.015: Ana's text message
-- for the terminals that ask for it ("8"), and a pending update of the record
-- with serial number 4001001 stored at the gate ("G"): name (field 13),
-- credits (field 24) and the morning band (field 53). Pending list items
-- (pend_item) are queued by hand, see the README.
INSERT INTO pessoa_texto (matricula, texto) VALUES ('000000001001', 'PROCURE O RH')
ON CONFLICT DO NOTHING;
INSERT INTO pend_atu (end_ip, nserial, ident, novo_ident, campos, valores, identif)
SELECT '010.000.000.015', 4001001, '01010100000000', '15032610300001', '13[24[53[;', 'ANA[300[07301200[', ''
 WHERE NOT EXISTS (SELECT 1 FROM pend_atu WHERE end_ip = '010.000.000.015' AND nserial = 4001001);

-- Benefit demo at the benefit terminal 010.000.000.016 (list "1", the lunch
-- list "Almoco"); a person may use a credit again after 30 minutes:
--   000000006001 Igor     2 credits
--   000000006002 Julia    no credits left
--   000000006003 Kaio     registered, but not in the list
INSERT INTO beneficio_lista (indice, nome) VALUES ('1', 'Almoco') ON CONFLICT DO NOTHING;
INSERT INTO beneficio_terminal (end_ip, indice) VALUES ('010.000.000.016', '1') ON CONFLICT DO NOTHING;
INSERT INTO pessoa (matricula, nome, validade) VALUES
    ('000000006001', 'Igor Teles',   '2030-12-31 23:59'),
    ('000000006002', 'Julia Campos', '2030-12-31 23:59'),
    ('000000006003', 'Kaio Duarte',  '2030-12-31 23:59')
ON CONFLICT DO NOTHING;
INSERT INTO beneficio_credito (indice, matricula, creditos, posicao) VALUES
    ('1', '000000006001', 2, 'REFEITORIO A'),
    ('1', '000000006002', 0, 'REFEITORIO A')
ON CONFLICT DO NOTHING;
INSERT INTO parametro (nome, valor) VALUES ('BENEFICIO_MIN_MINUTOS', 30) ON CONFLICT DO NOTHING;

-- Fingerprint demo: a gate with veri fingerprint readers (template
-- technology "2") at 010.000.000.021, in the same sector as the gate above,
-- with biometric level 3. Synthetic veri templates (348 bytes, not real
-- fingerprints): Ana has a titular and an alternate template, Bruno only a
-- titular one. The automatic load (DIGAUTO) queues both for the terminal.
INSERT INTO terminal (end_ip, config, name) VALUES
    ('010.000.000.021', '10002001000000000000', 'Catraca biometrica')
ON CONFLICT (end_ip) DO NOTHING;
INSERT INTO terminal_setor (end_ip, setor) VALUES ('010.000.000.021', 1) ON CONFLICT DO NOTHING;
INSERT INTO terminal_biometria (end_ip, nivel) VALUES ('010.000.000.021', '3') ON CONFLICT DO NOTHING;
INSERT INTO digital_veri (matricula, slot, modelo, nivel)
SELECT m, s, upper(substr(repeat(md5(m || s), 22), 1, 696)), '4'
  FROM (VALUES ('000000001001', 'T'), ('000000001001', 'A'), ('000000001002', 'T')) AS v(m, s)
ON CONFLICT DO NOTHING;

-- Smartcard demo at the card clock 010.000.000.030 (plant B 001, its group
-- code on the cards; work-day control on, configuration position 17):
--   000000007001 Carla  card data with work-day control, control date
--                       01/01/26 08:00; a pending change of her card
--                       20010000000001 (serial 5002001): name and credits
--   000000007002 Davi   no card data (card passages are only logged)
INSERT INTO terminal (end_ip, config, name) VALUES
    ('010.000.000.030', '10000001000000000100', 'Relogio cartao')
ON CONFLICT (end_ip) DO NOTHING;
INSERT INTO pessoa (matricula, nome, validade) VALUES
    ('000000007001', 'Carla Lima',  '2030-12-31 23:59'),
    ('000000007002', 'Davi Rocha',  '2030-12-31 23:59')
ON CONFLICT DO NOTHING;
INSERT INTO smart_cartao (matricula, contador, controle, end_ip, refeicao, status, grupo, jornada)
VALUES ('000000007001', '05', '0101260800', '010.000.000.030', '0101260800', '1', '001', true)
ON CONFLICT DO NOTHING;
INSERT INTO smart_atu (ident, nserial, matricula, campos, valores)
SELECT '20010000000001', 5002001, '000000007001', '13[24[;', 'CARLA[300['
 WHERE NOT EXISTS (SELECT 1 FROM smart_atu WHERE ident = '20010000000001');
