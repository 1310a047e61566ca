set output 'Timing4.svg
set terminal svg
set multiplot
set grid
set title "Clients scheduling latency"
set xlabel "audio cycles"
set ylabel "usec"
plot "/work/dbg/prof.log" using 9 title "pacat/73" with lines, "/work/dbg/prof.log" using 17 title "wendrel.capture/70" with lines, "/work/dbg/prof.log" using 25 title "wendrel.playback/66" with lines
unset multiplot
unset output
