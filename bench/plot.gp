# Throughput and latency of /matching/find against the number of open rides, service and pgbench.
#   gnuplot -e "datafile='plot.dat'; outfile='docs/benchmarks.png'" bench/plot.gp
# Columns of datafile: n svc_rps32 pg_rps32 svc_p50_c1 pg_p50_c1 svc_p99_c32 pg_p99_c32 svc_hwm_mb
# (NaN where a size lacks the figure: pgbench's p99 when it ran with fewer than 32 clients).
set terminal pngcairo size 1400,520 font "sans,10"
set output outfile
set multiplot layout 1,3 title "/matching/find: velmor-zarn-core against pgbench running its statement (medians)"
set logscale xy
set grid
set key top right
set xlabel "open rides"
set format x "10^{%L}"
set xrange [*:*]
set offsets graph 0.05, graph 0.05, 0, 0

set title "throughput, 32 connections"
set ylabel "searches per second"
plot datafile using 1:2 with linespoints lw 2 pt 7 title "service", \
     datafile using 1:3 with linespoints lw 2 pt 5 dt 2 title "pgbench"

set title "latency"
set ylabel "milliseconds"
set key top left
plot datafile using 1:4 with linespoints lw 2 pt 7 title "service p50, 1 connection", \
     datafile using 1:5 with linespoints lw 2 pt 5 dt 2 title "pgbench p50, 1 client", \
     datafile using 1:6 with linespoints lw 2 pt 9 title "service p99, 32 connections", \
     datafile using 1:7 with linespoints lw 2 pt 11 dt 2 title "pgbench p99, 32 clients"

set title "service peak memory (VmHWM)"
set ylabel "MB"
unset logscale y
set yrange [0:*]
set key top left
plot datafile using 1:8 with linespoints lw 2 pt 7 title "service", \
     64 with lines dt 3 lc rgb "red" title "64 MB target"
unset multiplot
