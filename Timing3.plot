set output 'Timing3.svg
set terminal svg
set multiplot
set grid
set title "Clients end date"
set xlabel "audio cycles"
set ylabel "usec"
plot "/work/dbg/prof.log" using 1 title "Audio period" with lines, "/work/dbg/prof.log" using 8 title "pacat/73" with lines, "/work/dbg/prof.log" using 16 title "wendrel.capture/70" with lines, "/work/dbg/prof.log" using 24 title "wendrel.playback/66" with lines
unset multiplot
unset output
