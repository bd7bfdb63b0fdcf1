-- The publication that the memory search mode (VELMOR_SEARCH=memory) follows: the changes of
-- "Ride", "User" and "Vehicle", as the search path of the session that runs this resolves them
-- (run it as the tables' owner, with the service's search path). Running it again changes
-- nothing; it adds a table the publication lacks and puts back every kind of change.
--
--   psql "$DATABASE_URL" -v ON_ERROR_STOP=1 -f db/memory-publication.sql
--
-- The server needs wal_level = logical (a restart), and one replication slot and one WAL sender
-- per service instance (max_replication_slots, max_wal_senders); the replication connection needs
-- a role with the REPLICATION attribute: see docs/deploy.md.
DO $$
DECLARE
  t text;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_publication WHERE pubname = 'velmor_memory') THEN
    CREATE PUBLICATION velmor_memory FOR TABLE "Ride", "User", "Vehicle";
  ELSIF NOT (SELECT puballtables FROM pg_publication WHERE pubname = 'velmor_memory') THEN
    FOREACH t IN ARRAY ARRAY['Ride', 'User', 'Vehicle'] LOOP
      IF NOT EXISTS (
          SELECT 1 FROM pg_publication_rel pr JOIN pg_publication p ON p.oid = pr.prpubid
          WHERE p.pubname = 'velmor_memory' AND pr.prrelid = format('%I', t)::regclass) THEN
        EXECUTE format('ALTER PUBLICATION velmor_memory ADD TABLE %I', t);
      END IF;
    END LOOP;
  END IF;
  ALTER PUBLICATION velmor_memory SET (publish = 'insert, update, delete, truncate');
END
$$;
