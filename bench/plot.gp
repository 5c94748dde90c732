# Throughput per case from mirvo-bench's throughput.dat.
# Usage: gnuplot -c bench/plot.gp DATAFILE PNGFILE
datafile = ARG1
outfile = ARG2
set terminal pngcairo size 1280,720 font "sans,11"
set output outfile
set title "One TCP stream of 16384-byte messages on loopback: median MiB/s over interleaved rounds (whiskers: min and max)"
set ylabel "MiB/s"
set yrange [0:*]
set style fill solid 0.85 border -1
set boxwidth 0.7
set grid ytics
set xtics rotate by -40 left nomirror
set bmargin 9
set rmargin 16
unset key
# Colours by kind: raw, socket layer, hand-off, spin hand-off, ZeroMQ, library,
# plain blocking hand-off.
set linetype 1 lc rgb "#4c72b0"
set linetype 2 lc rgb "#64b5cd"
set linetype 3 lc rgb "#8c8c8c"
set linetype 4 lc rgb "#b0b0b0"
set linetype 5 lc rgb "#dd8452"
set linetype 6 lc rgb "#55a868"
set linetype 7 lc rgb "#8172b3"
plot datafile using 1:3:6:xtic(2) with boxes lc variable, \
     '' using 1:3:4:5 with yerrorbars lc rgb "black" pt 0 lw 1, \
     '' using 1:5:(sprintf("%.0f", $3)) with labels offset 0,0.8 font "sans,9"
