# Throughput, latency and memory of /matching/find against the number of open rides: the full
# mode against pgbench running its statement, the nearby mode against the PostGIS form.
#   gnuplot -e "datafile='plot.dat'; outfile='docs/benchmarks.png'" bench/plot.gp
# Columns of datafile: rides, then for the full mode and pgbench: rps at 32 connections (service,
# pgbench), p50 at 1 connection (service, pgbench), p99 at 32 (service, pgbench), service VmHWM in
# MB; then the same seven for the nearby mode and PostGIS; then the memory mode's rps at 32, p50 at
# 1, p99 at 32 and VmHWM. NaN where a size lacks the figure: the full mode above its largest size,
# pgbench's p99 when it ran with fewer than 32 clients, the memory mode where it did not run.
set terminal pngcairo size 1400,1000 font "sans,10"
set output outfile
set multiplot layout 2,2 title "/matching/find: full mode against pgbench running its statement, nearby mode against PostGIS, memory mode (medians; 10^7 rides: ten cities)"
set logscale xy
set grid
set key top right
set xlabel "open rides"
set format x "10^{%L}"
set xrange [*:*]
set offsets graph 0.05, graph 0.05, 0, 0
set datafile missing NaN

set title "throughput, 32 connections"
set ylabel "searches per second"
set key bottom left
plot datafile using 1:2 with linespoints lw 2 pt 7 lc 1 title "service, full mode", \
     datafile using 1:3 with linespoints lw 2 pt 5 dt 2 lc 1 title "pgbench, candidate statement", \
     datafile using 1:9 with linespoints lw 2 pt 7 lc 2 title "service, nearby mode", \
     datafile using 1:10 with linespoints lw 2 pt 5 dt 2 lc 2 title "pgbench, PostGIS ST\\_DWithin", \
     datafile using 1:16 with linespoints lw 2 pt 9 lc 3 title "service, memory mode"

set title "latency p50, 1 connection"
set ylabel "milliseconds"
set key top left
plot datafile using 1:4 with linespoints lw 2 pt 7 lc 1 title "service, full mode", \
     datafile using 1:5 with linespoints lw 2 pt 5 dt 2 lc 1 title "pgbench, candidate statement", \
     datafile using 1:11 with linespoints lw 2 pt 7 lc 2 title "service, nearby mode", \
     datafile using 1:12 with linespoints lw 2 pt 5 dt 2 lc 2 title "pgbench, PostGIS ST\\_DWithin", \
     datafile using 1:17 with linespoints lw 2 pt 9 lc 3 title "service, memory mode"

set title "latency p99, 32 connections"
plot datafile using 1:6 with linespoints lw 2 pt 7 lc 1 title "service, full mode", \
     datafile using 1:7 with linespoints lw 2 pt 5 dt 2 lc 1 title "pgbench -c32, candidate statement", \
     datafile using 1:13 with linespoints lw 2 pt 7 lc 2 title "service, nearby mode", \
     datafile using 1:14 with linespoints lw 2 pt 5 dt 2 lc 2 title "pgbench -c32, PostGIS ST\\_DWithin", \
     datafile using 1:18 with linespoints lw 2 pt 9 lc 3 title "service, memory mode"

set title "service peak memory (VmHWM)"
set ylabel "MB"
unset logscale y
set yrange [0:*]
set key top left
plot datafile using 1:8 with linespoints lw 2 pt 7 lc 1 title "full mode", \
     datafile using 1:15 with linespoints lw 2 pt 7 lc 2 title "nearby mode", \
     datafile using 1:19 with linespoints lw 2 pt 9 lc 3 title "memory mode", \
     64 with lines dt 3 lc rgb "red" title "64 MB target (full and nearby modes)"
unset multiplot
