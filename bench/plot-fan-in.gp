# Aggregate MiB/s into one receiver against the number of producers K, one
# line per run, from the table bench/fan-in writes (fan-in.dat: K, then one
# column a run).
# Usage: gnuplot -c bench/plot-fan-in.gp DATAFILE PNGFILE [SUBTITLE]
datafile = ARG1
outfile = ARG2
subtitle = ARGC >= 3 ? "\n{/*0.8 " . ARG3 . "}" : ""
set terminal pngcairo size 960,600 font "sans,11"
set output outfile
set title "Fan-in: K producer hosts into one receiver host, aggregate MiB/s" . subtitle
set xlabel "producers K"
set ylabel "MiB/s"
set logscale x 2
set xrange [0.8:90]
set xtics (1, 2, 4, 8, 16, 32, 64)
set yrange [0:*]
set grid xtics ytics lc rgb "#dddddd"
set key top left box opaque
# Runs left out are written as "?".
set datafile missing "?"
set key autotitle columnhead
plot for [i = 2:*] datafile using 1:i with linespoints lw 2 pt 7 ps 1.2
