-- The ride index of the nearby search mode (VELMOR_SEARCH=nearby). Run it once against the
-- service's database, as the owner of "Ride" (or a superuser), with psql:
--   psql "postgresql://OWNER@HOST:5432/velmor" -v ON_ERROR_STOP=1 -f db/nearby-index.sql
-- It builds the index without blocking the rest of the system's writes (CONCURRENTLY, so it must
-- not run inside a transaction), and running it again changes nothing, but for replacing an index
-- of an earlier key. It needs no extension.
--
-- The key: both ends of an open ride, each placed on the unit sphere and projected onto the face
-- of the cube around the sphere that it faces (u, v, with u offset by 4 per face so that faces do
-- not overlap; the destination shifted by 32 so that it is always the upper corner), stored as
-- one box, that is one point of a four-dimensional space that SP-GiST's quad tree divides. Rides
-- with a coordinate that is not finite, beyond 1000 degrees, or within 1e-100 degrees of 0 but not
-- 0 get one key far away, which every search reads: PostgreSQL refuses a product that rounds a
-- non-zero value to 0 (float8 underflow), which for such a coordinate would refuse the ride's
-- insert, and for the others no step of the key comes near that. The service asks for the same
-- expression, written the same way: the planner uses the index only for a query that repeats it.

-- An interrupted concurrent build leaves an invalid index of that name behind, which
-- IF NOT EXISTS would keep for good, and an index built by an earlier version of this file has
-- another key, which the service's searches cannot use (its comment, set below once the build
-- is done, names the key): drop either, so that the build below starts afresh.
SELECT EXISTS (SELECT 1 FROM pg_index
               WHERE indexrelid = to_regclass('"Ride_nearby_idx"')
                 AND (NOT indisvalid
                      OR obj_description(indexrelid, 'pg_class') IS DISTINCT FROM
                         'Velmor nearby search, key 2: a coordinate within 1e-100 degrees of 0, not 0, is not placed'))
       AS nearby_index_stale \gset
\if :nearby_index_stale
DROP INDEX CONCURRENTLY "Ride_nearby_idx";
\endif

CREATE INDEX CONCURRENTLY IF NOT EXISTS "Ride_nearby_idx" ON "Ride" USING spgist ((
  CASE
    WHEN abs("originLat") <= 1000 AND (abs("originLat") >= 1e-100 OR "originLat" = 0)
     AND abs("originLng") <= 1000 AND (abs("originLng") >= 1e-100 OR "originLng" = 0)
     AND abs("destLat") <= 1000 AND (abs("destLat") >= 1e-100 OR "destLat" = 0)
     AND abs("destLng") <= 1000 AND (abs("destLng") >= 1e-100 OR "destLng" = 0)
    THEN box(
      point(
        CASE
          WHEN abs(cos(radians("originLat")) * cos(radians("originLng"))) >= abs(cos(radians("originLat")) * sin(radians("originLng")))
           AND abs(cos(radians("originLat")) * cos(radians("originLng"))) >= abs(sin(radians("originLat")))
          THEN cos(radians("originLat")) * sin(radians("originLng")) / abs(cos(radians("originLat")) * cos(radians("originLng")))
               + CASE WHEN cos(radians("originLat")) * cos(radians("originLng")) >= 0 THEN 0 ELSE 4 END
          WHEN abs(cos(radians("originLat")) * sin(radians("originLng"))) >= abs(sin(radians("originLat")))
          THEN cos(radians("originLat")) * cos(radians("originLng")) / abs(cos(radians("originLat")) * sin(radians("originLng")))
               + CASE WHEN cos(radians("originLat")) * sin(radians("originLng")) >= 0 THEN 8 ELSE 12 END
          ELSE cos(radians("originLat")) * cos(radians("originLng")) / abs(sin(radians("originLat")))
               + CASE WHEN sin(radians("originLat")) >= 0 THEN 16 ELSE 20 END
        END,
        CASE
          WHEN abs(cos(radians("originLat")) * cos(radians("originLng"))) >= abs(cos(radians("originLat")) * sin(radians("originLng")))
           AND abs(cos(radians("originLat")) * cos(radians("originLng"))) >= abs(sin(radians("originLat")))
          THEN sin(radians("originLat")) / abs(cos(radians("originLat")) * cos(radians("originLng")))
          WHEN abs(cos(radians("originLat")) * sin(radians("originLng"))) >= abs(sin(radians("originLat")))
          THEN sin(radians("originLat")) / abs(cos(radians("originLat")) * sin(radians("originLng")))
          ELSE cos(radians("originLat")) * sin(radians("originLng")) / abs(sin(radians("originLat")))
        END),
      point(
        CASE
          WHEN abs(cos(radians("destLat")) * cos(radians("destLng"))) >= abs(cos(radians("destLat")) * sin(radians("destLng")))
           AND abs(cos(radians("destLat")) * cos(radians("destLng"))) >= abs(sin(radians("destLat")))
          THEN cos(radians("destLat")) * sin(radians("destLng")) / abs(cos(radians("destLat")) * cos(radians("destLng")))
               + CASE WHEN cos(radians("destLat")) * cos(radians("destLng")) >= 0 THEN 0 ELSE 4 END
          WHEN abs(cos(radians("destLat")) * sin(radians("destLng"))) >= abs(sin(radians("destLat")))
          THEN cos(radians("destLat")) * cos(radians("destLng")) / abs(cos(radians("destLat")) * sin(radians("destLng")))
               + CASE WHEN cos(radians("destLat")) * sin(radians("destLng")) >= 0 THEN 8 ELSE 12 END
          ELSE cos(radians("destLat")) * cos(radians("destLng")) / abs(sin(radians("destLat")))
               + CASE WHEN sin(radians("destLat")) >= 0 THEN 16 ELSE 20 END
        END + 32,
        CASE
          WHEN abs(cos(radians("destLat")) * cos(radians("destLng"))) >= abs(cos(radians("destLat")) * sin(radians("destLng")))
           AND abs(cos(radians("destLat")) * cos(radians("destLng"))) >= abs(sin(radians("destLat")))
          THEN sin(radians("destLat")) / abs(cos(radians("destLat")) * cos(radians("destLng")))
          WHEN abs(cos(radians("destLat")) * sin(radians("destLng"))) >= abs(sin(radians("destLat")))
          THEN sin(radians("destLat")) / abs(cos(radians("destLat")) * sin(radians("destLng")))
          ELSE cos(radians("destLat")) * sin(radians("destLng")) / abs(sin(radians("destLat")))
        END + 32))
    ELSE box(point(1000, 1000), point(1000, 1000))
  END))
  WHERE status = 'OPEN';

COMMENT ON INDEX "Ride_nearby_idx" IS
  'Velmor nearby search, key 2: a coordinate within 1e-100 degrees of 0, not 0, is not placed';
