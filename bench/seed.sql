-- Fills the wider system's tables (db/schema.sql, loaded before this file) with a city of about
-- 40 km across: :n open rides inside the 30-day search window, plus closed rides and open rides
-- that started too long ago, their drivers and passengers, verified and unverified vehicles.
-- With -v cities=C (1 to 10, default 1) the rides are dealt out over C such cities far apart, n / C
-- to each, so that the rides near a trip are as many as in one city of n / C rides.
--   psql -v n=100000 -f db/schema.sql -f bench/seed.sql
--   psql -v n=10000000 -v cities=10 -f db/schema.sql -f bench/seed.sql
-- Every value comes from a hash of the row's series index, so the same n gives the same rows on
-- every run (start times are relative to now(), so that they stay inside the window).
-- It also leaves two tables for the benchmarks: bench_city (the cities' centres) and bench_trip,
-- the 1,000 passenger trips that every client of the benchmarks asks for (bench/wrk/trips.lua
-- reads them as psql writes them out, pgbench looks them up).
\set ON_ERROR_STOP on
\if :{?cities}
\else
  \set cities 1
\endif

BEGIN;

SELECT set_config('bench.cities', :'cities', true) \g /dev/null
DO $$ BEGIN
  IF current_setting('bench.cities')::int NOT BETWEEN 1 AND 10 THEN
    RAISE EXCEPTION 'cities must lie between 1 and 10, not %', current_setting('bench.cities');
  END IF;
END $$;

-- A number in [0, 1) from a series index and a salt; a different salt per column keeps the
-- columns independent of each other.
CREATE FUNCTION pg_temp.u(i bigint, salt bigint) RETURNS float8
  LANGUAGE sql IMMUTABLE PARALLEL SAFE
  AS $$ SELECT (hashint8extended(i, salt) & 4503599627370495)::float8 / 4503599627370496.0 $$;

-- An identifier shaped like the wider system's (25 characters, a letter first).
CREATE FUNCTION pg_temp.cuid(prefix text, i bigint) RETURNS text
  LANGUAGE sql IMMUTABLE PARALLEL SAFE
  AS $$ SELECT 'c' || prefix || lpad(to_hex(i), 7, '0') || substr(md5(prefix || i::text), 1, 16) $$;

-- The cities: discs of radius 20 km, points spread evenly over their area. The first is the
-- city of the one-city runs; the others lie on other faces of the cube that the nearby search's
-- index projects the sphere onto, each at least 200 km from an edge of its face. One degree of
-- latitude is 111.195 km; one degree of longitude is that times the cosine of the latitude. The
-- place names below are the first city's everywhere: they are only labels.
CREATE TABLE bench_city (k int PRIMARY KEY, name text NOT NULL, lat float8 NOT NULL, lng float8 NOT NULL);
INSERT INTO bench_city (k, name, lat, lng)
SELECT k - 1, name, lat, lng FROM unnest(
  ARRAY['Berlin', 'Madrid', 'New York', 'São Paulo', 'Tokyo', 'Sydney', 'Lagos', 'Mumbai',
        'Mexico City', 'Cape Town'],
  ARRAY[52.52, 40.4168, 40.7128, -23.5505, 35.6762, -33.8688, 6.5244, 19.076, 19.4326, -33.9249]::float8[],
  ARRAY[13.405, -3.7038, -74.006, -46.6333, 139.6503, 151.2093, 3.3792, 72.8777, -99.1332, 18.4241]::float8[])
  WITH ORDINALITY AS t(name, lat, lng, k)
WHERE k <= :cities;

CREATE FUNCTION pg_temp.lat(i bigint, salt bigint, clat float8) RETURNS float8
  LANGUAGE sql IMMUTABLE PARALLEL SAFE
  AS $$ SELECT clat + 20.0 * sqrt(pg_temp.u(i, salt)) * cos(2 * pi() * pg_temp.u(i, salt + 1)) / 111.195 $$;
CREATE FUNCTION pg_temp.lng(i bigint, salt bigint, clat float8, clng float8) RETURNS float8
  LANGUAGE sql IMMUTABLE PARALLEL SAFE
  AS $$ SELECT clng + 20.0 * sqrt(pg_temp.u(i, salt)) * sin(2 * pi() * pg_temp.u(i, salt + 1))
               / (111.195 * cos(radians(clat))) $$;

CREATE TEMP TABLE places (k int PRIMARY KEY, name text NOT NULL);
INSERT INTO places (k, name)
SELECT k - 1, name FROM unnest(ARRAY[
  'Alexanderplatz', 'Hackescher Markt', 'Rosenthaler Platz', 'Potsdamer Platz', 'Brandenburger Tor',
  'Checkpoint Charlie', 'Ostbahnhof', 'Kurfürstendamm', 'Zoologischer Garten', 'Tempelhof',
  'Spandau Altstadt', 'Köpenick', 'Friedrichshain', 'Prenzlauer Berg', 'Wedding', 'Moabit',
  'Neukölln', 'Kreuzberg', 'Schöneberg', 'Steglitz', 'Zehlendorf', 'Dahlem', 'Charlottenburg',
  'Westend', 'Pankow', 'Weißensee', 'Lichtenberg', 'Marzahn', 'Hellersdorf', 'Treptow',
  'Adlershof', 'Mariendorf', 'Lichterfelde', 'Reinickendorf', 'Tegel', 'Gesundbrunnen',
  'Hauptbahnhof', 'Warschauer Straße', 'Südkreuz', 'Flughafen BER'
]) WITH ORDINALITY AS t(name, k);

CREATE TEMP TABLE people (k int PRIMARY KEY, first text NOT NULL, last text NOT NULL);
INSERT INTO people (k, first, last)
SELECT k - 1, f, l FROM unnest(
  ARRAY['Anna', 'Ben', 'Chloé', 'Dev', 'Elif', 'Felix', 'Greta', 'Hamid', 'Ines', 'Jonas',
        'Katarzyna', 'Luca', 'Mia', 'Noah', 'Olga', 'Paul', 'Quentin', 'Rania', 'Sven', 'Tereza'],
  ARRAY['Schmidt', 'Okafor', 'Nguyen', 'Patel', 'Yılmaz', 'Müller', 'Kowalski', 'Rossi', 'Berg',
        'Fischer', 'Novak', 'Weber', 'Hoffmann', 'Schulz', 'Ivanova', 'Wagner', 'Becker', 'Costa',
        'Lindqvist', 'Dvořák']) WITH ORDINALITY AS t(f, l, k);

CREATE TEMP TABLE models (k int PRIMARY KEY, model text);
INSERT INTO models (k, model)
SELECT k - 1, m FROM unnest(ARRAY[
  'VW ID.3', 'Tesla Model 3', 'Renault Zoe', 'Skoda Octavia', 'Toyota Prius', 'BMW i3',
  'Opel Corsa', 'Hyundai Ioniq 5', 'Fiat 500e', 'Kia Niro', 'Mercedes B-Klasse', NULL
]) WITH ORDINALITY AS t(m, k);

-- Drivers 1..d and passengers d+1..2d; passengers own no vehicle and offer no ride.
SELECT greatest(:n / 10, 50) AS drivers \gset

INSERT INTO "User" ("id", "email", "name", "avatar", "phone")
SELECT pg_temp.cuid('u', i),
       'user' || i || '@example.com',
       p1.first || ' ' || p2.last,
       CASE WHEN pg_temp.u(i, 11) < 0.5 THEN NULL
            ELSE 'https://cdn.example.com/avatars/' || i || '.png' END,
       CASE WHEN pg_temp.u(i, 12) < 0.3 THEN NULL
            ELSE '+49 30 ' || lpad((hashint8extended(i, 13) & 16777215)::text, 8, '0') END
FROM generate_series(1, 2 * :drivers) AS i
JOIN people p1 ON p1.k = floor(pg_temp.u(i, 14) * 20)::int
JOIN people p2 ON p2.k = floor(pg_temp.u(i, 15) * 20)::int;

-- Vehicles by driver: 10 % none, 15 % one unverified, 60 % one verified (some of them with a
-- second, unverified one), 15 % two verified. A driver with two verified vehicles makes the
-- candidate statement return each of the driver's rides twice.
INSERT INTO "Vehicle" ("id", "driverId", "model", "plate", "color", "verified")
SELECT pg_temp.cuid('v', d * 2 + slot),
       pg_temp.cuid('u', d),
       m.model,
       'B-' || chr(65 + (hashint8extended(d * 2 + slot, 21) & 15)::int)
            || chr(65 + (hashint8extended(d * 2 + slot, 22) & 15)::int)
            || ' ' || (100 + (hashint8extended(d * 2 + slot, 23) & 8191))::text,
       (ARRAY['black', 'white', 'silver', 'red', 'blue'])[1 + (hashint8extended(d, 24) & 3)::int],
       CASE WHEN slot = 1 THEN pg_temp.u(d, 20) >= 0.25 ELSE pg_temp.u(d, 20) >= 0.85 END
FROM generate_series(1, :drivers) AS d
CROSS JOIN generate_series(1, 2) AS slot
JOIN models m ON m.k = floor(pg_temp.u(d * 2 + slot, 25) * 12)::int
WHERE (slot = 1 AND pg_temp.u(d, 20) >= 0.10)
   OR (slot = 2 AND (pg_temp.u(d, 20) >= 0.85
                     OR (pg_temp.u(d, 20) >= 0.25 AND pg_temp.u(d, 26) < 0.3)));

-- Rides come in runs of 13 by series index: 10 open inside the window, 2 closed (full, in
-- progress, completed or cancelled) inside the window, 1 open that started 32 to 120 days ago.
-- So 1.3 n rows hold exactly n open rides of the window (n a multiple of 10). Runs go to the
-- cities in turn.
INSERT INTO "Ride" ("id", "driverId", "originName", "originLat", "originLng", "destName",
                    "destLat", "destLng", "price", "availableSeats", "startTime", "status")
SELECT pg_temp.cuid('r', i),
       pg_temp.cuid('u', 1 + floor(pg_temp.u(i, 31) * :drivers)::bigint),
       po.name,
       pg_temp.lat(i, 32, c.lat), pg_temp.lng(i, 32, c.lat, c.lng),
       pd.name,
       pg_temp.lat(i, 34, c.lat), pg_temp.lng(i, 34, c.lat, c.lng),
       round((4 + 36 * pg_temp.u(i, 36))::numeric, 2)::float8,
       floor(pg_temp.u(i, 37) * 5)::int,
       CASE WHEN i % 13 = 12
            THEN localtimestamp - interval '32 days' - pg_temp.u(i, 38) * interval '88 days'
            ELSE localtimestamp - interval '28 days' + pg_temp.u(i, 38) * interval '58 days' END,
       CASE WHEN i % 13 IN (10, 11)
            THEN (ARRAY['FULL', 'IN_PROGRESS', 'COMPLETED', 'CANCELLED'])[1 + (hashint8extended(i, 39) & 3)::int]
            ELSE 'OPEN' END::"RideStatus"
FROM generate_series(0, (:n / 10) * 13 - 1) AS i
JOIN bench_city c ON c.k = (i / 13) % :cities
JOIN places po ON po.k = floor(pg_temp.u(i, 40) * 40)::int
JOIN places pd ON pd.k = floor(pg_temp.u(i, 41) * 40)::int;

-- The passenger trips: start and end anywhere within 15 km of a city's centre, trip i in city
-- (i - 1) mod cities. Park-Miller generator, exact in integers: the same list on every run, and
-- with one city the list the benchmarks have always used. Coordinates to 5 decimals, as a front
-- end sends them.
CREATE TABLE bench_trip (i int PRIMARY KEY, city int NOT NULL, "oLat" float8 NOT NULL,
                         "oLng" float8 NOT NULL, "dLat" float8 NOT NULL, "dLng" float8 NOT NULL);
WITH RECURSIVE draw(k, s) AS (
  SELECT 1, 20261215::bigint * 16807 % 2147483647
  UNION ALL
  SELECT k + 1, s * 16807 % 2147483647 FROM draw WHERE k < 4000
), u AS (
  SELECT array_agg(s::float8 / 2147483647 ORDER BY k) AS u FROM draw
), polar AS (  -- per trip and end: distance from the centre in km, and bearing
  SELECT i, (i - 1) % :cities AS city,
         15.0 * sqrt(u[4 * i - 3]) AS ro, 2 * pi() * u[4 * i - 2] AS ao,
         15.0 * sqrt(u[4 * i - 1]) AS rd, 2 * pi() * u[4 * i] AS ad
  FROM u, generate_series(1, 1000) AS i
)
INSERT INTO bench_trip (i, city, "oLat", "oLng", "dLat", "dLng")
SELECT i, city,
       round((c.lat + ro * cos(ao) / 111.195)::numeric, 5)::float8,
       round((c.lng + ro * sin(ao) / (111.195 * cos(radians(c.lat))))::numeric, 5)::float8,
       round((c.lat + rd * cos(ad) / 111.195)::numeric, 5)::float8,
       round((c.lng + rd * sin(ad) / (111.195 * cos(radians(c.lat))))::numeric, 5)::float8
FROM polar JOIN bench_city c ON c.k = polar.city;

COMMIT;

VACUUM (ANALYZE, FREEZE) "User", "Vehicle", "Ride", bench_trip;
