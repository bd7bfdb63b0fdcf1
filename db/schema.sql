-- The tables of the wider ride-sharing system, in the shape its migrations create them.
-- The matching service only reads "Ride", "User" and "Vehicle"; the other columns are there
-- because real databases have them.

CREATE TYPE "RideStatus" AS ENUM ('OPEN', 'FULL', 'IN_PROGRESS', 'COMPLETED', 'CANCELLED');

CREATE TABLE "User" (
    "id"        TEXT NOT NULL,
    "email"     TEXT NOT NULL,
    "name"      TEXT NOT NULL,
    "avatar"    TEXT,
    "phone"     TEXT,
    "createdAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updatedAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "User_pkey" PRIMARY KEY ("id")
);
CREATE UNIQUE INDEX "User_email_key" ON "User"("email");

CREATE TABLE "Vehicle" (
    "id"        TEXT NOT NULL,
    "driverId"  TEXT NOT NULL,
    "model"     TEXT,
    "plate"     TEXT,
    "color"     TEXT,
    "verified"  BOOLEAN NOT NULL DEFAULT false,
    "createdAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "Vehicle_pkey" PRIMARY KEY ("id")
);
CREATE INDEX "Vehicle_driverId_idx" ON "Vehicle"("driverId");

CREATE TABLE "Ride" (
    "id"             TEXT NOT NULL,
    "driverId"       TEXT NOT NULL,
    "originName"     TEXT NOT NULL,
    "originLat"      DOUBLE PRECISION NOT NULL,
    "originLng"      DOUBLE PRECISION NOT NULL,
    "destName"       TEXT NOT NULL,
    "destLat"        DOUBLE PRECISION NOT NULL,
    "destLng"        DOUBLE PRECISION NOT NULL,
    "price"          DOUBLE PRECISION NOT NULL,
    "availableSeats" INTEGER NOT NULL,
    "startTime"      TIMESTAMP(3) NOT NULL,
    "status"         "RideStatus" NOT NULL DEFAULT 'OPEN',
    "createdAt"      TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updatedAt"      TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT "Ride_pkey" PRIMARY KEY ("id")
);
CREATE INDEX "Ride_status_startTime_idx" ON "Ride"("status", "startTime");

ALTER TABLE "Vehicle" ADD CONSTRAINT "Vehicle_driverId_fkey"
    FOREIGN KEY ("driverId") REFERENCES "User"("id") ON DELETE RESTRICT ON UPDATE CASCADE;
ALTER TABLE "Ride" ADD CONSTRAINT "Ride_driverId_fkey"
    FOREIGN KEY ("driverId") REFERENCES "User"("id") ON DELETE RESTRICT ON UPDATE CASCADE;
