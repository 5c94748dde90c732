# Payload MiB/s against round trip, one line per TcpWind, from the table
# bench/network writes (network.dat: delay_ms rtt_ms, then one column a TcpWind).
# Usage: gnuplot -c bench/plot-network.gp DATAFILE PNGFILE [SUBTITLE]
datafile = ARG1
outfile = ARG2
subtitle = ARGC >= 3 ? "\n{/*0.8 " . ARG3 . "}" : ""
set terminal pngcairo size 960,600 font "sans,11"
set output outfile
set title "Across a link: mirvo-produce to mirvo-receive --verify, payload MiB/s" . subtitle
set xlabel "round trip (ms)"
set ylabel "MiB/s"
set logscale xy
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key bottom left box opaque
# Failed or damaged cases are written as "?".
set datafile missing "?"
set key autotitle columnhead
plot for [i = 3:*] datafile using 2:i with linespoints lw 2 pt 7 ps 1.2, \
     for [i = 3:*] '' using 2:i:(sprintf("%.1f", column(i))) with labels offset 0,1 font "sans,9" notitle
