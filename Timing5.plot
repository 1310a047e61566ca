set output 'Timing5.svg
set terminal svg
set multiplot
set grid
set title "Clients duration"
set xlabel "audio cycles"
set ylabel "usec"
plot "/work/dbg/prof.log" using 10 title "pacat/73" with lines, "/work/dbg/prof.log" using 18 title "wendrel.capture/70" with lines, "/work/dbg/prof.log" using 26 title "wendrel.playback/66" with lines
unset multiplot
unset output
