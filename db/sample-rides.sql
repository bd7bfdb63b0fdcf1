-- A handful of drivers and rides around Berlin's centre, relative to the current time so that
-- they always fall inside the search window.
INSERT INTO "User" ("id", "email", "name", "avatar") VALUES
  ('u-anna',  'anna@example.com',  'Anna Schmidt', 'https://example.com/a/anna.png'),
  ('u-ben',   'ben@example.com',   'Ben Okafor',   NULL),
  ('u-chloe', 'chloe@example.com', 'Chloé <Ch> & Co', ''),
  ('u-dev',   'dev@example.com',   'Dev Patel',    NULL);

INSERT INTO "Vehicle" ("id", "driverId", "model", "plate", "verified") VALUES
  ('v-anna-1',  'u-anna',  'Segway Ninebot Max', 'B-AS 101', true),
  ('v-ben-1',   'u-ben',   'VW ID.3',            'B-BO 202', false),
  ('v-chloe-1', 'u-chloe', 'Tesla Model 3',      'B-CC 303', true),
  ('v-chloe-2', 'u-chloe', NULL,                 'B-CC 304', true);

INSERT INTO "Ride" ("id", "driverId", "originName", "originLat", "originLng", "destName",
                    "destLat", "destLng", "price", "availableSeats", "startTime", "status") VALUES
  ('r-1', 'u-anna',  'Alexanderplatz',     52.5219, 13.4132, 'Potsdamer Platz', 52.5096, 13.3759, 12.5,  3, now() + interval '2 hours',  'OPEN'),
  ('r-2', 'u-ben',   'Hackescher Markt',   52.5225, 13.4020, 'Brandenburger Tor', 52.5163, 13.3777, 25.25, 1, now() + interval '1 day',    'OPEN'),
  ('r-3', 'u-chloe', 'Rosenthaler Platz',  52.5297, 13.4013, 'Checkpoint Charlie', 52.5075, 13.3904, 19.99, 2, now() - interval '3 days',   'OPEN'),
  ('r-4', 'u-dev',   'Ostbahnhof',         52.5108, 13.4348, 'Kurfürstendamm',  52.5040, 13.3310, 30,    4, now() + interval '5 hours',  'OPEN'),
  ('r-5', 'u-anna',  'Alexanderplatz',     52.5219, 13.4132, 'Potsdamer Platz', 52.5096, 13.3759, 14,    2, now() - interval '40 days',  'OPEN'),
  ('r-6', 'u-ben',   'Alexanderplatz',     52.5219, 13.4132, 'Potsdamer Platz', 52.5096, 13.3759, 9,     1, now() + interval '3 hours',  'FULL'),
  ('r-7', 'u-dev',   'Tempelhof',          52.4730, 13.4030, 'Spandau',         52.5350, 13.2000, 40,    3, now() + interval '6 hours',  'OPEN');
