-- The smartcard collection functions of the reference database.
--
-- Run against a cluster made by scripts/pgcluster.sh:
--   scripts/pgcluster.sh psql DIR -v ON_ERROR_STOP=1 -f tests/sql/test_transfers.sql
-- A failed check raises an error (non-zero exit). Everything runs in one
-- transaction that is rolled back, as the server's login role app_user.

\ir preamble.sql

DO $$
BEGIN
    PERFORM pg_temp.expect_arguments(name, args) FROM (VALUES
        ('sqlbloco_pend_smart_tcp2',   'OUT ret integer, creg text, ntip integer, cendip text'),
        ('sqlbloco_backup_smart_tcp2', 'OUT ret integer, creg text')
    ) AS t(name, args);
END;
$$;
SET LOCAL ROLE :"app_user";

DO $$
DECLARE
    field text := '0004001001' || '15032610300001' || '24' || rpad('300', 56);
    backup text := '000000001001083000150326010' || '010.000.098.001' || '0201010203' || '07' || repeat(' ', 15);
BEGIN
    DELETE FROM coleta_smart;
    ASSERT (SELECT ret FROM sqlbloco_pend_smart_tcp2(field, 1, '010.000.098.001')) = 0, 'field record refused';
    ASSERT (SELECT ret FROM sqlbloco_backup_smart_tcp2(backup)) = 0, 'backup record refused';
    ASSERT (SELECT string_agg(end_ip || '/' || tipo, ',' ORDER BY id) FROM coleta_smart)
        = '010.000.098.001/1,010.000.098.001/9', 'stored rows';
    ASSERT (SELECT registro FROM coleta_smart WHERE tipo = 1) = field, 'field record kept as it came';
    -- Records of the wrong size or kind are refused, and nothing is stored.
    ASSERT (SELECT ret FROM sqlbloco_pend_smart_tcp2(left(field, 81), 0, '010.000.098.001')) = -1, 'short field';
    ASSERT (SELECT ret FROM sqlbloco_pend_smart_tcp2(field, 2, '010.000.098.001')) = -1, 'type 2';
    ASSERT (SELECT ret FROM sqlbloco_backup_smart_tcp2(backup || ' ')) = -1, 'long backup';
    ASSERT (SELECT ret FROM sqlbloco_backup_smart_tcp2(NULL)) = -1, 'null backup';
    ASSERT (SELECT count(*) FROM coleta_smart) = 2, 'refused records stored';
END;
$$;

ROLLBACK;
\echo test_transfers: all checks passed
