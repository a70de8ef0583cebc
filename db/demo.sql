-- Demo data for a fresh Tarvo database.

SET client_min_messages = warning;

-- Information blocks read at every terminal start. The contents are
-- placeholders (ten '0' characters each); a site stores its real values here.
INSERT INTO info_bloq (name, contents) VALUES
    ('SAD',  '0000000000'),
    ('TIPO', '0000000000')
ON CONFLICT (name) DO NOTHING;

-- Two demo terminals: an ordinary one and a benefit (restaurant) terminal,
-- and a holiday at plant 001.
INSERT INTO terminal (end_ip, config, name) VALUES
    ('010.000.000.015', '10000001000000000000', 'Catraca portaria'),
    ('010.000.000.016', '50000001000000000000', 'Refeitorio')
ON CONFLICT (end_ip) DO NOTHING;
INSERT INTO feriado (plant, day) VALUES ('001', DATE '2026-12-25') ON CONFLICT DO NOTHING;
