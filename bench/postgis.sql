-- The benchmarks' third reference, the form a team would usually reach for: PostGIS geography
-- columns of both ends of a ride and a GiST index of the origin, asked with ST_DWithin. Run after
-- bench/seed.sql, in the bench's databases only (the service never reads these columns):
--   psql -f bench/postgis.sql                       columns and index
--   psql -v index=off -f bench/postgis.sql          columns only (bench/index-designs.sh)
-- Generated columns, so that the table is rewritten once and later writes would keep them.
\set ON_ERROR_STOP on
\if :{?index}
\else
  \set index on
\endif

CREATE EXTENSION IF NOT EXISTS postgis;

ALTER TABLE "Ride"
  ADD COLUMN origin geography(Point, 4326)
    GENERATED ALWAYS AS (ST_SetSRID(ST_MakePoint("originLng", "originLat"), 4326)::geography) STORED,
  ADD COLUMN destination geography(Point, 4326)
    GENERATED ALWAYS AS (ST_SetSRID(ST_MakePoint("destLng", "destLat"), 4326)::geography) STORED;

\if :index
CREATE INDEX "Ride_origin_gix" ON "Ride" USING gist (origin);
\endif

VACUUM (ANALYZE, FREEZE) "Ride";
