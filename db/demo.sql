-- Demo data for a fresh Tarvo database.

SET client_min_messages = warning;

-- Information blocks read at every terminal start. The contents are
-- placeholders (ten '0' characters each); a site stores its real values here.
INSERT INTO info_bloq (name, contents) VALUES
    ('SAD',  '0000000000'),
    ('TIPO', '0000000000')
ON CONFLICT (name) DO NOTHING;
